// Files inside a streamed archive: an archive from the fixture writer, framed and served by nginx on
// loopback, read through the archive library; locality of its files (stored bytes plus their chunk
// MD5 records), a compressed file's sector table fetched before its range, and a damaged chunk of the
// local copy repaired on demand by fetching it again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "ArchiveTestUtil.h"
#include "Ostrel/File.h"
#include "Ostrel/Log.h"
#include "Ostrel/SFile.h"
#include "Ostrel/SFileInfo.h"
#include "Ostrel/SFileLocality.h"
#include "Ostrel/Signature.h"
#include "Ostrel/StorageUnit.h"
#include "Ostrel/StoredSpans.h"
#include "Ostrel/Streaming.h"
#include "streaming_cdn.h"
#include "test_support/process.h"

namespace {

using namespace Ostrel::Streaming;
using nlohmann::json;
constexpr int64_t k_chunk = 16384;
constexpr int32_t k_md5Chunk = 4096;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string AllTexts() {
    std::string out;
    for (Ostrel::Debug::ErrorStackRecord* r = System_File::GetFileError()->stack; r; r = r->link)
        out += std::string(r->message ? r->message : "") + "\n";
    return out;
}

struct CountingCallback : CompletionCallback {
    void Callback() override {
        ++runs;
        last = m_result;
    }
    std::atomic<int> runs{0};
    std::atomic<bool> last{false};
};

// A patch-flagged entry's stored bytes are no patch: patch files are the delta tests' business.
bool PatchFlagged(const json& file) { return (file["flags"].get<uint32_t>() & 0xF00000u) != 0; }

class ArchiveStreamed : public archivetest::ArchiveDir {
protected:
    void SetUp() override {
        ArchiveDir::SetUp();
        SFileDisableRepairOnDemand(true);
        ASSERT_EQ(Run("mkdir -p '" + Path("src") + "' '" + Path("www/files") + "' '" + Path("root/game") + "'"), 0);
        const std::string built = Make(
            "arc.sva", "--version 3 --md5chunk 4096 --forms --dump '" + Path("src") + "'" + WriterOptions(),
            &m_model);
        BeforeFraming(built);
        m_size = static_cast<int64_t>(Slurp(built).size());
        ASSERT_EQ(Run("python3 " PARLON_SOURCE_DIR "/tools/streaming_cdn/streaming_cdn.py frame --md5size 16384 "
                      "--splitsize 65536 --out '" + Path("www/files") + "' '" + built + "' arc.sva"),
                  0);
        m_cdn = std::make_unique<streaming_cdn::Nginx>(Path("www"));
        const std::string manifest = "version=2\ntransport=t\nmd5size=16384\nsplitsize=65536\nserver=cdn\nlocation=" +
                                     m_cdn->Url("/") + "\nserverpath=files\npath=files/\n" +
                                     "file=game/arc.sva\nname=arc.sva\npath=files\nsize=" + std::to_string(m_size) +
                                     "\ntransportitem=t\n";
        std::ofstream(Path("manifest.txt")) << manifest;
        m_local = Path("root/game/arc.sva");
        if (InProcess()) {
            ASSERT_TRUE(StartStreaming());
            m_started = true;
        }
    }
    virtual bool InProcess() const { return true; }
    // More options of the fixture writer (whatever they name is made here).
    virtual std::string WriterOptions() { return ""; }
    // The archive as written, before the server gets its framed copy.
    virtual void BeforeFraming(const std::string&) {}
    bool StartStreaming() {
        return InitializeStreaming(Path("manifest.txt").c_str(), Path("root").c_str(), nullptr, nullptr);
    }
    void TearDown() override {
        if (m_stream) Ostrel::File::Close(m_stream);
        if (m_handle) SFileCloseArchive(m_handle);
        if (m_started) ShutdownStreaming();
        EnableNetworkReads();
        SFileDisableRepairOnDemand(true);
        m_cdn.reset();
        ArchiveDir::TearDown();
    }
    void OpenArchive() {
        ASSERT_TRUE(SFileOpenArchive(m_local.c_str(), 0, 0, &m_handle)) << LastStackText();
        ASSERT_TRUE(Ostrel::File::Open(m_local.c_str(), 0x1005, m_stream));
    }
    std::vector<json> Files() const {
        std::vector<json> out;
        for (const json& f : m_model["archives"][0]["files"])
            if (f["locale"] == 0 && f["platform"] == 0 && f["size"].get<int>() > 0 && !PatchFlagged(f))
                out.push_back(f);
        return out;
    }
    System_SFile::BLOCKENTRY Entry(const std::string& name) {
        System_SFile::BLOCKENTRY e{};
        EXPECT_TRUE(SFileGetFileDetails(m_handle, name.c_str(), Ostrel::Util::Digest<16>{}, 0, nullptr, nullptr, &e));
        return e;
    }
    // Local bytes of [offset, offset + length) of the archive file, counted from its chunks' locality.
    int64_t ModelLocal(int64_t offset, int64_t length) {
        int64_t local = 0;
        for (int64_t c = offset / k_chunk * k_chunk; c < offset + length; c += k_chunk) {
            const int64_t from = std::max(c, offset), to = std::min(c + k_chunk, offset + length);
            if (IsLocal(m_stream, c, std::min(k_chunk, m_size - c)) == 1) local += to - from;
        }
        return local;
    }
    bool ReadWhole(const std::string& name, std::string& out) {
        HSFILERecord* file = nullptr;
        if (!SFileOpenFileEx(m_handle, name.c_str(), Ostrel::Util::Digest<16>{}, 0, &file)) return false;
        out.assign(static_cast<size_t>(std::max<int64_t>(SFileGetFileSize(file), 0)), '\0');
        uint32_t read = 0;
        const bool ok = SFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &read) && read == out.size();
        SFileCloseFile(file);
        return ok;
    }

