// Streaming end to end: manifest-listed files served by nginx on loopback and read through the file
// API from partial files, the request queue behind MakeLocal, the streaming layer's records, listings
// and deletes, and kill -9 while fetching.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileTestUtil.h"
#include "Ostrel/File.h"
#include "Ostrel/Manifest.h"
#include "Ostrel/StorageUnit.h"
#include "Ostrel/StoredSpans.h"
#include "Ostrel/Streaming.h"
#include "streaming_cdn.h"
#include "test_support/process.h"
#include "test_support/wait.h"

namespace {

#ifdef PARLON_SANITIZE
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

using namespace Ostrel::Streaming;
constexpr int64_t k_chunk = 16384;

struct Listed {
    const char* local;   // below the local root
    const char* remote;  // below the server's "files/"
    size_t size;
};

const Listed k_files[] = {
    {"game/a.bin", "a.bin", 100000},
    {"game/B.bin", "B.bin", 3 * k_chunk},
    {"game/sub/c.bin", "c.bin", 1},
    {"game/big.bin", "big.bin", 2 << 20},
};

std::string Bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Sources in dir/src, their copies served from dir/www/files, the manifest in dir/manifest.txt and
// the local root dir/root.
void WriteFixture(const std::string& dir, const std::string& url) {
    std::system(("mkdir -p '" + dir + "/src' '" + dir + "/www/files' '" + dir + "/root' '" + dir + "/out'").c_str());
    std::string manifest = "server=cdn\nlocation=" + url + "\nserverpath=files\npath=files/\n";
    uint32_t seed = 1;
    for (const Listed& f : k_files) {
        const std::string data = Bytes(f.size, seed++);
        std::ofstream(dir + "/src/" + f.remote, std::ios::binary) << data;
        std::ofstream(dir + "/www/files/" + f.remote, std::ios::binary) << data;
        manifest += std::string("file=") + f.local + "\nname=" + f.remote + "\npath=files\nsize=" +
                    std::to_string(f.size) + "\n";
    }
    manifest += "file=game/empty\nname=empty\npath=files\nsize=0\n";
    std::ofstream(dir + "/manifest.txt") << manifest;
}

std::string Source(const std::string& dir, const Listed& f) {
    return Slurp(dir + "/src/" + f.remote);
}

std::string LocalPath(const std::string& dir, const Listed& f) {
    return dir + "/root/" + f.local;
}

// The chunks whose bit is set in a single-form partial file, and its data bytes.
struct OnDisk {
    bool valid = false;
    std::vector<int> present;
    std::string data;
};

OnDisk ReadPartial(const std::string& path, int64_t size) {
    OnDisk out;
    const std::string file = Slurp(path);
    const int64_t chunks = (size + k_chunk - 1) / k_chunk;
    const int64_t bytes = (chunks + 7) / 8;
    if (int64_t(file.size()) != size + bytes + 24 || file.compare(size + bytes, 4, "ptv3") != 0) return out;
    out.valid = true;
    for (int64_t i = 0; i < chunks; ++i)
        if (static_cast<uint8_t>(file[size + (i >> 3)]) & (1 << (i & 7))) out.present.push_back(int(i));
    out.data = file.substr(0, size);
    return out;
}

int64_t PresentBytes(const OnDisk& disk, int64_t size) {
    int64_t total = 0;
    for (int i : disk.present) total += std::min<int64_t>(k_chunk, size - i * k_chunk);
    return total;
}

bool ReadAllThrough(Ostrel::File::StreamRecord* stream, std::string& out, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    out.assign(size, '\0');
    size_t at = 0;
    while (at < size) {
        int32_t n = static_cast<int32_t>(std::min<size_t>(size - at, 1 + random() % 70000));
        if (!Ostrel::File::Read(stream, out.data() + at, int64_t(at), &n, 0) || n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

std::string SelfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// Runs this test program as a child in one of the child modes below; returns its wait status.
int RunChild(const std::string& mode, const std::string& dir, pid_t* started = nullptr, int killAfterMs = -1) {
    test_support::SpawnOptions options;
    options.env = {"STREAMING_CHILD_MODE=" + mode, "STREAMING_CHILD_DIR=" + dir};
    if (killAfterMs >= 0) options.stdoutPath = "/dev/null";
    test_support::Process child;
    if (!child.Spawn({SelfPath(), "--gtest_filter=StreamingChild.Run"}, options)) return -1;
    if (started) *started = child.Pid();
    if (killAfterMs >= 0) {
        // Killed wherever it has got to by then: a random point of its work.
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        child.Signal(SIGKILL);
    }
    return child.Wait();
}

bool InitializeFixture(const std::string& dir) {
    return InitializeStreaming((dir + "/manifest.txt").c_str(), (dir + "/root").c_str(), nullptr, nullptr);
}

// Counts how often it ran and what it was told last.
struct CountingCallback : CompletionCallback {
    void Callback() override {
        ++runs;
        last = m_result;
    }
    std::atomic<int> runs{0};
    std::atomic<bool> last{false};
};

// Makes the full-tmpfs case: the local root becomes a tmpfs of 64 KiB in a mount namespace of this
// process's own. False when the system does not let a process have one.
bool MountSmallRoot(const std::string& root) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k") == 0;
}

}  // namespace

// The child side of the end-to-end tests; skipped unless a parent below runs it.
TEST(StreamingChild, Run) {
    const char* mode = std::getenv("STREAMING_CHILD_MODE");
    const char* where = std::getenv("STREAMING_CHILD_DIR");
    if (!mode || !where) GTEST_SKIP() << "run by the end-to-end tests";
    const std::string dir = where;
    const std::string name = mode;
    if (name == "fullroot") {
        if (!MountSmallRoot(dir + "/root")) GTEST_SKIP() << "no mount namespace here";
        ASSERT_TRUE(InitializeFixture(dir));
        Ostrel::File::StreamRecord* big = nullptr;
        // Sparse, so that the chunks' writes are what runs out of room.
        Ostrel::File::PreallocParms sparse;
        sparse.flag = 1;
        ASSERT_TRUE(Ostrel::File::Open(LocalPath(dir, k_files[3]).c_str(), 0x1005, &sparse, big));
        MakeLocalParams params;
        params.result = -1;
        EXPECT_FALSE(MakeLocalBlocking(big, 0, 1 << 20, &params, nullptr));
        EXPECT_EQ(params.result, 2);
        Ostrel::File::Close(big);
        ShutdownStreaming();
        return;
    }
    ASSERT_TRUE(InitializeFixture(dir));
    if (name == "stream") {
        uint32_t seed = 10;
        for (const Listed& f : k_files) {
            Ostrel::File::StreamRecord* stream = nullptr;
            ASSERT_TRUE(Ostrel::File::Open(LocalPath(dir, f).c_str(), 0x1005, stream)) << f.local;
            std::string copy;
            ASSERT_TRUE(ReadAllThrough(stream, copy, f.size, seed++)) << f.local;
            std::ofstream(dir + "/out/" + f.remote, std::ios::binary) << copy;
            // Fetched chunks reach the partial file through the storage thread; a flush writes them now.
            ASSERT_TRUE(Ostrel::File::Flush(stream));
            EXPECT_EQ(IsLocal(stream, 0, int64_t(f.size)), 1) << f.local;
            EXPECT_EQ(GetIsLocalAmount(stream), int64_t(f.size)) << f.local;
            ASSERT_TRUE(Ostrel::File::Close(stream));
        }
        // Everything fetched was kept: with the servers out of reach every file reads again.
        DisableNetworkReads();
        for (const Listed& f : k_files) {
            Ostrel::File::StreamRecord* stream = nullptr;
            ASSERT_TRUE(Ostrel::File::Open(LocalPath(dir, f).c_str(), 0x1005, stream)) << f.local;
            std::string again;
            ASSERT_TRUE(ReadAllThrough(stream, again, f.size, 99)) << f.local;
            EXPECT_EQ(again, Slurp(dir + "/out/" + f.remote)) << f.local;
            Ostrel::File::Close(stream);
        }
        EnableNetworkReads();
    } else if (name == "fetch" || name == "complete") {
        const Listed& f = k_files[3];
        Ostrel::File::StreamRecord* stream = nullptr;
        ASSERT_TRUE(Ostrel::File::Open(LocalPath(dir, f).c_str(), 0x1005, stream));
        if (name == "fetch") {
            // Reads at random places and makes ranges local ahead, until killed.
            std::mt19937 random(static_cast<uint32_t>(getpid()));
            std::string piece;
            for (;;) {
                const int64_t at = random() % int64_t(f.size);
                int32_t n = static_cast<int32_t>(std::min<int64_t>(int64_t(f.size) - at, 1 + random() % 90000));
                piece.resize(size_t(n));
                Ostrel::File::Read(stream, piece.data(), at, &n, 0);
                MakeLocal(stream, (at + 300000) % int64_t(f.size), 40000, nullptr, nullptr);
            }
        }
        MakeLocalParams params;
        params.result = -1;
        ASSERT_TRUE(MakeLocalBlocking(stream, 0, int64_t(f.size), &params, nullptr));
        EXPECT_EQ(params.result, 0);
        std::string all;
        ASSERT_TRUE(ReadAllThrough(stream, all, f.size, 5));
        EXPECT_EQ(all, Source(dir, f));
        EXPECT_EQ(GetIsLocalAmount(stream), int64_t(f.size));
        Ostrel::File::Close(stream);
    }
    ShutdownStreaming();
}

class EndToEnd : public filetest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        m_cdn = std::make_unique<streaming_cdn::Nginx>(Path("www"));
        WriteFixture(m_root, m_cdn->Url("/"));
    }
    void TearDown() override {
        m_cdn.reset();
        ScratchDir::TearDown();
    }
    std::unique_ptr<streaming_cdn::Nginx> m_cdn;
};

