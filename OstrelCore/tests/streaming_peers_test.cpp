// Two real processes on one single-form partial file with shared bitfields: the second reads
// along, then takes over from a writer killed mid-stream.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "StreamingTestUtil.h"
#include "test_support/process.h"

using namespace streamtest;

namespace {

const char* const k_peer = PARLON_BINARY_DIR "/tools/partial_peer/partial_peer";

// A peer process with a line-based conversation over pipes.
class Peer {
public:
    Peer(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        test_support::SpawnOptions options;
        options.stdinFd = in[0];
        options.stdoutFd = out[1];
        std::vector<std::string> argv = {k_peer};
        argv.insert(argv.end(), args.begin(), args.end());
        m_process.Spawn(argv, options);
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = fdopen(out[0], "r");
    }
    ~Peer() {
        if (m_to >= 0) close(m_to);
        if (m_from) fclose(m_from);
        // At the end of its input the peer leaves; one that does not is killed at the deadline.
        m_process.Wait();
    }

    std::string Line() {
        char buffer[256];
        if (!m_from || !fgets(buffer, sizeof buffer, m_from)) return "";
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    std::string Ask(const std::string& command) {
        const std::string text = command + "\n";
        if (write(m_to, text.data(), text.size()) != ssize_t(text.size())) return "";
        return Line();
    }
    void Kill() { m_process.Stop(); }
    int Wait() {
        const int status = m_process.Wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    test_support::Process m_process;
    int m_to = -1;
    FILE* m_from = nullptr;
};

long Number(const std::string& line, const std::string& key) {
    const size_t at = line.find(key + " ");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size() + 1));
}

}  // namespace

class Peers : public StorageDir {
protected:
    void TearDown() override {
        // A killed writer never detaches from its shared object.
        if (!m_object.empty()) shm_unlink(m_object.c_str());
        StorageDir::TearDown();
    }
    void RememberObject(const std::string& file, int64_t size, int32_t chunk) {
        int32_t chunks = 0, bytes = 0;
        Ostrel::Storage::PartialGeometry(size, chunk, chunks, bytes);
        char object[32], absolute[1024];
        if (Ostrel::File::MakeAbsolutePath(file.c_str(), absolute, sizeof absolute, false) &&
            Ostrel::Memory::GetMappingName(absolute, uint64_t(bytes), object))
            m_object = object;
    }
    std::string m_object;
};

TEST_F(Peers, ASecondProcessReadsAlongAndTakesOverFromAKilledWriter) {
    constexpr int32_t chunk = 4096;
    constexpr int64_t size = 150 * chunk + 1000;
    const std::vector<char> source = SourceBytes(size, 77);
    WriteBytes(Path("source"), source);
    const std::string file = Path("stream.part");
    const std::string sizeText = std::to_string(size), chunkText = std::to_string(chunk);
    RememberObject(file, size, chunk);

    Peer writer({"write", file, Path("source"), sizeText, chunkText, "40"});
    ASSERT_EQ(writer.Line(), "open readonly 0");
    // Chunks 0 to the last one the writer reported are written.
    auto written = [&writer](int lines) {
        long last = -1;
        for (int i = 0; i < lines; ++i) last = Number(writer.Line(), "wrote");
        return last;
    };
    const long first = written(20);
    ASSERT_GE(first, 19);

    Peer reader({"serve", file, Path("source"), sizeText, chunkText});
    ASSERT_EQ(reader.Line(), "open readonly 1");
    const std::string early = reader.Ask("count");
    EXPECT_GE(Number(early, "bits"), first + 1);
    EXPECT_EQ(Number(early, "readonly"), 1);
    const long second = written(20);
    ASSERT_GE(second, first + 20);
    // The writer's chunks appear in the reader at once.
    EXPECT_GE(Number(reader.Ask("count"), "bits"), second + 1);
    EXPECT_EQ(Number(reader.Ask("verify"), "mismatches"), 0);

    writer.Kill();
    // What the killed writer left on disk: every set bit over the source's bytes.
    const std::string json = PartialTool("single-read '" + file + "'");
    ASSERT_TRUE(JsonValid(json)) << json;
    const std::string present = JsonPresent(json);
    std::stringstream list(present);
    std::string item;
    int onDisk = 0;
    while (std::getline(list, item, ',')) {
        const long c = std::stol(item);
        const long start = c * chunk, n = std::min<long>(chunk, size - start);
        EXPECT_EQ(Run("cmp -s -i " + std::to_string(start) + ":" + std::to_string(start) + " -n " + std::to_string(n) +
                      " '" + file + "' '" + Path("source") + "'"),
                  0)
            << "chunk " << c;
        ++onDisk;
    }
    EXPECT_GT(onDisk, 0);
    EXPECT_LT(onDisk, 151);

    // The writer's lock file, aged past freshness, is taken over by the reader.
    ASSERT_EQ(Run("touch -d '2 minutes ago' '" + file + ".lock'"), 0);
    const std::string finished = reader.Ask("finish");
    EXPECT_EQ(finished, "finished readonly 0");
    EXPECT_EQ(reader.Ask("verify"), "verified 151 mismatches 0");
    reader.Ask("quit");
    EXPECT_EQ(reader.Wait(), 0);

    // Reopened: all there, byte for byte.
    const std::string after = PartialTool("single-read '" + file + "'");
    const std::string all = JsonPresent(after);
    EXPECT_EQ(std::count(all.begin(), all.end(), ',') + 1, 151);
    EXPECT_EQ(Run("cmp -s -n " + sizeText + " '" + file + "' '" + Path("source") + "'"), 0);
    {
        std::unique_ptr<Ostrel::Storage::PartialFile> reopened(
            Ostrel::Storage::PartialFile::CreateShared(file.c_str(), size, 1, nullptr));
        ASSERT_TRUE(reopened);
        EXPECT_TRUE(reopened->IsCompleted());
    }
}