    json m_model;
    int64_t m_size = 0;
    std::string m_local;
    std::unique_ptr<streaming_cdn::Nginx> m_cdn;
    uint64_t m_handle = 0;
    Ostrel::File::StreamRecord* m_stream = nullptr;
    bool m_started = false;
};

TEST_F(ArchiveStreamed, FilesReadBackEqualAndLocalityFollowsTheFetchedChunks) {
    OpenArchive();
    // Amounts before anything was read: the stored bytes and the records of the chunks they touch.
    for (const json& f : Files()) {
        const std::string name = f["name"];
        SCOPED_TRACE(name);
        const System_SFile::BLOCKENTRY e = Entry(name);
        const StoredFileSpan span{e.position, static_cast<int64_t>(e.compressedSize), k_md5Chunk};
        long long local = 0, total = 0;
        SFileGetIsLocalAmount(m_handle, name.c_str(), local, total);
        EXPECT_EQ(total, PhysicalSpanLength(span));
        EXPECT_EQ(local, ModelLocal(span.position, PhysicalSpanLength(span)));
        EXPECT_EQ(SFileFileIsLocal(m_handle, name.c_str()), local == total ? 1 : 0);
        // A stored range: its data and, apart from it, its records in the list behind the stored bytes.
        const int64_t at = span.storedSize / 3, n = std::max<int64_t>(1, span.storedSize / 4);
        ByteSpan parts[2];
        const int count = StoredRangeSpans(span, at, n, parts);
        long long expectLocal = 0, expectTotal = 0;
        for (int i = 0; i < count; ++i) {
            expectLocal += ModelLocal(parts[i].offset, parts[i].length);
            expectTotal += parts[i].length;
        }
        local = total = 0;
        SFileGetIsLocalAmount(m_handle, name.c_str(), at, n, local, total);
        EXPECT_EQ(total, expectTotal);
        EXPECT_EQ(local, expectLocal);
        // At or past the stored size nothing is counted.
        SFileGetIsLocalAmount(m_handle, name.c_str(), span.storedSize, 10, local, total);
        EXPECT_EQ(total, expectTotal);
    }
    long long none = 0, noneTotal = 0;
    SFileGetIsLocalAmount(m_handle, "no\\such.file", none, noneTotal);
    EXPECT_EQ(noneTotal, 0);
    EXPECT_EQ(SFileFileIsLocal(m_handle, "no\\such.file"), -1);
    EXPECT_FALSE(SFileMakeFileLocal("no\\such.file", true, nullptr, nullptr, nullptr));

    for (const json& f : Files()) {
        const std::string name = f["name"];
        SCOPED_TRACE(name);
        std::string data;
        ASSERT_TRUE(ReadWhole(name, data)) << LastStackText();
        std::ofstream(Path("out.bin"), std::ios::binary) << data;
        EXPECT_EQ(Run("cmp -s '" + Path("out.bin") + "' '" + f["source"].get<std::string>() + "'"), 0);
        ASSERT_TRUE(Ostrel::File::Flush(m_stream));
        EXPECT_EQ(SFileFileIsLocal(m_handle, name.c_str()), 1);
        long long local = 0, total = 0;
        SFileGetIsLocalAmount(m_handle, name.c_str(), local, total);
        EXPECT_EQ(local, total);
        EXPECT_TRUE(SFileLogicalFileIsLocal(m_handle, name.c_str(), 0, f["size"].get<int64_t>()));
    }
    // Everything read was kept: with the servers out of reach every file reads again.
    DisableNetworkReads();
    for (const json& f : Files()) {
        std::string data;
        ASSERT_TRUE(ReadWhole(f["name"], data)) << f["name"];
        EXPECT_EQ(data, Slurp(f["source"])) << f["name"];
    }
}