TEST_F(EndToEnd, ChildStreamsLooseFilesThatEqualTheirSources) {
    const int status = RunChild("stream", m_root);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const Listed& f : k_files) {
        EXPECT_EQ(std::system(("cmp -s '" + Path("out/") + f.remote + "' '" + Path("src/") + f.remote + "'").c_str()),
                  0)
            << f.local;
        const OnDisk disk = ReadPartial(LocalPath(m_root, f), int64_t(f.size));
        ASSERT_TRUE(disk.valid) << f.local;
        EXPECT_EQ(PresentBytes(disk, int64_t(f.size)), int64_t(f.size)) << f.local;
        EXPECT_EQ(disk.data, Source(m_root, f)) << f.local;
    }
}

TEST_F(EndToEnd, KillWhileFetchingKeepsOnlyGoodChunks) {
    const Listed& f = k_files[3];
    const std::string source = Source(m_root, f);
    std::mt19937 random(3);
    const int rounds = k_sanitized ? 2 : 6;
    for (int round = 0; round < rounds; ++round) {
        const int status = RunChild("fetch", m_root, nullptr, 150 + int(random() % 400));
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        const OnDisk disk = ReadPartial(LocalPath(m_root, f), int64_t(f.size));
        if (!disk.valid) continue;  // killed before the partial file was made
        for (int i : disk.present) {
            const int64_t n = std::min<int64_t>(k_chunk, int64_t(f.size) - i * k_chunk);
            ASSERT_EQ(disk.data.compare(size_t(i * k_chunk), size_t(n), source, size_t(i * k_chunk), size_t(n)), 0)
                << "round " << round << " chunk " << i;
        }
    }
    const int status = RunChild("complete", m_root);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const OnDisk disk = ReadPartial(LocalPath(m_root, f), int64_t(f.size));
    ASSERT_TRUE(disk.valid);
    EXPECT_EQ(PresentBytes(disk, int64_t(f.size)), int64_t(f.size));
    EXPECT_EQ(disk.data, source);
}