TEST_F(ArchiveStreamed, ACompressedFilesSectorTableIsFetchedBeforeItsRange) {
    OpenArchive();
    // A compressed file of several sectors whose table is not local yet.
    std::string name;
    System_SFile::BLOCKENTRY e{};
    for (const json& f : Files()) {
        const System_SFile::BLOCKENTRY c = Entry(f["name"]);
        if ((c.flags & 0x0000FF00u) && !(c.flags & 0x01000000u) && c.fileSize > 3 * 4096 &&
            IsLocal(m_stream, c.position, 64) == 0) {
            name = f["name"];
            e = c;
            break;
        }
    }
    ASSERT_FALSE(name.empty()) << "no compressed file outside the chunks read at open";
    const long long at = static_cast<long long>(e.fileSize) / 2, n = 100;
    EXPECT_FALSE(SFileLogicalFileIsLocal(m_handle, name.c_str(), at, n));
    long long local = 0, total = 0;
    SFileGetIsLogicalLocalAmount(m_handle, name.c_str(), at, n, local, total);
    EXPECT_EQ(total, 0) << "a range that cannot be mapped counts nothing";

    CountingCallback done;
    done.Acquire();
    ASSERT_TRUE(SFileMakeLogicalFileLocal(m_handle, name.c_str(), at, n, false, nullptr, &done, nullptr));
    done.Release();
    FlushQueue();
    for (int i = 0; i < 2000 && done.runs == 0; ++i) usleep(5000);
    EXPECT_EQ(done.runs, 1);
    EXPECT_TRUE(done.last);
    ASSERT_TRUE(Ostrel::File::Flush(m_stream));
    EXPECT_EQ(IsLocal(m_stream, e.position, 64), 1) << "the table came in";
    EXPECT_TRUE(SFileLogicalFileIsLocal(m_handle, name.c_str(), at, n));
    local = total = 0;
    SFileGetIsLogicalLocalAmount(m_handle, name.c_str(), at, n, local, total);
    EXPECT_GT(total, 0);
    EXPECT_EQ(local, total);
    // The range reads with the servers out of reach.
    DisableNetworkReads();
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(m_handle, name.c_str(), Ostrel::Util::Digest<16>{}, 0, &file));
    std::string piece(static_cast<size_t>(n), '\0');
    uint32_t read = 0;
    ASSERT_EQ(SFileSetFilePointer(file, static_cast<int32_t>(at), 0), at);
    EXPECT_TRUE(SFileReadFile(file, piece.data(), static_cast<uint32_t>(n), &read));
    SFileCloseFile(file);
    for (const json& f : Files()) {
        if (f["name"] == name) {
            EXPECT_EQ(piece, Slurp(f["source"]).substr(static_cast<size_t>(at), size_t(n)));
        }
    }
}