TEST_F(EndToEnd, FailedWriteOnAFullDiskReportsResultTwo) {
    const int status = RunChild("fullroot", m_root);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// In this process: streaming on for each test.
class Streamed : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        ASSERT_TRUE(InitializeFixture(m_root));
    }
    void TearDown() override {
        ShutdownStreaming();
        EnableNetworkReads();
        EndToEnd::TearDown();
    }
    Ostrel::File::StreamRecord* Open(const Listed& f) {
        Ostrel::File::StreamRecord* stream = nullptr;
        Ostrel::File::Open(LocalPath(m_root, f).c_str(), 0x1005, stream);
        return stream;
    }
};

TEST_F(Streamed, LocalityAnswersMatchThePartialFilesBits) {
    const Listed& f = k_files[0];
    Ostrel::File::StreamRecord* stream = Open(f);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(IsLocal(stream, 0, 1), 0);
    EXPECT_EQ(GetIsLocalAmount(stream), 0);
    // 100 bytes into chunk 1 up to the middle of chunk 3: chunks 1 to 3 are fetched whole.
    std::string piece(40000, '\0');
    int32_t n = 40000;
    ASSERT_TRUE(Ostrel::File::Read(stream, piece.data(), k_chunk + 100, &n, 0));
    EXPECT_EQ(piece, Source(m_root, f).substr(k_chunk + 100, 40000));
    ASSERT_TRUE(Ostrel::File::Flush(stream));
    EXPECT_EQ(IsLocal(stream, k_chunk, 3 * k_chunk), 1);
    EXPECT_EQ(IsLocal(stream, 0, k_chunk + 1), 0);
    EXPECT_EQ(IsLocal(LocalPath(m_root, f).c_str(), k_chunk, 3 * k_chunk), 1);
    EXPECT_EQ(GetIsLocalAmount(stream), 3 * k_chunk);
    EXPECT_EQ(GetIsLocalAmount(stream, 0, 2 * k_chunk), k_chunk);
    ASSERT_TRUE(Ostrel::File::Close(stream));
    const OnDisk disk = ReadPartial(LocalPath(m_root, f), int64_t(f.size));
    ASSERT_TRUE(disk.valid);
    EXPECT_EQ(disk.present, (std::vector<int>{1, 2, 3}));
    // A read at the end is refused, one past it is cut.
    stream = Open(f);
    n = 10;
    EXPECT_FALSE(Ostrel::File::Read(stream, piece.data(), int64_t(f.size), &n, 0));
    n = 1000;
    ASSERT_TRUE(Ostrel::File::Read(stream, piece.data(), int64_t(f.size) - 10, &n, 0));
    EXPECT_EQ(n, 10);
    // Dropped ranges are fetched again.
    EXPECT_TRUE(MakeRemote(stream, k_chunk, k_chunk));
    EXPECT_EQ(IsLocal(stream, k_chunk, k_chunk), 0);
    Ostrel::File::Close(stream);
    // Off, everything is local and nothing is streamed.
    ShutdownStreaming();
    EXPECT_EQ(IsLocal(static_cast<const char*>(nullptr), 0, 1), 1);
    EXPECT_FALSE(IsStreamedFile(LocalPath(m_root, f).c_str()));
}