TEST_F(ArchiveStreamed, AFlippedByteInALocalChunkIsFetchedAgainAndTheReadSucceeds) {
    OpenArchive();
    std::string name, source;
    System_SFile::BLOCKENTRY e{};
    for (const json& f : Files()) {
        const System_SFile::BLOCKENTRY c = Entry(f["name"]);
        if (c.flags == 0x80000000u && c.fileSize > 3 * 4096) {
            name = f["name"];
            source = Slurp(f["source"]);
            e = c;
            break;
        }
    }
    ASSERT_FALSE(name.empty());
    MakeLocalParams params;
    ASSERT_TRUE(MakeLocalBlocking(m_stream, 0, m_size, &params, nullptr));
    ASSERT_TRUE(Ostrel::File::Flush(m_stream));
    // The local copy goes bad in the file's second MD5 chunk.
    const int64_t at = e.position + k_md5Chunk + 17;
    {
        std::fstream f(m_local, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(at);
        const char flipped = static_cast<char>(source[k_md5Chunk + 17] ^ 0x5A);
        f.write(&flipped, 1);
    }
    std::string data;
    // Without repair on demand the damaged chunk fails the read.
    Ostrel::File::SetLastErrorStack(nullptr);
    EXPECT_FALSE(ReadWhole(name, data));
    EXPECT_NE(AllTexts().find("ValidateBlock - ValidateBlock fail 1 4096 3 0"), std::string::npos) << AllTexts();
    SFileDisableRepairOnDemand(false);
    Ostrel::File::SetLastErrorStack(nullptr);
    ASSERT_TRUE(ReadWhole(name, data)) << LastStackText();
    EXPECT_EQ(data, source);
    // The fetched chunk reaches the local copy behind the read: poll for it.
    std::string fixed;
    EXPECT_TRUE(test_support::WaitUntil([&] {
        fixed = Slurp(m_local);
        return fixed.size() > static_cast<size_t>(at) && fixed[static_cast<size_t>(at)] == source[k_md5Chunk + 17];
    })) << "the chunk was not fetched again";
}

TEST_F(ArchiveStreamed, WholeFileFetchesAndTheirEdges) {
    OpenArchive();
    const std::string name = "Sounds/Gamma.ogg";
    const System_SFile::BLOCKENTRY e = Entry(name);
    ASSERT_GT(e.compressedSize, 0u);
    // Past the stored bytes there is nothing to fetch: the callback runs at once with result true.
    CountingCallback past;
    EXPECT_TRUE(SFileMakeFileLocal(m_handle, name.c_str(), static_cast<long long>(e.compressedSize) + 5, 10, false,
                                   nullptr, &past, nullptr));
    EXPECT_EQ(past.runs, 1);
    EXPECT_TRUE(past.last);
    // A name that is not found is refused and leaves the callback alone.
    CountingCallback untouched;
    EXPECT_FALSE(SFileMakeFileLocal("no\\such.file", false, nullptr, &untouched, nullptr));
    EXPECT_EQ(untouched.runs, 0);
    // A stored file of no bytes has an empty span and is local; its record needs no fetch.
    EXPECT_EQ(SFileFileIsLocal(m_handle, "epsilon"), 1);
    HSFILERecord* empty = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(m_handle, "epsilon", Ostrel::Util::Digest<16>{}, 0, &empty));
    EXPECT_TRUE(SFileMakeFileLocal(empty, false, nullptr, &untouched, nullptr));
    EXPECT_EQ(untouched.runs, 0);
    SFileCloseFile(empty);
    // A block index past the table answers -1 and is not fetched.
    EXPECT_EQ(SFileFileIsLocal(m_handle, 100000u), -1);
    EXPECT_FALSE(SFileMakeFileLocal(m_handle, 100000u, 0, 10, true));

    // The whole file, blocking: its span with its MD5 list becomes local.
    MakeLocalParams params;
    params.result = -1;
    EXPECT_TRUE(SFileMakeFileLocal(name.c_str(), true, &params, nullptr, nullptr));
    EXPECT_EQ(params.result, 0);
    ASSERT_TRUE(Ostrel::File::Flush(m_stream));
    EXPECT_EQ(SFileFileIsLocal(name.c_str()), 1);
    const StoredFileSpan span{e.position, static_cast<int64_t>(e.compressedSize), k_md5Chunk};
    EXPECT_EQ(IsLocal(m_stream, span.position, PhysicalSpanLength(span)), 1);
    HSFILERecord* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(m_handle, name.c_str(), Ostrel::Util::Digest<16>{}, 0, &file));
    EXPECT_EQ(SFileFileIsLocal(file, false), 1);
    long long local = 0, total = 0;
    SFileGetIsLocalAmount(file, local, total);
    EXPECT_EQ(total, PhysicalSpanLength(span));
    EXPECT_EQ(local, total);
    EXPECT_FALSE(SFileIsPatched(file));
    SFileCloseFile(file);
    // Made remote again, it is fetched on the next question's fetch.
    EXPECT_TRUE(SFileMakeFileRemote(m_handle, name.c_str()));
    EXPECT_EQ(SFileFileIsLocal(m_handle, name.c_str()), 0);
    EXPECT_FALSE(IsArchiveComplete(0));
    EXPECT_FALSE(SFileIsStreamingPart(Path("manifest.txt").c_str()));
}

// A signed archive streamed: a damaged copy of its signature block is fetched again and verifies; a
// block that the server holds damaged too still fails after the fetch.
class SignedArchiveStreamed : public ArchiveStreamed {
protected:
    std::string WriterOptions() override {
        const std::string pem = Path("key.pem");
        EXPECT_EQ(Run("openssl genrsa -out '" + pem + "' 2048 2>/dev/null"), 0);
        EXPECT_EQ(Run("python3 " PARLON_SOURCE_DIR "/tools/sva_writer/sva_bignum.py key '" + pem + "' '" +
                      pem + ".bin'"),
                  0);
        const std::string all = Slurp(pem + ".bin");
        EXPECT_EQ(all.size(), 516u);
        m_key.assign(all.begin(), all.end());
        m_key.resize(516);
        m_verification = {m_key.data(), 256, m_key.data() + 256, 4};
        Ostrel::Strova::OverrideVerificationKeyForTesting(&m_verification);
        Ostrel::Log::SetPref(0, Ostrel::Log::LogDir, (m_root + "/").c_str());
        return " --sign '" + pem + "'";
    }
    void TearDown() override {
        Ostrel::Strova::OverrideVerificationKeyForTesting(nullptr);
        ArchiveStreamed::TearDown();
    }
    // Where the block starts in the archive file.
    int64_t BlockAt() const { return m_model["archives"][0]["signature"].get<int64_t>(); }
    std::string RepairLog() {
        Ostrel::Log::Flush(0);
        return Slurp(Path("Logs/repair-on-demand.log"));
    }
    // The whole archive local, then one byte of the block's local copy changed.
    void DamageLocalBlock(int64_t at) {
        MakeLocalParams params;
        ASSERT_TRUE(MakeLocalBlocking(m_stream, 0, m_size, &params, nullptr));
        ASSERT_TRUE(Ostrel::File::Flush(m_stream));
        std::fstream f(m_local, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(at);
        char c = 0;
        f.read(&c, 1);
        c = static_cast<char>(c ^ 0x21);
        f.seekp(at);
        f.write(&c, 1);
    }
    // Lines of the repair log that mark the block for fetching again, each after its time stamp.
    int Repairs() {
        const std::string log = RepairLog(), line = "Repair of " + m_local + ": success, " +
                                                    std::to_string(BlockAt()) + ", 260\n";
        int n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }

    std::vector<uint8_t> m_key;
    Ostrel::Strova::VerificationKey m_verification{};
};

TEST_F(SignedArchiveStreamed, ADamagedLocalSignatureBlockIsFetchedAgainAndVerifies) {
    OpenArchive();
    int32_t result = -1;
    ASSERT_TRUE(SFileAuthenticateArchive(m_handle, &result)) << LastStackText();
    EXPECT_EQ(result, 5);
    EXPECT_EQ(Repairs(), 0) << "a valid block needs no repair";

    const std::string served = Slurp(Path("arc.sva"));
    const int64_t at = BlockAt() + 4 + 100;
    DamageLocalBlock(at);
    ASSERT_NE(Slurp(m_local)[static_cast<size_t>(at)], served[static_cast<size_t>(at)]);
    result = -1;
    EXPECT_TRUE(SFileAuthenticateArchive(m_handle, &result)) << LastStackText();
    EXPECT_EQ(result, 5);
    EXPECT_EQ(Repairs(), 1) << RepairLog();
    ASSERT_TRUE(Ostrel::File::Flush(m_stream));
    EXPECT_TRUE(Slurp(m_local).compare(0, size_t(m_size), served) == 0) << "the block was fetched again";
    // With the block good again nothing more is fetched or logged.
    EXPECT_TRUE(SFileAuthenticateArchiveEx(m_handle, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, 5);
    EXPECT_EQ(Repairs(), 1) << RepairLog();

    // A damage in the archive's own bytes is no damage of the block: the block is fetched again, and
    // the archive still does not verify.
    DamageLocalBlock(300);
    EXPECT_FALSE(SFileAuthenticateArchiveEx(m_handle, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Repairs(), 2) << RepairLog();
}

class DamagedAtTheServer : public SignedArchiveStreamed {
protected:
    void BeforeFraming(const std::string& built) override {
        std::fstream f(built, std::ios::in | std::ios::out | std::ios::binary);
        const int64_t at = m_model["archives"][0]["signature"].get<int64_t>() + 4 + 100;
        f.seekg(at);
        char c = 0;
        f.read(&c, 1);
        c = static_cast<char>(c ^ 0x21);
        f.seekp(at);
        f.write(&c, 1);
    }
};

TEST_F(DamagedAtTheServer, TheFetchedBlockFailsAsWell) {
    OpenArchive();
    int32_t result = -1;
    SFileSetLastError(0);
    EXPECT_FALSE(SFileAuthenticateArchiveEx(m_handle, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(SFileGetLastError(), 1244);
    EXPECT_EQ(Repairs(), 1) << RepairLog();
    // The plain entry point leaves 0 after the failure.
    EXPECT_FALSE(SFileAuthenticateArchive(m_handle, &result));
    EXPECT_EQ(result, 0);
}

// A process of its own streams the archive: every file read through the archive library equals its
// source, and after that everything reads again with the servers out of reach.
class ArchiveChild : public ArchiveStreamed {
protected:
    bool InProcess() const override { return false; }
};

// The child side, run by the test below through this program with the fixture's directory.
TEST(ArchiveStreamingChild, Run) {
    const char* where = std::getenv("ARCHIVE_CHILD_DIR");
    if (!where) GTEST_SKIP() << "run by ArchiveChild";
    const std::string dir = where;
    SFileDisableRepairOnDemand(true);
    ASSERT_TRUE(InitializeStreaming((dir + "/manifest.txt").c_str(), (dir + "/root").c_str(), nullptr, nullptr));
    const json model = json::parse(Slurp(dir + "/arc.sva.json"));
    uint64_t handle = 0;
    ASSERT_TRUE(SFileOpenArchive((dir + "/root/game/arc.sva").c_str(), 0, 0, &handle));
    for (const bool offline : {false, true}) {
        if (offline) DisableNetworkReads();
        int i = 0;
        for (const json& f : model["archives"][0]["files"]) {
            if (f["locale"] != 0 || f["platform"] != 0 || PatchFlagged(f)) continue;
            const std::string name = f["name"];
            HSFILERecord* file = nullptr;
            ASSERT_TRUE(SFileOpenFileEx(handle, name.c_str(), Ostrel::Util::Digest<16>{}, 0, &file)) << name;
            std::string data(static_cast<size_t>(std::max<int64_t>(SFileGetFileSize(file), 0)), '\0');
            uint32_t read = 0;
            EXPECT_TRUE(data.empty() || SFileReadFile(file, data.data(), static_cast<uint32_t>(data.size()), &read))
                << name;
            SFileCloseFile(file);
            const std::string out = dir + (offline ? "/again" : "/out") + std::to_string(i++);
            std::ofstream(out, std::ios::binary) << data;
        }
    }
    EnableNetworkReads();
    SFileCloseArchive(handle);
    ShutdownStreaming();
}

TEST_F(ArchiveChild, StreamsTheArchiveAndItsFilesEqualTheirSources) {
    test_support::SpawnOptions options;
    options.env = {"ARCHIVE_CHILD_DIR=" + m_root};
    const int status = test_support::RunThisProgram("ArchiveStreamingChild.Run", options);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int i = 0;
    for (const json& f : m_model["archives"][0]["files"]) {
        if (f["locale"] != 0 || f["platform"] != 0 || PatchFlagged(f)) continue;
        const std::string n = std::to_string(i++);
        EXPECT_EQ(Run("cmp -s '" + Path("out" + n) + "' '" + f["source"].get<std::string>() + "'"), 0) << f["name"];
        EXPECT_EQ(Run("cmp -s '" + Path("again" + n) + "' '" + f["source"].get<std::string>() + "'"), 0) << f["name"];
    }
}

}  // namespace