// A partial file in which one chunk arrives while a read looks at the bits: after the read found it
// missing and before it measured the missing run, as the storage thread or another process writing
// the file may do.
struct ChunkArrivesMidLook : Ostrel::Storage::PartialFile {
    ChunkArrivesMidLook(int64_t size, std::string bytes)
        : PartialFile(size, 0, static_cast<int32_t>(k_chunk)), source(std::move(bytes)) {}
    bool FindLastUnavailable(Ostrel::Storage::RangeInfo& range) override {
        if (!arrived && range.size > 0) {
            arrived = true;
            const int64_t at = range.offset / k_chunk * k_chunk;
            Write(source.data() + at, at, std::min<int64_t>(k_chunk, m_dataSize - at));
        }
        return PartialFile::FindLastUnavailable(range);
    }
    std::string source;
    bool arrived = false;
};

TEST_F(Streamed, AChunkArrivingWhileAReadLooksAtTheBitsLosesNothing) {
    const Listed& f = k_files[0];
    Ostrel::File::StreamRecord* stream = Open(f);
    ASSERT_NE(stream, nullptr);
    Ostrel::Storage::StorageUnitHandle unit(stream);
    auto* store = new ChunkArrivesMidLook(int64_t(f.size), Source(m_root, f));
    const std::string path = Path("arriving.part");
    ASSERT_TRUE(Ostrel::File::Open(path.c_str(), 0x620F, store->m_dataFile));
    store->m_locking.path = path + ".lock";
    store->m_locking.file = Ostrel::Storage::PartialFileBase::Locking::CreateLockFile(store->m_locking.path.c_str());
    store->m_closeOnDestroy = true;
    ASSERT_TRUE(store->ParseFile());
    unit->SetBackingStore(store, int64_t(f.size));
    // Chunk 1 arrives as the read starts in it; chunks 2 and 3 are still to be fetched and kept.
    std::string piece(40000, '\0');
    int32_t n = 40000;
    ASSERT_TRUE(Ostrel::File::Read(stream, piece.data(), k_chunk + 100, &n, 0));
    EXPECT_TRUE(store->arrived);
    EXPECT_TRUE(piece == Source(m_root, f).substr(k_chunk + 100, 40000));
    ASSERT_TRUE(Ostrel::File::Flush(stream));
    EXPECT_EQ(IsLocal(stream, k_chunk, 3 * k_chunk), 1);
    EXPECT_EQ(GetIsLocalAmount(stream), 3 * k_chunk);
    unit.Release();
    ASSERT_TRUE(Ostrel::File::Close(stream));
    const OnDisk disk = ReadPartial(path, int64_t(f.size));
    ASSERT_TRUE(disk.valid);
    EXPECT_EQ(disk.present, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(disk.data.substr(k_chunk, 3 * k_chunk) == Source(m_root, f).substr(k_chunk, 3 * k_chunk));
}

// The last close, without a flush, comes before the storage thread took the fetched chunks: they are
// written as the unit goes, not dropped.
TEST_F(Streamed, ChunksStillQueuedAtTheLastCloseAreKept) {
    const Listed& f = k_files[0];
    const bool flushing = GetStreamingFlushMode();
    SetStreamingFlushMode(false);
    // The storage thread takes the tracker's lock for each pass: held here, it writes nothing.
    Ostrel::Lock::Mutex& tracker = ManifestInfo::Get()->m_storageTracker.Mutex();
    Ostrel::Lock::MutexEnter(tracker);
    Ostrel::File::StreamRecord* stream = Open(f);
    ASSERT_NE(stream, nullptr);
    std::string piece(3 * k_chunk, '\0');
    int32_t n = int32_t(3 * k_chunk);
    const bool read = Ostrel::File::Read(stream, piece.data(), 0, &n, 0);
    const int queuedLocal = IsLocal(stream, 0, k_chunk);
    const bool closed = Ostrel::File::Close(stream);
    Ostrel::Lock::MutexLeave(tracker);
    SetStreamingFlushMode(flushing);
    ASSERT_TRUE(read);
    EXPECT_TRUE(piece == Source(m_root, f).substr(0, 3 * k_chunk));
    EXPECT_EQ(queuedLocal, 0);
    ASSERT_TRUE(closed);
    const OnDisk disk = ReadPartial(LocalPath(m_root, f), int64_t(f.size));
    ASSERT_TRUE(disk.valid);
    EXPECT_EQ(disk.present, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(disk.data.substr(0, 3 * k_chunk) == Source(m_root, f).substr(0, 3 * k_chunk));
}

TEST_F(Streamed, QuestionsAboutPaths) {
    const std::string a = LocalPath(m_root, k_files[0]);
    EXPECT_TRUE(IsStreamedFile(a.c_str()));
    EXPECT_FALSE(IsStreamedFile(Path("src/a.bin").c_str()));
    long long size = -1;
    EXPECT_TRUE(GetStreamedFileSize(a.c_str(), &size));
    EXPECT_EQ(size, 100000);
    EXPECT_EQ(IsLocal(static_cast<const char*>(nullptr), 0, 1), -1);
    // Never opened: no unit, so local; the amount makes a unit without a partial file.
    EXPECT_EQ(IsLocal(a.c_str(), 0, 10), 1);
    EXPECT_EQ(GetIsLocalAmount(a.c_str(), 0, 10), 0);
    EXPECT_EQ(GetIsLocalAmount(static_cast<const char*>(nullptr), 0, 10), 10);
    EXPECT_FALSE(ExistOnDisk(a.c_str()));
    EXPECT_EQ(Ostrel::File::Exists(a.c_str()), 1);
    EXPECT_EQ(Ostrel::File::Exists(Path("root/game/empty").c_str()), 2);
    Ostrel::File::FileInfo info{};
    ASSERT_TRUE(Ostrel::File::GetFileInfo(a.c_str(), &info));
    EXPECT_EQ(info.size, 100000);
    EXPECT_EQ(info.type, 1);
}

TEST_F(Streamed, TwoOpensShareOneRecordAndDeleteKeepsThePartialFile) {
    const Listed& f = k_files[1];
    Ostrel::File::StreamRecord* first = Open(f);
    Ostrel::File::StreamRecord* second = Open(f);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(IsStreamedFile(first));
    EXPECT_FALSE(IsReadOnly(first));
    Ostrel::File::FileInfo info{};
    ASSERT_TRUE(Ostrel::File::GetFileInfo(first, &info));
    EXPECT_EQ(info.size, int64_t(f.size));
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(Ostrel::File::GetFileStreamingInfo(first)->size, int64_t(f.size));
    // Streamed files take no writes and no sequential reads.
    char byte = 'x';
    int32_t one = 1;
    EXPECT_FALSE(Ostrel::File::Write(first, &byte, 0, &one, 0));
    EXPECT_FALSE(Ostrel::File::Read(first, &byte, 1));
    ASSERT_TRUE(Ostrel::File::Close(first));
    std::string out;
    ASSERT_TRUE(ReadAllThrough(second, out, f.size, 1));
    EXPECT_EQ(out, Source(m_root, f));
    ASSERT_TRUE(Ostrel::File::Close(second));
    EXPECT_TRUE(Ostrel::File::Delete(LocalPath(m_root, f).c_str()));
    EXPECT_TRUE(ExistOnDisk(LocalPath(m_root, f).c_str()));
}

struct Entry {
    std::string name;
    bool directory;
    bool operator==(const Entry& other) const { return name == other.name && directory == other.directory; }
};

bool Collect(const Ostrel::File::ProcessDirParms& entry) {
    static_cast<std::vector<Entry>*>(entry.userData)->push_back({entry.name, entry.isDirectory != 0});
    return true;
}

bool StopAtOnce(const Ostrel::File::ProcessDirParms&) {
    return false;
}

TEST_F(Streamed, DirectoryListsEachNameOnceDiskKindFirstInByteOrder) {
    std::system(("mkdir -p '" + Path("root/game/Adir") + "'").c_str());
    WriteText(Path("root/game/z.txt"), "z");
    // On disk "sub" is a file, though the manifest has a folder of that name.
    WriteText(Path("root/game/sub"), "s");
    // A partial file of a listed name is that name once.
    Ostrel::File::Close(Open(k_files[0]));
    std::vector<Entry> seen;
    ASSERT_TRUE(Ostrel::File::ProcessDirFast(Path("root/game").c_str(), &seen, &Collect, false));
    const std::vector<Entry> expected = {{"Adir", true}, {"B.bin", false}, {"a.bin", false}, {"a.bin.lock", false},
                                         {"big.bin", false}, {"sub", false}, {"z.txt", false}};
    std::vector<Entry> withoutLock;
    for (const Entry& e : seen)
        if (e.name != "a.bin.lock") withoutLock.push_back(e);
    std::vector<Entry> expectedWithoutLock;
    for (const Entry& e : expected)
        if (e.name != "a.bin.lock") expectedWithoutLock.push_back(e);
    EXPECT_EQ(withoutLock, expectedWithoutLock);
    EXPECT_FALSE(Ostrel::File::ProcessDirFast(Path("root/game").c_str(), &seen, &StopAtOnce, false));
}

TEST_F(Streamed, ExistsAndPopEdges) {
    System_File::Stacked::FileParms p = System_File::Stacked::MakeParms(System_File::Stacked::kExists);
    p.info = &p.infoStorage;
    p.infoStorage.type = 7;
    ASSERT_TRUE(System_File::Stacked::Execute(System_File::Stacked::GetDefault(), &p));
    EXPECT_EQ(p.info->type, 0);
    // With another layer above, the streaming layer stays.
    System_File::Stacked::Push(System_File::Stacked::s_nullstack);
    EXPECT_FALSE(System_File::Stacked::PopStreaming());
    EXPECT_TRUE(System_File::Stacked::Pop(System_File::Stacked::s_nullstack));
    EXPECT_TRUE(IsStreamedFile(LocalPath(m_root, k_files[0]).c_str()));
}

// MakeLocal and MakeLocalBlocking, by what the range ends as.
TEST_F(Streamed, MakeLocalOutcomes) {
    const Listed& f = k_files[0];
    Ostrel::File::StreamRecord* stream = Open(f);
    ASSERT_NE(stream, nullptr);

    // Pending, then local: result 0.
    MakeLocalParams params;
    params.result = -1;
    EXPECT_TRUE(MakeLocalBlocking(stream, 0, 2 * k_chunk, &params, nullptr));
    EXPECT_EQ(params.result, 0);
    EXPECT_EQ(IsLocal(stream, 0, 2 * k_chunk), 1);

    // Local already: true, the params untouched, a callback runs at once with true.
    params.result = -1;
    EXPECT_TRUE(MakeLocalBlocking(stream, 0, k_chunk, &params, nullptr));
    EXPECT_EQ(params.result, -1);
    CountingCallback local;
    EXPECT_TRUE(MakeLocal(stream, 0, k_chunk, &local, nullptr));
    EXPECT_EQ(local.runs, 1);
    EXPECT_TRUE(local.last);

    // Not streamed (a plain stream): true, result 0, the callback told true.
    Ostrel::File::StreamRecord* plain = nullptr;
    ASSERT_TRUE(Ostrel::File::Open(Path("src/a.bin").c_str(), 0x1005, plain));
    params.result = -1;
    EXPECT_TRUE(MakeLocalBlocking(plain, 0, 10, &params, nullptr));
    EXPECT_EQ(params.result, 0);
    CountingCallback notStreamed;
    EXPECT_TRUE(MakeLocal(plain, 0, 10, &notStreamed, nullptr));
    EXPECT_EQ(notStreamed.runs, 1);
    Ostrel::File::Close(plain);

    // Cancelled by the queue: true with result 1.
    struct CancellingQueue : IQueue {
        void AddToQueue(Request& request) override { request.Cancel(); }
        void FileIsLocal(Request&) override {}
        void FileFailed(Request&) override {}
        bool Initialize(bool) override { return true; }
        void Shutdown() override {}
        void Pause() override {}
        void Resume() override {}
        void Flush() override {}
    } cancelling;
    IQueue* saved = g_DefaultQueue;
    g_DefaultQueue = &cancelling;
    params.result = -1;
    EXPECT_TRUE(MakeLocalBlocking(stream, 3 * k_chunk, k_chunk, &params, nullptr));
    EXPECT_EQ(params.result, 1);
    CountingCallback cancelled;
    EXPECT_TRUE(MakeLocal(stream, 3 * k_chunk, k_chunk, &cancelled, nullptr));
    EXPECT_EQ(cancelled.runs, 1);
    EXPECT_FALSE(cancelled.last);

    // No queue: false, the callback told false.
    g_DefaultQueue = nullptr;
    CountingCallback noQueue;
    EXPECT_FALSE(MakeLocal(stream, 3 * k_chunk, k_chunk, &noQueue, nullptr));
    EXPECT_FALSE(MakeLocalBlocking(stream, 3 * k_chunk, k_chunk, &params, nullptr));
    EXPECT_EQ(noQueue.runs, 1);
    EXPECT_FALSE(noQueue.last);
    g_DefaultQueue = saved;

    // One callback shared by two requests runs once, when the last goes, with its result.
    CountingCallback shared;
    shared.Acquire();
    EXPECT_TRUE(MakeLocal(stream, 4 * k_chunk, k_chunk, &shared, nullptr));
    EXPECT_TRUE(MakeLocal(stream, 5 * k_chunk, 100, &shared, nullptr));
    FlushQueue();
    shared.Release();
    // The last write of the second request may still be with the storage thread.
    ASSERT_TRUE(test_support::WaitUntil([&] { return shared.runs != 0; }));
    ASSERT_TRUE(Ostrel::File::Flush(stream));
    EXPECT_EQ(shared.runs, 1);
    EXPECT_TRUE(shared.last);
    EXPECT_EQ(IsLocal(stream, 4 * k_chunk, 2 * k_chunk), 1);
    Ostrel::File::Close(stream);
}

// A request that keeps failing waits between tries and is dropped as failed, and the requests behind
// it are served.
TEST_F(Streamed, FailingRequestIsDroppedAfterItsTries) {
    BasicQueue::RetryPolicy policy;
    policy.firstPauseMs = 2;
    policy.lastPauseMs = 8;
    BasicQueue queue(policy);
    ASSERT_TRUE(queue.Initialize(true));
    IQueue* saved = g_DefaultQueue;
    g_DefaultQueue = &queue;
    const Listed& f = k_files[0];
    Ostrel::File::StreamRecord* stream = Open(f);
    ASSERT_NE(stream, nullptr);

    // Past the file's end: never fetchable.
    CountingCallback failing;
    EXPECT_TRUE(MakeLocal(stream, int64_t(f.size) - 10, 100, &failing, nullptr));
    MakeLocalParams params;
    params.result = -1;
    bool served = false;
    std::thread waiter([&] { served = MakeLocalBlocking(stream, 0, k_chunk, &params, nullptr); });
    const bool queued = test_support::WaitUntil([&] { return queue.QueuedCount() >= 2; });
    const auto start = std::chrono::steady_clock::now();
    queue.Resume();
    waiter.join();
    ASSERT_TRUE(queued);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(served);
    EXPECT_EQ(params.result, 0);
    EXPECT_EQ(failing.runs, 1);
    EXPECT_FALSE(failing.last);
    // Seven pauses: 2, 4, then 8 five times.
    EXPECT_GE(waited, std::chrono::milliseconds(2 + 4 + 5 * 8));

    // Waiting on the failing request itself: false with result 2 once it is dropped.
    params.result = -1;
    EXPECT_FALSE(MakeLocalBlocking(stream, int64_t(f.size) - 10, 100, &params, nullptr));
    EXPECT_EQ(params.result, 2);
    // With the servers unreachable as well.
    DisableNetworkReads();
    params.result = -1;
    EXPECT_FALSE(MakeLocalBlocking(stream, 5 * k_chunk, 10, &params, nullptr));
    EXPECT_EQ(params.result, 2);
    EnableNetworkReads();
    Ostrel::File::Close(stream);
    queue.Shutdown();
    g_DefaultQueue = saved;
}

TEST_F(Streamed, QueueWhilePausedAndShutdownDropsWaitingRequests) {
    BasicQueue queue;
    ASSERT_TRUE(queue.Initialize(true));
    Ostrel::File::StreamRecord* stream = Open(k_files[0]);
    ASSERT_NE(stream, nullptr);
    Ostrel::Storage::StorageUnitHandle unit(stream);
    CountingCallback dropped;
    {
        ScopedRequest request(Request::RequestFactory(unit, 0, k_chunk));
        EXPECT_EQ(request->Status(), Request::k_pending);
        request->SetCompletionCallback(&dropped);
        queue.AddToQueue(*request);
    }
    EXPECT_EQ(queue.QueuedCount(), 1u);
    EXPECT_EQ(IsLocal(stream, 0, k_chunk), 0);
    queue.Shutdown();
    EXPECT_EQ(queue.QueuedCount(), 0u);
    EXPECT_EQ(dropped.runs, 1);
    EXPECT_FALSE(dropped.last);
    // A later Initialize serves again; Flush runs the steps here.
    ASSERT_TRUE(queue.Initialize(true));
    CountingCallback done;
    {
        ScopedRequest request(Request::RequestFactory(unit, 0, k_chunk));
        request->SetCompletionCallback(&done);
        queue.AddToQueue(*request);
    }
    queue.Flush();
    ASSERT_TRUE(Ostrel::File::Flush(stream));
    EXPECT_EQ(done.runs, 1);
    EXPECT_TRUE(done.last);
    EXPECT_EQ(IsLocal(stream, 0, k_chunk), 1);
    // A write that failed stays failed though the range has arrived.
    {
        ScopedRequest request(Request::RequestFactory(unit, k_chunk, 10));
        // The queue's reference, which the fetch's last ReleaseWrite drops.
        request->Acquire();
        request->AcquireWrite();
        request->ReleaseWrite(true);
        ASSERT_TRUE(unit->WriteToDisk(std::string(k_chunk, 'x').data(), k_chunk, k_chunk));
        request->ReleaseWrite(false);
        EXPECT_EQ(request->Status(), Request::k_writeFailed);
    }
    unit.Release();
    Ostrel::File::Close(stream);
    queue.Shutdown();
}

// Stored ranges of a file inside an archive: the data and the MD5 records of its chunks, which stand
// in the list after the stored bytes, not in front of the range.
TEST(StoredSpans, RangesAndTheirRecords) {
    const StoredFileSpan file{20000, 10000, 4096};
    EXPECT_EQ(PhysicalSpanLength(file), 10048);
    EXPECT_EQ(PhysicalSpanLength(StoredFileSpan{5, 0, 4096}), 0);
    EXPECT_EQ(PhysicalSpanLength(StoredFileSpan{5, 10000, 0}), 10000);
    struct Case {
        int64_t offset, length;
        std::vector<std::pair<int64_t, int64_t>> spans;
    } cases[] = {
        {5000, 100, {{25000, 100}, {30016, 16}}},
        {4000, 200, {{24000, 200}, {30000, 32}}},
        {0, 10000, {{20000, 10048}}},
        {0, 50000, {{20000, 10048}}},
        {9000, 5000, {{29000, 1000}, {30032, 16}}},
        {0, 1, {{20000, 1}, {30000, 16}}},
        {10000, 5, {}},
        {12000, 5, {}},
        {-1, 5, {}},
    };
    for (const Case& c : cases) {
        ByteSpan out[2];
        const int n = StoredRangeSpans(file, c.offset, c.length, out);
        std::vector<std::pair<int64_t, int64_t>> got;
        for (int i = 0; i < n; ++i) got.emplace_back(out[i].offset, out[i].length);
        EXPECT_EQ(got, c.spans) << c.offset << "+" << c.length;
    }
    ByteSpan out[2];
    ASSERT_EQ(StoredRangeSpans(StoredFileSpan{100, 1000, 0}, 10, 20, out), 1);
    EXPECT_EQ(out[0].offset, 110);
    EXPECT_EQ(out[0].length, 20);
}

// A streamed file stands for an archive holding a file at 20000 of 10000 stored bytes.
TEST_F(Streamed, StoredRangeLocalityFetchesTheRangeAndItsRecords) {
    Ostrel::File::StreamRecord* archive = Open(k_files[0]);
    ASSERT_NE(archive, nullptr);
    const StoredFileSpan file{40000, 10000, 4096};
    long long local = 0, total = 0;
    GetStoredRangeLocalAmount(archive, file, 5000, 100, local, total);
    EXPECT_EQ(local, 0);
    EXPECT_EQ(total, 116);
    EXPECT_FALSE(IsStoredRangeLocal(archive, file, 5000, 100));
    MakeLocalParams params;
    params.result = -1;
    // Data at 45000 (chunk 2), its record at 50016 (chunk 3).
    ASSERT_TRUE(MakeStoredRangeLocal(archive, file, 5000, 100, true, &params, nullptr, nullptr));
    EXPECT_EQ(params.result, 0);
    ASSERT_TRUE(Ostrel::File::Flush(archive));
    EXPECT_TRUE(IsStoredRangeLocal(archive, file, 5000, 100));
    EXPECT_EQ(IsLocal(archive, 2 * k_chunk, 2 * k_chunk), 1);
    EXPECT_EQ(IsLocal(archive, 0, k_chunk), 0);
    local = total = 0;
    GetStoredRangeLocalAmount(archive, file, 5000, 100, local, total);
    EXPECT_EQ(local, 116);
    EXPECT_EQ(total, 116);
    // Nothing to fetch: the callback is told true at once, the amounts stay.
    CountingCallback none;
    EXPECT_TRUE(MakeStoredRangeLocal(archive, file, 10000, 10, false, nullptr, &none, nullptr));
    EXPECT_EQ(none.runs, 1);
    EXPECT_TRUE(none.last);
    GetStoredRangeLocalAmount(archive, file, 10000, 10, local, total);
    EXPECT_EQ(total, 116);
    // A plain archive file is all local.
    Ostrel::File::StreamRecord* plain = nullptr;
    ASSERT_TRUE(Ostrel::File::Open(Path("src/a.bin").c_str(), 0x1005, plain));
    local = total = 0;
    GetStoredRangeLocalAmount(plain, file, 0, 10000, local, total);
    EXPECT_EQ(local, 10048);
    EXPECT_EQ(total, 10048);
    EXPECT_TRUE(IsStoredRangeLocal(plain, file, 0, 10000));
    Ostrel::File::Close(plain);
    Ostrel::File::Close(archive);
}

TEST_F(EndToEnd, InitializeKeepsTheWorkingDirectoryAndRegistersPartialFiles) {
    char before[1024];
    ASSERT_TRUE(Ostrel::File::GetWorkingDirectory(before, sizeof before));
    // A missing manifest fails and leaves streaming off.
    EXPECT_FALSE(InitializeStreaming(Path("missing.txt").c_str(), Path("root").c_str(), nullptr, nullptr));
    EXPECT_EQ(s_streamingReady, 0);
    // A root that is no folder: the manifest's folder is used while reading, then left again.
    ASSERT_TRUE(InitializeStreaming(Path("manifest.txt").c_str(), Path("nowhere").c_str(), nullptr, nullptr));
    EXPECT_TRUE(InitializeStreaming(nullptr, nullptr, nullptr, nullptr));
    char after[1024];
    ASSERT_TRUE(Ostrel::File::GetWorkingDirectory(after, sizeof after));
    EXPECT_STREQ(after, before);
    ShutdownStreaming();

    ASSERT_TRUE(InitializeFixture(m_root));
    Ostrel::File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(Ostrel::File::Open(LocalPath(m_root, k_files[0]).c_str(), 0x1005, stream));
    std::string piece(100, '\0');
    ASSERT_TRUE(Ostrel::File::Read(stream, piece.data(), 0, 100, 0));
    ASSERT_TRUE(Ostrel::File::Close(stream));
    std::system(("cp '" + LocalPath(m_root, k_files[0]) + "' '" + Path("found.part") + "'").c_str());
    WriteText(Path("short.part"), "ptv3");
    int chunk = -1, version = -1;
    long long size = -1;
    EXPECT_FALSE(RegisterLocalPart(Path("short.part").c_str(), &chunk, &size, &version));
    EXPECT_FALSE(RegisterLocalPart(Path("src/a.bin").c_str(), &chunk, &size, &version));
    EXPECT_EQ(chunk, -1);
    EXPECT_EQ(size, -1);
    ASSERT_TRUE(RegisterLocalPart(Path("found.part").c_str(), &chunk, &size, &version));
    EXPECT_EQ(chunk, k_chunk);
    EXPECT_EQ(size, 100000);
    EXPECT_EQ(version, 0);
    EXPECT_TRUE(IsStreamedFile(Path("found.part").c_str()));
    ShutdownStreaming();
}
