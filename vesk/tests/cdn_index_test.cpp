// CDN archive indexes, the index set and the merger, against index files and merged groups written
// by the independent fixture writer (tools/cdn_index_fixtures).
#include <gtest/gtest.h>
#include <oc/file.h>
#include "download/cdn_index.h"
#include "download/cdn_index_merge.h"
#include "download/cdn_index_set.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testlog.h"
#include <test_support/process.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

#ifdef PARLON_SANITIZE
// Divides the repeat counts of the heavy concurrency tests in sanitizer builds. With 4, the 200
// writer rounds become 50, the 30 killed writers become 7 and the 300 lookup rounds per thread
// become 75, by integer division.
constexpr int kScale = 4;
#else
constexpr int kScale = 1;
#endif

// A path that cannot be opened gives an empty vector, because a stream iterator on a failed stream
// equals the end iterator at once. Callers see a missing file as zero bytes.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates and rewrites the file in place, so the inode stays the same and a descriptor opened
// earlier sees the new bytes. The tests that damage an index after it was loaded use this.
void WriteAll(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The conversion's outcome and the overflow flag are dropped, so callers must pass well-formed
// hex. The key starts zeroed in case fewer bytes are written.
veskKey KeyFromHex(const std::string& hex) {
    veskKey k{};
    bool overflow;
    ocFromChars(hex.c_str(), hex.size(), k, overflow);
    return k;
}

// The text object is a temporary that lives until the end of the return expression, which is long
// enough for its characters to be copied into the returned string.
std::string Hex(const veskKey& k) {
    return veskKeyText(k).c_str();
}

// A key of up to 16 bytes from hex, zero-filled.
veskKey ShortKey(const std::string& hex) {
    veskKey k{};
    // Takes two digits per byte and stops at 16 bytes, so "0a0b" gives 0x0a, 0x0b and fourteen
    // zero bytes. Digits past the 32nd are ignored, and so is an odd last digit.
    for (size_t i = 0; i < hex.size() / 2 && i < 16; ++i)
        k.bytes[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return k;
}

struct Element {
    veskKey key;  // first 16 bytes, zero-filled
    uint32_t size;
    uint64_t offset;
};

// One "index" line of the manifest plus the elements listed for that index in a separate file. The
// count comes from the manifest, not from the length of the list.
struct IndexCase {
    std::string name;
    veskKey key;
    unsigned version, blockKb, offsetBytes, sizeBytes, keySize, hashSize, count;
    std::vector<Element> elements;
};

// One "group" line of the manifest. The order of the inputs matters: an archive's position in the
// list is the number the merged group stores for it.
struct GroupCase {
    std::string name;
    veskKey key;
    // The width is the number of bytes the archive offsets take before the archive number is put
    // above them, so a merged group's offset field is this width plus the bytes of the number.
    unsigned inputCount, keySize, width;
    std::vector<veskKey> inputs;
};

struct Fixtures {
    std::string dir;
    std::vector<IndexCase> indexes;
    // Maps a name to a position in the vector rather than to an address, because the vector still
    // grows while the map is filled and growth would leave pointers dangling.
    std::map<std::string, size_t> byName;
    std::map<std::string, GroupCase> groups;

    std::string IndexDir() const { return dir + "/indices"; }
    std::string PathOf(const veskKey& k) const { return IndexDir() + "/" + Hex(k) + ".index"; }
    const IndexCase& Index(const std::string& name) const { return indexes[byName.at(name)]; }
    // Searches in order and gives nullptr for an unknown key. The pointer stays good for the whole
    // run because callers only get the fixtures as a const static.
    const IndexCase* ByKey(const veskKey& k) const {
        for (const auto& c : indexes)
            if (c.key == k) return &c;
        return nullptr;
    }
};

// An empty field in the middle is kept, but nothing is added after a trailing separator: "a||b"
// gives three parts, "a|" gives one and an empty line gives none. The test that counts temporary
// names relies on the final newline adding no part.
std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::stringstream ss(line);
    std::string p;
    while (std::getline(ss, p, sep)) parts.push_back(p);
    return parts;
}

const Fixtures& F() {
    // The initializer runs once, on first use, so every test in the process shares one generated
    // set. Tests must not change these files and copy an index to their own directory before they
    // damage it. Failures abort because nothing can be checked without the fixtures.
    static Fixtures f = [] {
        Fixtures x;
        char tmpl[] = "/tmp/vesk_cdnidx_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        x.dir = tmpl;
        // The exit handler has no captures, so it needs a static string. This one is built before
        // the handler is registered and is therefore destroyed after it has run. The fixtures
        // object finishes construction later and is destroyed earlier, so its own directory string
        // could not be used there.
        static std::string removeAtExit = x.dir;
        std::atexit([] { fs::remove_all(removeAtExit); });
        std::string cmd = std::string("/usr/bin/python3 ") + PARLON_SOURCE_DIR +
                          "/tools/cdn_index_fixtures/cdn_index_fixtures.py " + x.dir;
        if (std::system(cmd.c_str()) != 0) std::abort();
        std::ifstream manifest(x.dir + "/manifest.txt");
        std::string line;
        while (std::getline(manifest, line)) {
            auto p = Split(line, '|');
            if (p[0] == "index") {
                IndexCase c;
                c.name = p[1];
                c.key = KeyFromHex(p[2]);
                c.version = std::stoul(p[3]);
                c.blockKb = std::stoul(p[4]);
                c.offsetBytes = std::stoul(p[5]);
                c.sizeBytes = std::stoul(p[6]);
                c.keySize = std::stoul(p[7]);
                c.hashSize = std::stoul(p[8]);
                c.count = std::stoul(p[9]);
                std::ifstream el(x.dir + "/elements/" + p[2] + ".txt");
                std::string k;
                unsigned long long size, offset;
                while (el >> k >> size >> offset) c.elements.push_back({ShortKey(k), uint32_t(size), offset});
                // The position is noted before the push, when the current size is exactly the
                // index the new entry will get. It also has to come before the move, which may
                // empty the name.
                x.byName[c.name] = x.indexes.size();
                x.indexes.push_back(std::move(c));
            } else if (p[0] == "group") {
                GroupCase g;
                g.name = p[1];
                g.key = KeyFromHex(p[2]);
                g.inputCount = std::stoul(p[3]);
                g.keySize = std::stoul(p[4]);
                g.width = std::stoul(p[5]);
                std::ifstream in(x.dir + "/groups/" + g.name + ".inputs");
                std::string k;
                while (in >> k) g.inputs.push_back(KeyFromHex(k));
                // std::move is only a cast, so the name is still intact when it is used as the map
                // key. The members are moved afterwards, by the assignment.
                x.groups[g.name] = std::move(g);
            }
        }
        return x;
    }();
    return f;
}

// Reads through aio, the way the index-read operation does.
class AioReadHandler : public veskCdnIndexReadHandler {
public:
    explicit AioReadHandler(aioInstance* aio) : m_aio(aio) {}
    void ReadIndexFile(aioFile& file, const veskSpan& span, void* buffer, veskCdnIndexCallback callback,
                       void* context) override {
        // Counted before the read is submitted, so a test can show that a refused load did not
        // even ask for one.
        ++reads;
        // The record must outlive this call because the completion comes later. OnDone owns and
        // deletes it. If the submission gives 0, it is deleted here and the callback is made
        // directly, so the caller hears back once on either path.
        auto* read = new Read{m_aio, span.size, callback, context};
        if (aioFileReadAsync(m_aio, file, buffer, span.offset, span.size, OnDone, read) == 0) {
            delete read;
            callback(context, veskUnknownFailure);
        }
    }
    std::atomic<int> reads{0};

private:
    struct Read {
        aioInstance* aio;
        // The number of bytes asked for. A read that succeeds but brings fewer bytes is reported
        // as a failure.
        uint32_t expected;
        veskCdnIndexCallback callback;
        void* context;
    };
    static void OnDone(void* context, aioInstance* aio, aioAsyncOp op) {
        auto* read = static_cast<Read*>(context);
        uint32_t got = 0;
        aioResult r = aioAsyncOpGetResult(aio, op, got);
        veskResult v = r == aioResultSuccess && got == read->expected ? veskSuccess : veskUnknownFailure;
        // The callback and its context are copied out and the record is deleted before the call.
        // The callback can wake a waiter whose stack holds the handler and the completion, so
        // nothing of theirs may be touched after it.
        auto callback = read->callback;
        void* ctx = read->context;
        delete read;
        callback(ctx, v);
    }
    aioInstance* m_aio;
};

// Tests declare this before the indexes that use it. Locals are destroyed in reverse order, so the
// instance outlives those indexes.
struct Aio {
    Aio() {
        aioInstanceDesc desc;
        desc.useOsCache = true;
        aioResult r;
        instance = aioInstanceCreate(desc, &r);
    }
    ~Aio() { aioInstanceDestroy(instance); }
    aioInstance* instance;
};

// Waits for one asynchronous load.
struct Completion {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int calls = 0;
    veskResult result = veskUnknownFailure;
    static void Callback(void* context, const veskResult& r) {
        auto* c = static_cast<Completion*>(context);
        // Notifying with the mutex held keeps the waiter from returning, and from destroying this
        // object, before notify_all is finished: the waiter needs the same mutex to see the flag.
        std::lock_guard<std::mutex> hold(c->m);
        c->result = r;
        c->done = true;
        ++c->calls;
        c->cv.notify_all();
    }
    veskResult Wait() {
        std::unique_lock<std::mutex> hold(m);
        // The predicate covers a callback that came before the wait began as well as spurious
        // wakeups.
        cv.wait(hold, [&] { return done; });
        return result;
    }
};

// Starts a load and blocks until its callback. The handler and the completion live on this stack
// frame, so the function must not return between a successful start and the callback. The last
// argument chooses between keeping the blocks on disk and holding the whole file in memory.
veskResult LoadAsync(veskCdnIndex& index, aioInstance* aio, const veskKey& key, const std::string& dir, bool disk) {
    AioReadHandler handler(aio);
    Completion c;
    veskResult r = index.StartInitializationFromDisk(aio, key, dir.c_str(), disk, &handler, Completion::Callback, &c);
    // A refused start is taken to make no callback, so waiting here would hang.
    if (r != veskSuccess) return r;
    r = c.Wait();
    EXPECT_EQ(1, c.calls);
    return r;
}

enum class Load { Buffer, Sync, AsyncMemory, AsyncDisk };
const char* LoadName(Load l) {
    switch (l) {
        case Load::Buffer: return "buffer";
        case Load::Sync: return "sync";
        case Load::AsyncMemory: return "async memory";
        case Load::AsyncDisk: return "async disk";
    }
    return "";
}

// Gives the four ways of loading one signature, so that the same checks can run over each of them.
veskResult LoadIndex(veskCdnIndex& index, Load how, aioInstance* aio, const veskKey& key, const std::string& dir) {
    switch (how) {
        case Load::Buffer: {
            // These bytes are gone when the function returns. Lookups made afterwards can only
            // work if the index holds its own copy.
            Bytes b = ReadAll(dir + "/" + Hex(key) + ".index");
            return index.InitializeFromBuffer(key, b.data(), uint32_t(b.size()));
        }
        case Load::Sync:
            return index.InitializeFromDiskSync(key, dir.c_str());
        case Load::AsyncMemory:
            return LoadAsync(index, aio, key, dir, false);
        case Load::AsyncDisk:
            return LoadAsync(index, aio, key, dir, true);
    }
    return veskUnknownFailure;
}

// A read counter of this process so far (all threads): "syscr: " the read system calls, "rchar: "
// the bytes they read (each look at the counter counts too).
uint64_t IoCounter(const char* name) {
    // The counters belong to the whole process, so reads by other threads count as well. Opening
    // and reading this file costs one read call, which shows up in the next look rather than in
    // this one.
    int fd = open("/proc/self/io", O_RDONLY);
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    // A failed open or read gives a negative count, which becomes an empty string here, and the
    // function then returns 0.
    text[n > 0 ? n : 0] = '\0';
    const char* at = std::strstr(text, name);
    return at ? std::strtoull(at + std::strlen(name), nullptr, 10) : 0;
}

uint64_t ReadCalls() {
    return IoCounter("syscr: ");
}

// Index bytes written here only for shapes the fixture writer has no reason to make (damage, huge
// counts); every valid one comes from the writer.
void FixFooterHash(Bytes& b) {
    // The footer is the last 20 bytes: twelve bytes of fields, then eight bytes of hash. The hash
    // is the start of an MD5 over all 20 bytes with the hash field zeroed, so the field must be
    // cleared first or the old hash would go into the new one.
    unsigned char* f = b.data() + b.size() - 20;
    std::memset(f + 12, 0, 8);
    veskKey h = veskKeyFromMd5(f, 20);
    std::memcpy(f + 12, h.bytes, 8);
}

veskKey KeyOfFile(const Bytes& b) {
    // This byte is the footer's eighth, the hash size. The key is the MD5 of the table hash and
    // the footer together, so with 8-byte hashes it covers the last 28 bytes of the file. It must
    // be taken after FixFooterHash, since the footer hash lies inside that range.
    const unsigned hs = b[b.size() - 13];
    return veskKeyFromMd5(b.data() + b.size() - 20 - hs, 20 + hs);
}

std::string TempDir(const char* tag) {
    std::string t = std::string("/tmp/vesk_") + tag + "_XXXXXX";
    // mkdtemp writes the final name into its argument, so it needs a writable, terminated buffer.
    // The caller removes the directory.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    return buf.data();
}

// Counts lines that contain the text, not occurrences within a line, since the last
// testlog::Clear.
size_t CountLines(const std::string& part) {
    size_t n = 0;
    for (const auto& l : testlog::Lines())
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

// ---------------------------------------------------------------------------------------------

TEST(CdnIndex, EveryElementOfEveryIndexIsFoundByEveryKindOfLoad) {
    Aio aio;
    const auto& f = F();
    // The fixed seed gives the same absent keys on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (Load how : {Load::Buffer, Load::Sync, Load::AsyncMemory, Load::AsyncDisk}) {
        for (const auto& c : f.indexes) {
            SCOPED_TRACE(c.name + " " + LoadName(how));
            veskCdnIndex index;
            ASSERT_EQ(veskSuccess, LoadIndex(index, how, aio.instance, c.key, f.IndexDir()));
            ASSERT_TRUE(index.IsReady());
            EXPECT_EQ(how == Load::AsyncDisk, index.IsDiskBacked());
            EXPECT_EQ(c.count, index.GetElementCount());
            // A veskKey holds 16 bytes, so an index with longer keys is searched by the first 16
            // and one with shorter keys by its own key size.
            const unsigned n = std::min(c.keySize, 16u);
            for (const auto& e : c.elements) {
                // Both outputs start with all bits set, so a lookup that reports success without
                // writing them is caught.
                uint64_t offset = ~0ull;
                uint32_t size = ~0u;
                veskKey found;
                ASSERT_EQ(veskSuccess, index.LookupFile(e.key, n, offset, size, &found));
                EXPECT_EQ(e.offset, offset);
                EXPECT_EQ(e.size, size);
                EXPECT_EQ(e.key, found);
            }
            // The same keys in one sorted batch, with absent keys between them.
            std::vector<veskKey> keys;
            // Holds exactly the n bytes that a lookup compares. A random key that happens to match
            // a real one over those bytes is skipped below, since it would rightly be found.
            std::set<std::string> present;
            for (const auto& e : c.elements) {
                keys.push_back(e.key);
                present.insert(std::string(reinterpret_cast<const char*>(e.key.bytes), n));
            }
            for (int i = 0; i < 20; ++i) {
                veskKey k{};
                for (unsigned j = 0; j < n; ++j) k.bytes[j] = uint8_t(rng());
                if (present.count(std::string(reinterpret_cast<const char*>(k.bytes), n))) continue;
                keys.push_back(k);
                uint64_t o;
                uint32_t s;
                EXPECT_EQ(veskNotFound, index.LookupFile(k, n, o, s, nullptr));
            }
            // The batch lookup scans forward through the index, so its keys go in ascending byte
            // order over the n bytes that count.
            std::sort(keys.begin(), keys.end(),
                      [&](const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, n) < 0; });
            // The pointers are taken after the last push and after the sort. Taken earlier, they
            // could dangle or point at a different key.
            std::vector<const veskKey*> ptrs;
            for (const auto& k : keys) ptrs.push_back(&k);
            // A plain bool array is used because std::vector<bool> packs its bits and cannot hand
            // out a bool pointer. The extra slot keeps the size above zero for any batch.
            std::unique_ptr<bool[]> found(new bool[keys.size() + 1]);
            // The 77 shows that the lookup writes a slot for each key: an absent key must come
            // back with offset 0, not with the old value.
            std::vector<uint64_t> offsets(keys.size() + 1, 77);
            ASSERT_EQ(veskSuccess,
                      index.LookupFiles(ptrs.data(), n, uint32_t(keys.size()), found.get(), offsets.data()));
            std::map<std::string, uint64_t> dict;
            for (const auto& e : c.elements)
                dict[std::string(reinterpret_cast<const char*>(e.key.bytes), n)] = e.offset;
            for (size_t i = 0; i < keys.size(); ++i) {
                auto it = dict.find(std::string(reinterpret_cast<const char*>(keys[i].bytes), n));
                ASSERT_EQ(it != dict.end(), found[i]) << i;
                EXPECT_EQ(it != dict.end() ? it->second : 0, offsets[i]);
            }
        }
    }
}

TEST(CdnIndex, ShorterCallerKeysCompareTheirOwnLengthAndRepeatedBatchKeysAreFoundEachTime) {
    const auto& f = F();
    const auto& c = f.Index("g300.299");  // 16-byte keys
    veskCdnIndex index;
    ASSERT_EQ(veskSuccess, index.InitializeFromDiskSync(c.key, f.IndexDir().c_str()));
    for (const auto& e : c.elements) {
        veskKey k = e.key;
        // Bytes 9 to 15 are overwritten, so a lookup that compared more than the 9 bytes it was
        // told to would miss. The key handed back must still be the full stored one, not the
        // caller's altered copy.
        std::memset(k.bytes + 9, 0xEE, 7);  // only 9 bytes count
        uint64_t offset;
        uint32_t size;
        veskKey found;
        ASSERT_EQ(veskSuccess, index.LookupFile(k, 9, offset, size, &found));
        EXPECT_EQ(e.key, found);
        EXPECT_EQ(e.offset, offset);
    }
    // The same key comes twice in a row, so the scan must not step past an element once it has
    // matched it.
    const veskKey* twice[] = {&c.elements[1].key, &c.elements[1].key, &c.elements[2].key};
    bool found[3];
    uint64_t offsets[3];
    ASSERT_EQ(veskSuccess, index.LookupFiles(twice, 16, 3, found, offsets));
    EXPECT_TRUE(found[0] && found[1] && found[2]);
    EXPECT_EQ(c.elements[1].offset, offsets[1]);
}

TEST(CdnIndex, DiskBackedLookupsReadOnlyTheBlocksTheyNeedAndEachOnce) {
    Aio aio;
    const auto& f = F();
    // The biggest fixture: many blocks.
    const IndexCase* big = nullptr;
    for (const auto& c : f.indexes)
        if (c.keySize == 16 && (!big || c.count > big->count)) big = &c;
    ASSERT_NE(nullptr, big);
    veskCdnIndex index;
    ASSERT_EQ(veskSuccess, LoadAsync(index, aio.instance, big->key, f.IndexDir(), true));
    const uint32_t blocks = index.GetMetaData().blockCount;
    ASSERT_GT(blocks, 3u);
    // Two looks in a row measure what one look adds to the counter. That cost is subtracted from
    // the later differences, leaving only the reads made by the lookups.
    const uint64_t base = ReadCalls();
    const uint64_t counterCost = ReadCalls() - base;

    uint64_t offset;
    uint32_t size;
    veskKey above;
    std::memset(above.bytes, 0xFF, 16);
    uint64_t before = ReadCalls();
    // A key of all 0xFF bytes sorts above the last key of the index, so the table in memory is
    // enough to answer.
    EXPECT_EQ(veskNotFound, index.LookupFile(above, 16, offset, size, nullptr));
    EXPECT_EQ(0u, ReadCalls() - before - counterCost) << "a key above the last block needs no block";

    std::vector<const veskKey*> keys;
    for (const auto& e : big->elements) keys.push_back(&e.key);
    std::unique_ptr<bool[]> found(new bool[keys.size()]);
    std::vector<uint64_t> offsets(keys.size());
    // A separate load, so that nothing done through the first index can lower the counts measured
    // here.
    veskCdnIndex fresh;
    ASSERT_EQ(veskSuccess, LoadAsync(fresh, aio.instance, big->key, f.IndexDir(), true));
    before = ReadCalls();
    const uint64_t bytesBefore = IoCounter("rchar: ");
    ASSERT_EQ(veskSuccess, fresh.LookupFiles(keys.data(), 16, uint32_t(keys.size()), found.get(), offsets.data()));
    const uint64_t bytesRead = IoCounter("rchar: ") - bytesBefore;
    EXPECT_GE(blocks, ReadCalls() - before - 2 * counterCost) << "neighbouring blocks share their reads";
    // Each block once; the second look at the counter reads a few hundred bytes of its own.
    const uint64_t blockBytes = uint64_t(blocks) * index.GetMetaData().blockSize;
    // The two bounds together mean one read of each block. Block sizes are whole KiB, so reading
    // even one block a second time would add at least 1024 bytes and break the upper bound.
    EXPECT_GE(bytesRead, blockBytes);
    EXPECT_LT(bytesRead, blockBytes + 1024) << "each block once";

    // Two keys of the same block: one read.
    veskCdnIndex third;
    ASSERT_EQ(veskSuccess, LoadAsync(third, aio.instance, big->key, f.IndexDir(), true));
    before = ReadCalls();
    ASSERT_EQ(veskSuccess, third.LookupFile(big->elements[0].key, 16, offset, size, nullptr));
    ASSERT_EQ(veskSuccess, third.LookupFile(big->elements[1].key, 16, offset, size, nullptr));
    // Elements 0 and 1 lie in the first block. The first lookup reads it and the second is
    // answered from what the index kept.
    EXPECT_EQ(1u, ReadCalls() - before - counterCost);
}

TEST(CdnIndex, ABlockThatCannotBeReadFailsTheLookup) {
    Aio aio;
    const auto& f = F();
    const IndexCase* big = nullptr;
    for (const auto& c : f.indexes)
        if (c.keySize == 16 && (!big || c.count > big->count)) big = &c;
    const std::string dir = TempDir("cdnshort");
    const std::string path = dir + "/" + Hex(big->key) + ".index";
    // Works on a copy because the fixture files are shared by all tests.
    WriteAll(path, ReadAll(f.PathOf(big->key)));
    veskCdnIndex index;
    ASSERT_EQ(veskSuccess, LoadAsync(index, aio.instance, big->key, dir, true));
    // The file loses its blocks after the table was read.
    ASSERT_EQ(0, truncate(path.c_str(), 100));
    testlog::Clear();
    uint64_t offset;
    uint32_t size;
    EXPECT_EQ(veskUnknownFailure, index.LookupFile(big->elements.back().key, 16, offset, size, nullptr));
    EXPECT_TRUE(testlog::Contains("Failed to read CDN Index block. Error (6): "));
    fs::remove_all(dir);
}

// A batch lookup reads the blocks ahead of its scan; a block damaged on disk still fails the lookup
// only where the scan reaches it, with every key before it answered, and a later single lookup of
// the last good block needs no read.
TEST(CdnIndex, ADamagedBlockFailsABatchLookupWhereTheScanReachesIt) {
    Aio aio;
    const auto& f = F();
    const IndexCase* big = nullptr;
    for (const auto& c : f.indexes)
        if (c.keySize == 16 && (!big || c.count > big->count)) big = &c;
    const std::string dir = TempDir("cdnflip");
    const std::string path = dir + "/" + Hex(big->key) + ".index";
    WriteAll(path, ReadAll(f.PathOf(big->key)));
    veskCdnIndex index;
    ASSERT_EQ(veskSuccess, LoadAsync(index, aio.instance, big->key, dir, true));
    const auto& meta = index.GetMetaData();
    ASSERT_GT(meta.blockCount, 2u);
    {
        Bytes bytes = ReadAll(path);
        // Flips one bit in byte 5 of block 2, counting from zero. Blocks 0 and 1 stay intact, and
        // the table in memory still holds the old hash for block 2.
        bytes[size_t(2) * meta.blockSize + 5] ^= 0x40;
        WriteAll(path, bytes);
    }
    std::vector<const veskKey*> keys;
    for (const auto& e : big->elements) keys.push_back(&e.key);
    std::unique_ptr<bool[]> found(new bool[keys.size()]);
    std::vector<uint64_t> offsets(keys.size(), 77);
    EXPECT_EQ(veskDataError, index.LookupFiles(keys.data(), 16, uint32_t(keys.size()), found.get(), offsets.data()));
    // The number of elements in the two intact blocks, and so also the index of the first element
    // in the damaged one. With 4096-byte blocks and 24-byte elements, 170 fit in a block and this
    // would be 340.
    const size_t good = size_t(2) * meta.elementsPerBlock;
    for (size_t i = 0; i < good; ++i) {
        ASSERT_TRUE(found[i]) << i;
        EXPECT_EQ(big->elements[i].offset, offsets[i]) << i;
    }
    // The damage stays: a lookup in it fails again, one in a good block succeeds.
    uint64_t offset;
    uint32_t size;
    EXPECT_EQ(veskDataError, index.LookupFile(big->elements[good].key, 16, offset, size, nullptr));
    // The last element of block 1, right before the damage. One bad block must not spoil the
    // answers from its neighbours.
    EXPECT_EQ(veskSuccess, index.LookupFile(big->elements[good - 1].key, 16, offset, size, nullptr));
    EXPECT_EQ(big->elements[good - 1].offset, offset);
    fs::remove_all(dir);
}

TEST(CdnIndex, MovingKeepsTheLoadedIndexAndEmptiesTheSource) {
    const auto& f = F();
    const auto& c = f.Index("g300.10");
    veskCdnIndex a;
    ASSERT_EQ(veskSuccess, a.InitializeFromDiskSync(c.key, f.IndexDir().c_str()));
    uint64_t offset;
    uint32_t size;
    ASSERT_EQ(veskSuccess, a.LookupFile(c.elements[0].key, 16, offset, size, nullptr));
    veskCdnIndex b(std::move(a));
    // Using the source after the move is intended: it must act as an index that is not loaded and
    // answer that the key is not found.
    EXPECT_FALSE(a.IsReady());
    EXPECT_EQ(veskNotFound, a.LookupFile(c.elements[0].key, 16, offset, size, nullptr));
    ASSERT_TRUE(b.IsReady());
    ASSERT_EQ(veskSuccess, b.LookupFile(c.elements.back().key, 16, offset, size, nullptr));
    EXPECT_EQ(c.elements.back().offset, offset);
    b.Cleanup();
    EXPECT_FALSE(b.IsReady());
    // An index that was cleaned up can be loaded again, so Cleanup must leave it in a state that a
    // new load accepts.
    EXPECT_EQ(veskSuccess, b.InitializeFromDiskSync(c.key, f.IndexDir().c_str()));
}

// ---------------------------------------------------------------------------------------------

struct Damage {
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*apply)(Bytes&);
    // The key covers the table hash and the footer. If a case changes those and repairs the footer
    // hash, the key is recomputed as well, so that a mismatched key cannot be the reason for the
    // failure.
    bool keyFromFile;  // the damage changes the index's key too
    veskResult result;
    const char* message;  // nullptr: none
};

TEST(CdnIndex, VerificationFailuresGiveTheirMessageAndResult) {
    const auto& f = F();
    // 4 KiB blocks, 24-byte elements, 8-byte hashes, several blocks.
    const IndexCase* src = nullptr;
    for (const auto& c : f.indexes)
        if (c.blockKb == 4 && c.keySize == 16 && c.sizeBytes == 4 && c.offsetBytes == 4 && c.hashSize == 8 &&
            c.count > 171)
            src = &c;
    ASSERT_NE(nullptr, src);
    // At 24 bytes per element, 170 fit in a 4096-byte block, so a count above 171 ensures that
    // block 1 exists for the case that damages it. Each case starts from a fresh copy of these
    // bytes.
    const Bytes good = ReadAll(f.PathOf(src->key));

    const Damage cases[] = {
        {"footer byte", [](Bytes& b) { b[b.size() - 17] ^= 1; }, false, veskDataError,
         "CDN Index footer failed hash verification. Expected "},
        {"version 2",
         [](Bytes& b) {
             // The version is the first footer byte. The footer hash is repaired after the change,
             // otherwise the hash check would fail first and the version check would not be
             // reached. The other footer cases do the same.
             b[b.size() - 20] = 2;
             FixFooterHash(b);
         },
         true, veskDataError, "Unsupported CDN index version: 2. This client only supports versions <= 1"},
        {"hash size 17",
         [](Bytes& b) {
             // The hash size is the eighth footer byte, 13 from the end. 17 is one more than the
             // 16 bytes an MD5 has.
             b[b.size() - 13] = 17;
             FixFooterHash(b);
         },
         false, veskDataError, "Unsupported CDN index hash size: 17. This client only supports a hash size <= 16"},
        {"block size 0",
         [](Bytes& b) {
             // The block size is stored in KiB, 17 bytes from the end. The same byte is damaged
             // without repair in the first case, which must then fail on the footer hash.
             b[b.size() - 17] = 0;
             FixFooterHash(b);
         },
         true, veskDataError, "CDN Index footer invalid. Block size (0) or element size (24) is zero."},
        {"no byte counts",
         [](Bytes& b) {
             // These three bytes are the offset, size and key lengths, whose sum is the element
             // size. In the message it drops from 4 + 4 + 16 = 24 to 0.
             b[b.size() - 16] = b[b.size() - 15] = b[b.size() - 14] = 0;
             FixFooterHash(b);
         },
         true, veskDataError, "CDN Index footer invalid. Block size (4096) or element size (0) is zero."},
        {"one byte longer", [](Bytes& b) { b.insert(b.begin(), 0); }, true, veskDataError,
         "Invalid CDN Index file size. Expected "},
        {"table byte", [](Bytes& b) { b[b.size() - 40] ^= 0x40; }, false, veskDataError, nullptr},
        {"block byte", [](Bytes& b) { b[4096 + 5] ^= 0x01; }, false, veskDataError,
         "CDN Index block 1 failed hash verification. Expected "},
        {"other key", [](Bytes&) {}, false, veskDataError, nullptr},
    };
    for (const auto& d : cases) {
        SCOPED_TRACE(d.what);
        Bytes b = good;
        d.apply(b);
        veskKey key = d.keyFromFile ? KeyOfFile(b) : src->key;
        // The bytes are left untouched here and only the requested key differs by one bit, so a
        // fully valid file must still be refused under a wrong name.
        if (std::string(d.what) == "other key") key.bytes[0] ^= 1;
        testlog::Clear();
        veskCdnIndexMetaData meta;
        EXPECT_EQ(d.result, veskCdnIndexVerifyAllData(key, b.data(), b.size(), meta));
        if (d.message) {
            EXPECT_EQ(1u, CountLines(d.message)) << d.message;
        }
        if (std::string(d.what) == "other key") {
            EXPECT_TRUE(testlog::Contains("CDN Index data does not match key '" + Hex(key) + "'"));
        }
        // This byte lies in front of the 28 bytes of table hash and footer, so it belongs to the
        // table. The mismatch is reported by the result alone, without a log line.
        if (std::string(d.what) == "table byte") {
            EXPECT_TRUE(testlog::Lines().empty());
        }
        veskCdnIndex index;
        // Loading must give the same result as verifying, and a failed load must not leave the
        // index ready.
        EXPECT_EQ(d.result, index.InitializeFromBuffer(key, b.data(), uint32_t(b.size())));
        EXPECT_FALSE(index.IsReady());
    }
    testlog::Clear();
    veskCdnIndexMetaData meta;
    // The footer alone takes 20 bytes, so 19 is the largest size that cannot hold one.
    EXPECT_EQ(veskDataError, veskCdnIndexVerifyAllData(src->key, good.data(), 19, meta));
    EXPECT_TRUE(testlog::Contains("Failed to read CDN Index footer. Expected at least 20 bytes, but only got 19"));
    // One byte short of a 4096-byte block. The lambda first verifies the good file to get the
    // metadata that this call needs.
    EXPECT_EQ(veskInvalidParameter, veskCdnIndexVerifyBlockData(good.data(), 4095, [&] {
                  veskCdnIndexMetaData m;
                  veskCdnIndexVerifyAllData(src->key, good.data(), good.size(), m);
                  return m;
              }()));
}

TEST(CdnIndex, AHugeElementCountDoesNotWrapTheExpectedSizeOntoTheFile) {
    // One element per 1 KiB block and 32 bytes of table per block: 1056 bytes per block. A count
    // whose 32-bit expected size wraps onto this file's 1092 bytes must still fail on its size.
    Bytes b(1092, 0);
    // Filled in by hand so that every field is legal and only the count disagrees with the file.
    // An element takes 255 + 255 + 16 = 526 bytes, so one fits in 1 KiB. The table adds a 16-byte
    // key and a 16-byte hash per block, and the fixed 36 bytes are the table hash and the footer.
    unsigned char* footer = b.data() + b.size() - 20;
    footer[0] = 1;
    footer[3] = 1;      // 1 KiB
    footer[4] = 255;    // offset bytes
    footer[5] = 255;    // size bytes
    footer[6] = 16;     // key size
    footer[7] = 16;     // hash size
    // blocks * 1056 + 36 == 1092 (mod 2^32) with blocks = 1 + 2^32 / gcd-free step: 1 + k * 2^27 / ...
    // 1056 = 33 * 32, so blocks = 1 + m * 2^27 wraps for any m; m = 1.
    const uint32_t count = 1u + (1u << 27);
    std::memcpy(footer + 8, &count, 4);
    FixFooterHash(b);
    ASSERT_EQ(uint32_t(uint64_t(count) * 1056 + 36), 1092u) << "the fixture must wrap in 32 bits";
    testlog::Clear();
    veskCdnIndexMetaData meta;
    // The footer hash and the key both match the file, which leaves the size check to refuse it.
    // The message must print the full 64-bit size.
    EXPECT_EQ(veskDataError, veskCdnIndexVerifyAllData(KeyOfFile(b), b.data(), b.size(), meta));
    EXPECT_TRUE(testlog::Contains("Invalid CDN Index file size. Expected " +
                                  std::to_string(uint64_t(count) * 1056 + 36) + " bytes, but got 1092."));
}

TEST(CdnIndex, UnusableFileSizesAreNotAvailable) {
    Aio aio;
    const std::string dir = TempDir("cdnsize");
    const veskKey key = KeyFromHex("0123456789abcdef0123456789abcdef");
    const std::string path = dir + "/" + Hex(key) + ".index";
    // One byte less than a footer, so the size alone rules the file out before any of it is read.
    WriteAll(path, Bytes(19, 0));
    AioReadHandler handler(aio.instance);
    Completion c;
    veskCdnIndex index;
    testlog::Clear();
    EXPECT_EQ(veskNotAvailable, index.StartInitializationFromDisk(aio.instance, key, dir.c_str(), true, &handler,
                                                                  Completion::Callback, &c));
    EXPECT_EQ(0, handler.reads.load());
    EXPECT_TRUE(testlog::Contains("|3|CDN Index file '" + Hex(key) + "' has invalid size: 19"));
    // The asynchronous start leaves the unusable file where it is, while the synchronous load
    // below removes it. The order of the two calls matters, since the second needs the file to be
    // there.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(veskNotAvailable, index.InitializeFromDiskSync(key, dir.c_str()));
    EXPECT_TRUE(testlog::Contains("|3|CDN Index file '" + Hex(key) + "' is invalid size: 19"));
    EXPECT_FALSE(fs::exists(path)) << "the synchronous load deletes an unusable file";

    // Missing files.
    EXPECT_EQ(veskNotAvailable, index.StartInitializationFromDisk(aio.instance, key, dir.c_str(), false, &handler,
                                                                  Completion::Callback, &c));
    testlog::Clear();
    EXPECT_EQ(veskUnknownFailure, index.InitializeFromDiskSync(key, dir.c_str()));
    EXPECT_TRUE(testlog::Contains("Failed to open CDN Index '" + path + "'. Error ("));
    // A start that is refused reports through its return value alone, so the callback must not
    // have run for any of the attempts.
    EXPECT_FALSE(c.done);
    fs::remove_all(dir);
}

TEST(CdnIndex, AsyncLoadFailuresLeaveTheIndexEmptyAndCallBackOnce) {
    Aio aio;
    const auto& f = F();
    const auto& src = f.Index("g1000.3");
    const std::string dir = TempDir("cdnasync");
    Bytes b = ReadAll(f.PathOf(src.key));
    struct Case {
        // The offset picks the part that is damaged: 17 from the end is in the footer, 30 from the
        // end is in front of the 20-byte footer and so in the table part, and 3 is in the first
        // block. A memory load checks the blocks at once, so it can find the last kind while
        // loading.
        const char* what;
        size_t at;
        bool disk;
        const char* message;
    } cases[] = {
        {"footer, disk", b.size() - 17, true, "Failed to parse CDN index footer "},
        {"table, disk", b.size() - 30, true, "Failed to verify CDN index table "},
        {"block, memory", 3, false, "Failed to verify CDN index "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a new copy, so the flips do not add up.
        Bytes d = b;
        d[c.at] ^= 0x10;
        WriteAll(dir + "/" + Hex(src.key) + ".index", d);
        veskCdnIndex index;
        testlog::Clear();
        EXPECT_EQ(veskDataError, LoadAsync(index, aio.instance, src.key, dir, c.disk));
        EXPECT_TRUE(testlog::Contains(std::string(c.message) + Hex(src.key) + ". Error(8) : data error"));
        EXPECT_FALSE(index.IsReady());
        // After a failed load the buffer must be gone too, not just the ready flag.
        EXPECT_EQ(nullptr, index.GetData());
    }
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------

TEST(CdnIndexPaths, NamesAndPaths) {
    const veskKey key = KeyFromHex("00112233445566778899aabbccddeeff");
    const std::string name = "00112233445566778899aabbccddeeff.index";
    char buf[1100];
    struct {
        const char* dir;
        const char* want;
        // The length leaves out the terminator: 32 hex digits and ".index" make 38, and
        // "/v/indices/" adds 11 for 49. A slash already at the end of the directory is not
        // doubled.
        uint32_t length;
    } paths[] = {
        {"", "00112233445566778899aabbccddeeff.index", 38},
        {"/v/indices", "/v/indices/00112233445566778899aabbccddeeff.index", 49},
        {"/v/indices/", "/v/indices/00112233445566778899aabbccddeeff.index", 49},
    };
    for (const auto& p : paths) {
        EXPECT_EQ(p.length, veskCdnIndexMakeFilePath(buf, sizeof buf, p.dir, key));
        EXPECT_STREQ(p.want, buf);
        // With no buffer and a capacity of 0 the call only measures the path.
        EXPECT_EQ(p.length, veskCdnIndexMakeFilePath(nullptr, 0, p.dir, key));
    }
    std::strcpy(buf, "untouched");
    // The path has 49 characters and needs 50 with its terminator, so a capacity of 49 is one too
    // small. The full length is still returned, which lets a caller notice the failure by
    // comparing it with the capacity.
    EXPECT_EQ(49u, veskCdnIndexMakeFilePath(buf, 49, "/v/indices", key));
    EXPECT_STREQ("", buf) << "a path that does not fit below the capacity is not written";

    struct {
        std::string name;
        bool valid;
    } names[] = {
        {name, true},
        {"00112233445566778899AABBCCDDEEFF.index", true},
        {"00112233445566778899aabbccddeeff.INDEX", false},
        {"00112233445566778899aabbccddeefg.index", false},
        {"00112233445566778899aabbccddeeff.index2", false},
        {"0112233445566778899aabbccddeeff.index", false},
        {"00112233445566778899aabbccddeeff.indez", false},
    };
    for (const auto& n : names) EXPECT_EQ(n.valid, veskIsValidIndexFileName(n.name.c_str(), n.name.size())) << n.name;

    struct {
        // Archive numbers start at 0, so 256 archives need numbers up to 255 and fit in one byte,
        // while 257 need two. A count of zero still takes one byte.
        uint32_t count, bytes;
    } ids[] = {{0, 1}, {1, 1}, {256, 1}, {257, 2}, {65536, 2}, {65537, 3}, {16777216, 3}, {16777217, 4}, {~0u, 4}};
    for (const auto& i : ids) EXPECT_EQ(i.bytes, veskCdnIndexBytesNeededToEncodeIndexId(i.count)) << i.count;
}

TEST(CdnIndexPaths, TemporaryNamesAndTheirLimit) {
    char a[1024], b[1024];
    ASSERT_EQ(veskSuccess, veskCdnIndexGenerateTempFilePath("/v/idx", 0, true, a, sizeof a));
    ASSERT_EQ(veskSuccess, veskCdnIndexGenerateTempFilePath("/v/idx", 0, true, b, sizeof b));
    unsigned pid, n1, n2;
    ASSERT_EQ(2, std::sscanf(a, "/v/idx/index_group.%u.%u", &pid, &n1)) << a;
    ASSERT_EQ(2, std::sscanf(b, "/v/idx/index_group.%u.%u", &pid, &n2)) << b;
    EXPECT_EQ(unsigned(getpid()), pid);
    // The second number is a counter within the process that goes up by one per name. Together
    // with the process id it keeps names apart, both within a process and between processes
    // running at once.
    EXPECT_EQ(n1 + 1, n2);
    ASSERT_EQ(veskSuccess, veskCdnIndexGenerateTempFilePath("/v/idx", 42, false, a, sizeof a));
    EXPECT_STREQ("/v/idx/archive_42.index", a);

    // Directory plus name reaching 1023 characters.
    const std::string name = "archive_1.index";
    // The name has 15 characters, so the directory gets 1 + 1007 = 1008 and the two add up to
    // 1023, which is refused. Taking two characters off leaves 1006 + 1 + 15 = 1022 characters
    // with the slash, which fits.
    std::string dir = "/" + std::string(1023 - name.size() - 1, 'd');
    testlog::Clear();
    EXPECT_EQ(veskInvalidParameter, veskCdnIndexGenerateTempFilePath(dir.c_str(), 1, false, a, sizeof a));
    EXPECT_TRUE(testlog::Contains("Path '" + dir + "' is too long to create index file."));
    dir.pop_back();
    dir.pop_back();
    EXPECT_EQ(veskSuccess, veskCdnIndexGenerateTempFilePath(dir.c_str(), 1, false, a, sizeof a));
    EXPECT_EQ(dir.size() + 1 + name.size(), std::strlen(a));

    const veskKey key = KeyFromHex("00112233445566778899aabbccddeeff");
    // 991 characters for the directory, a slash and a 38-character file name make 1030, more than
    // a 1024-byte path buffer can hold.
    const std::string longDir = "/" + std::string(990, 'x');
    testlog::Clear();
    aioFile file;
    // The path is refused before any file is opened, which is why a null aio instance will do
    // here.
    EXPECT_EQ(veskInvalidParameter, veskCdnIndexOpenFile(nullptr, key, longDir.c_str(), aioFileOpenRead, file));
    EXPECT_TRUE(testlog::Contains("Path is too long to open index file: " + longDir));
    EXPECT_EQ(veskInvalidParameter, veskCdnIndexDeleteFile(key, longDir.c_str()));
    EXPECT_TRUE(testlog::Contains("Unable to delete CDN index '00112233445566778899aabbccddeeff'. Path too long."));
    veskCdnIndex index;
    EXPECT_EQ(veskInvalidParameter, index.InitializeFromDiskSync(key, longDir.c_str()));
}

TEST(CdnIndexPaths, CdnFilePathsCreateTheirDirectories) {
    const std::string base = TempDir("cdnpath");
    const veskKey key = KeyFromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90");
    const std::string hex = Hex(key);
    struct {
        veskCdnKeyLookupType type;
        std::string want;
    } cases[] = {
        {veskCdnKeyLookupData, base + "/data/a1/b2/" + hex},
        {veskCdnKeyLookupDataIndex, base + "/data/a1/b2/" + hex + ".index"},
        {veskCdnKeyLookupPatch, base + "/patch/a1/b2/" + hex},
        {veskCdnKeyLookupPatchIndex, base + "/patch/a1/b2/" + hex + ".index"},
        {veskCdnKeyLookupConfig, base + "/config/a1/b2/" + hex},
        {veskCdnKeyLookupType(9), base + "/{null}a1/b2/" + hex},
    };
    char buf[1024];
    for (const auto& c : cases) {
        ASSERT_EQ(veskSuccess, veskMakeCdnFilePath(buf, sizeof buf, base.c_str(), key, c.type));
        EXPECT_EQ(c.want, buf);
        // Only the directories are created by the call. The file itself is left to the caller.
        EXPECT_TRUE(fs::is_directory(fs::path(c.want).parent_path()));
    }
    const std::string longBase = base + "/" + std::string(1000, 'y');
    testlog::Clear();
    EXPECT_EQ(veskInvalidParameter, veskMakeCdnFilePath(buf, sizeof buf, longBase.c_str(), key, veskCdnKeyLookupData));
    EXPECT_TRUE(testlog::Contains("Path is too long to create CDN file path: "));
    // The last component has 1000 characters, more than Linux allows for a file name, so the plain
    // form of exists would throw. The form with an error code returns false instead.
    std::error_code ec;
    EXPECT_FALSE(fs::exists(longBase, ec));
    fs::remove_all(base);
}

TEST(CdnIndexFiles, WriteOpenAndDelete) {
    Aio aio;
    const auto& f = F();
    const auto& src = f.Index("g300.5");
    const Bytes bytes = ReadAll(f.PathOf(src.key));
    const std::string dir = TempDir("cdnwrite");
    EXPECT_EQ(veskInvalidParameter, veskCdnIndexWriteFile(src.key, dir.c_str(), nullptr, 10));
    aioFile file;
    EXPECT_EQ(veskNotAvailable, veskCdnIndexOpenFile(aio.instance, src.key, dir.c_str(), aioFileOpenRead, file));
    WriteAll(dir + "/" + Hex(src.key) + ".index", Bytes(5, 1));  // replaced
    ASSERT_EQ(veskSuccess, veskCdnIndexWriteFile(src.key, dir.c_str(), bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(bytes, ReadAll(dir + "/" + Hex(src.key) + ".index"));
    // Counts all entries of the directory, so a leftover temporary file would make it two.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator())) << "no temporary file left";
    EXPECT_EQ(veskSuccess, veskCdnIndexOpenFile(aio.instance, src.key, dir.c_str(), aioFileOpenRead, file));
    EXPECT_EQ(bytes.size(), aioFileGetSize(file));
    aioFileClose(file);
    EXPECT_EQ(veskSuccess, veskCdnIndexDeleteFile(src.key, dir.c_str()));
    EXPECT_FALSE(fs::exists(dir + "/" + Hex(src.key) + ".index"));
    EXPECT_EQ(veskSuccess, veskCdnIndexDeleteFile(src.key, dir.c_str())) << "a missing file counts as deleted";

    // A directory that cannot take the temporary file.
    testlog::Clear();
    EXPECT_EQ(veskUnknownFailure, veskCdnIndexWriteFile(src.key, (dir + "/missing").c_str(), bytes.data(),
                                                        uint32_t(bytes.size())));
    EXPECT_TRUE(testlog::Contains("Failed to open CDN Index file '" + Hex(src.key) + "' for writing. Error ("));

    // A directory in the way of the final name: every rename fails, the temporary file goes.
    fs::create_directories(dir + "/" + Hex(src.key) + ".index/sub");
    testlog::Clear();
    EXPECT_EQ(veskUnknownFailure, veskCdnIndexWriteFile(src.key, dir.c_str(), bytes.data(), uint32_t(bytes.size())));
    EXPECT_TRUE(testlog::Contains("Failed to rename temp CDN Index file '"));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));

    // Reopening a loaded index checks the size again.
    fs::remove_all(dir + "/" + Hex(src.key) + ".index");
    ASSERT_EQ(veskSuccess, veskCdnIndexWriteFile(src.key, dir.c_str(), bytes.data(), uint32_t(bytes.size())));
    veskCdnIndex index;
    ASSERT_EQ(veskSuccess, LoadAsync(index, aio.instance, src.key, dir, true));
    EXPECT_EQ(veskSuccess, index.OpenFile());
    EXPECT_EQ(bytes.size(), index.GetFileSize());
    // The file is cut to 10 bytes, less than a footer, after the index was loaded from it. Opening
    // it again must look at the file as it is now and not rely on the size remembered from before.
    WriteAll(dir + "/" + Hex(src.key) + ".index", Bytes(10, 0));
    testlog::Clear();
    EXPECT_EQ(veskNotAvailable, index.OpenFile());
    EXPECT_TRUE(testlog::Contains("|3|CDN Index file '" + Hex(src.key) + "' has invalid size: 10"));
    fs::remove_all(dir);
}

// The final name holds nothing or a whole index while processes write it at once or die mid-write.
TEST(CdnIndexFiles, ConcurrentAndKilledWritersNeverLeaveAPart) {
    const auto& f = F();
    const auto& src = f.Index("g1000.7");
    const Bytes bytes = ReadAll(f.PathOf(src.key));
    const std::string dir = TempDir("cdnrace");
    const std::string final = dir + "/" + Hex(src.key) + ".index";

    // Whatever is under the final name when it can be opened must verify.
    auto check = [&] {
        std::ifstream in(final, std::ios::binary);
        // No file under the final name is a permitted state. What must not be seen is a file that
        // opens but does not verify.
        if (!in) return;
        const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        veskCdnIndexMetaData meta;
        // Inside a lambda a failed ASSERT returns only from the lambda, so the surrounding test
        // carries on.
        ASSERT_EQ(veskSuccess, veskCdnIndexVerifyAllData(src.key, got.data(), got.size(), meta)) << got.size();
    };

    const int rounds = 200 / kScale;
    test_support::Process writers[2];
    for (test_support::Process& w : writers) {
        // The lambda runs in the forked child and its return value is checked below as the exit
        // status. Both children write the same final name at once.
        ASSERT_TRUE(w.Fork([&] {
            for (int i = 0; i < rounds; ++i)
                if (veskCdnIndexWriteFile(src.key, dir.c_str(), bytes.data(), uint32_t(bytes.size())) != veskSuccess)
                    return 1;
            return 0;
        }));
    }
    for (int i = 0; i < 50; ++i) {
        check();
        usleep(200);
    }
    for (test_support::Process& w : writers) {
        const int status = w.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    check();
    // With both writers finished normally, only the final file may remain.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));

    std::mt19937 rng(99);
    std::set<std::string> seen;
    for (int k = 0; k < 30 / kScale; ++k) {
        // Removed first, so that whatever is found after the kill was put there by this child and
        // not by an earlier one.
        fs::remove(final);
        test_support::Process child;
        ASSERT_TRUE(child.Fork([&] {
            for (;;) veskCdnIndexWriteFile(src.key, dir.c_str(), bytes.data(), uint32_t(bytes.size()));
            return 0;
        }));
        // Killed at a random point of a write.
        usleep(rng() % 3000);
        child.Stop();
        check();
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename();
            // A killed writer cannot clean up, so its temporary file may remain. It is removed
            // here, and its name is remembered to show that no later writer picks the same one.
            if (name.rfind("index_group.", 0) == 0) {
                EXPECT_TRUE(seen.insert(name).second) << "temporary name used twice: " << name;
                fs::remove(e.path());
            }
        }
    }
    fs::remove_all(dir);
}

TEST(CdnIndexFiles, TemporaryNamesOfParallelProcessesNeverCollide) {
    int pipes[2][2];
    test_support::Process children[2];
    for (int c = 0; c < 2; ++c) {
        // The pipe has to exist before the fork so that the child inherits its write end.
        ASSERT_EQ(0, pipe(pipes[c]));
        ASSERT_TRUE(children[c].Fork([&] {
            char path[1024];
            for (int i = 0; i < 2000; ++i) {
                veskCdnIndexGenerateTempFilePath("/d", 0, true, path, sizeof path);
                std::strcat(path, "\n");
                if (write(pipes[c][1], path, std::strlen(path)) < 0) return 1;
            }
            return 0;
        }));
        // The parent must drop its copy of the write end or its read loop would not see the end of
        // the data. Closing it before the next fork also keeps the second child from inheriting
        // the first child's pipe and holding it open.
        close(pipes[c][1]);
    }
    std::set<std::string> names;
    size_t total = 0;
    for (int c = 0; c < 2; ++c) {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(pipes[c][0], buf, sizeof buf)) > 0) all.append(buf, size_t(n));
        close(pipes[c][0]);
        // The child is waited for only after its pipe is drained, because a child blocked on a
        // full pipe would not exit.
        children[c].Wait();
        for (const auto& line : Split(all, '\n')) {
            names.insert(line);
            ++total;
        }
    }
    EXPECT_EQ(4000u, total);
    // The 4000 names of both processes go into one set, so a name used twice, within a process or
    // across the two, makes the set smaller than the total.
    EXPECT_EQ(total, names.size());
}

// ---------------------------------------------------------------------------------------------

std::vector<veskCdnIndex> LoadInputs(const GroupCase& g) {
    // Each input keeps its place from the group's list, because the merger takes the position as
    // the archive number. A failed load aborts, since ASSERT cannot be used in a function that
    // returns a value.
    std::vector<veskCdnIndex> inputs(g.inputs.size());
    for (size_t i = 0; i < g.inputs.size(); ++i) {
        Bytes b = ReadAll(F().PathOf(g.inputs[i]));
        if (inputs[i].InitializeFromBuffer(g.inputs[i], b.data(), uint32_t(b.size())) != veskSuccess) std::abort();
    }
    return inputs;
}

// Returns what the command prints to standard output, or an empty string if it could not be
// started.
std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

TEST(CdnIndexMerger, MergedGroupsEqualTheWritersBytes) {
    const auto& f = F();
    const std::string dir = TempDir("cdnmerge");
    for (const char* name : {"g300", "g1000", "patch"}) {
        SCOPED_TRACE(name);
        const GroupCase& g = f.groups.at(name);
        auto inputs = LoadInputs(g);
        veskCdnIndexMerger merger;
        testlog::Clear();
        ASSERT_EQ(veskSuccess, merger.MergeIndices(inputs.data(), uint32_t(inputs.size()), &g.key));
        // The two larger groups each hold one empty archive, which is logged and skipped without
        // failing the merge. It still takes up a number, since the result has to equal the
        // writer's bytes.
        EXPECT_EQ(std::string(name) == "patch" ? 0u : 1u, CountLines("|3|Attempted to merge empty sub-index."));
        uint32_t size = 0;
        veskKey key;
        const unsigned char* data = merger.GetGeneratedData(size, key);
        EXPECT_EQ(g.key, key);
        ASSERT_EQ(veskSuccess, veskCdnIndexWriteFile(key, dir.c_str(), data, size));
        const std::string written = dir + "/" + Hex(key) + ".index";
        EXPECT_EQ(0, std::system(("cmp -s " + written + " " + f.dir + "/groups/" + name + ".group").c_str()));
        // A check of the key made by another program: the last 28 bytes are the 8-byte table hash
        // and the 20-byte footer, and their MD5 is the key. md5sum prints a file name after the
        // digest, so only 32 characters are kept.
        EXPECT_EQ(Hex(key), Shell("tail -c 28 " + written + " | md5sum").substr(0, 32));
        veskCdnIndex group;
        ASSERT_EQ(veskSuccess, group.InitializeFromBuffer(key, data, size));
        // The group's offset field is the archive offset width plus the archive number. For 300
        // archives with 4-byte offsets that is 4 + 2 = 6.
        EXPECT_EQ(g.width + veskCdnIndexBytesNeededToEncodeIndexId(g.inputCount), group.GetOffsetBytes());
    }
    // A merge with no expected key, then freeing.
    const GroupCase& g = f.groups.at("patch");
    auto inputs = LoadInputs(g);
    veskCdnIndexMerger merger;
    // Without an expected key there is nothing to compare the result with, and the merger just
    // reports the key it computed.
    ASSERT_EQ(veskSuccess, merger.MergeIndices(inputs.data(), uint32_t(inputs.size()), nullptr));
    uint32_t size;
    veskKey key;
    EXPECT_NE(nullptr, merger.GetGeneratedData(size, key));
    merger.FreeBuffer();
    EXPECT_EQ(nullptr, merger.GetGeneratedData(size, key));
    fs::remove_all(dir);
}

TEST(CdnIndexMerger, ArchiveNumberSitsAboveTheOffset) {
    // 300 archives with 4-byte offsets: 6 offset bytes; archive 299's element at 0x1000.
    const auto& f = F();
    const GroupCase& g = f.groups.at("g300");
    auto inputs = LoadInputs(g);
    veskCdnIndexMerger merger;
    ASSERT_EQ(veskSuccess, merger.MergeIndices(inputs.data(), uint32_t(inputs.size()), &g.key));
    uint32_t size;
    veskKey key;
    const unsigned char* data = merger.GetGeneratedData(size, key);
    veskCdnIndex group;
    ASSERT_EQ(veskSuccess, group.InitializeFromBuffer(key, data, size));
    ASSERT_EQ(6u, group.GetOffsetBytes());
    const auto& last = f.Index("g300.299");
    const Element* at = nullptr;
    for (const auto& e : last.elements)
        if (e.offset == 0x1000 && e.size == 77) at = &e;
    ASSERT_NE(nullptr, at);
    uint64_t offset;
    uint32_t elemSize;
    ASSERT_EQ(veskSuccess, group.LookupFile(at->key, 16, offset, elemSize, nullptr));
    // 299 is 0x12B. The number sits above the 32 offset bits, giving 0x012B followed by
    // 0x00001000.
    EXPECT_EQ(0x012B00001000ull, offset);
    EXPECT_EQ(77u, elemSize);
    // The same value as stored in the file, most significant byte first.
    const Bytes want = {0x01, 0x2B, 0x00, 0x00, 0x10, 0x00};
    const unsigned elementSize = 16 + group.GetMetaData().footer.sizeBytes + 6;
    bool seen = false;
    // Steps through the raw bytes one at a time, so it does not depend on how the blocks are laid
    // out. An element is the key, the size and then the offset, so the last six bytes of a match
    // are the ones to compare.
    for (uint32_t i = 0; i + elementSize <= size && !seen; ++i)
        if (std::memcmp(data + i, at->key.bytes, 16) == 0)
            seen = std::memcmp(data + i + elementSize - 6, want.data(), 6) == 0;
    EXPECT_TRUE(seen);

    // Archives 10 and 11 share a key: side by side, the lookup gives archive 10's.
    const auto& a10 = f.Index("g300.10");
    for (const auto& e : a10.elements) {
        if (e.size != 110) continue;
        ASSERT_EQ(veskSuccess, group.LookupFile(e.key, 16, offset, elemSize, nullptr));
        // Archive 10 stores the shared key with size 110 and offset 1010. An answer from archive
        // 11 would have 11 in the upper bits.
        EXPECT_EQ((10ull << 32) | 1010, offset);
    }
}

TEST(CdnIndexMerger, Failures) {
    const auto& f = F();
    const GroupCase& g = f.groups.at("g300");
    auto inputs = LoadInputs(g);
    veskCdnIndexMerger merger;
    uint32_t size;
    veskKey key;

    veskKey wrong = g.key;
    // A single changed bit in the expected key. The merge itself can be carried out, but the
    // result must be refused and no data left to fetch.
    wrong.bytes[3] ^= 1;
    testlog::Clear();
    EXPECT_EQ(veskDataError, merger.MergeIndices(inputs.data(), uint32_t(inputs.size()), &wrong));
    EXPECT_TRUE(testlog::Contains("Generated CDN index group key does not match expected."));
    EXPECT_EQ(nullptr, merger.GetGeneratedData(size, key));

    // A 9-byte-key archive among 16-byte ones.
    Bytes nine = ReadAll(f.PathOf(f.groups.at("g1000").inputs[0]));
    ASSERT_EQ(veskSuccess,
              inputs[7].InitializeFromBuffer(f.groups.at("g1000").inputs[0], nine.data(), uint32_t(nine.size())));
    testlog::Clear();
    EXPECT_EQ(veskUnknownFailure, merger.MergeIndices(inputs.data(), uint32_t(inputs.size()), nullptr));
    EXPECT_TRUE(testlog::Contains("Key size mismatch between CDN Indices."));

    // 8-byte offsets leave no room for the archive number.
    const IndexCase* wide = nullptr;
    for (const auto& c : f.indexes)
        if (c.offsetBytes == 8 && c.count > 0) wide = &c;
    ASSERT_NE(nullptr, wide);
    veskCdnIndex one[1];
    ASSERT_EQ(veskSuccess, one[0].InitializeFromDiskSync(wide->key, f.IndexDir().c_str()));
    testlog::Clear();
    // Even a single archive needs one byte for its number, and 8 + 1 = 9 bytes do not fit in a
    // 64-bit offset.
    EXPECT_EQ(veskUnknownFailure, merger.MergeIndices(one, 1, nullptr));
    EXPECT_TRUE(testlog::Contains("Unable to support CDN index count due to large offsets."));

    // Inputs that are not loaded, or not in memory.
    veskCdnIndex notReady[2];
    ASSERT_EQ(veskSuccess, notReady[0].InitializeFromDiskSync(wide->key, f.IndexDir().c_str()));
    // The second entry was not loaded. One such input is enough to refuse the whole merge.
    EXPECT_EQ(veskInvalidParameter, merger.MergeIndices(notReady, 2, nullptr));
    Aio aio;
    veskCdnIndex disk[1];
    // A disk-backed index is ready for lookups, but the merger needs its inputs in memory and must
    // refuse it.
    ASSERT_EQ(veskSuccess, LoadAsync(disk[0], aio.instance, g.inputs[0], f.IndexDir(), true));
    EXPECT_EQ(veskInvalidParameter, merger.MergeIndices(disk, 1, nullptr));
}

TEST(CdnIndexMerger, AnOutputBeyondFourGigabytesIsRefusedNotWrapped) {
    // One archive with 255-byte sizes makes every group element 264 bytes (15 to a block); another
    // brings 16 million 3-byte elements: a group of over 4 GiB from 47 MB of input.
    auto make = [](uint8_t blockKb, uint8_t offsetBytes, uint8_t sizeBytes, uint32_t count) {
        const uint32_t blockSize = blockKb * 1024u, elementSize = 1u + sizeBytes + offsetBytes;
        const uint32_t perBlock = blockSize / elementSize, blocks = (count + perBlock - 1) / perBlock;
        // The blocks, then a 1-byte key and an 8-byte hash for each block, then the 8-byte table
        // hash and the 20-byte footer.
        Bytes b(size_t(blocks) * blockSize + blocks * (1 + 8) + 8 + 20, 0);
        // All keys 0: blocks of zeros (the last block is no different), so one hash serves all.
        const veskKey zero = veskKeyFromMd5(b.data(), blockSize);
        unsigned char* toc = b.data() + size_t(blocks) * blockSize;
        // The table holds the keys of all blocks first and the hashes after them. The keys are
        // zero already, so only the hashes are filled in, starting behind one key byte per block.
        for (uint32_t i = 0; i < blocks; ++i) std::memcpy(toc + blocks + 8 * i, zero.bytes, 8);
        const veskKey tocHash = veskKeyFromMd5(toc, blocks * 9u);
        std::memcpy(toc + blocks * 9u, tocHash.bytes, 8);
        unsigned char* footer = b.data() + b.size() - 20;
        footer[0] = 1;
        footer[3] = blockKb;
        footer[4] = offsetBytes;
        footer[5] = sizeBytes;
        footer[6] = 1;
        footer[7] = 8;
        std::memcpy(footer + 8, &count, 4);
        FixFooterHash(b);
        return b;
    };
    const Bytes wide = make(1, 7, 255, 1);
    // 87040 elements of 3 bytes fit in a 255 KiB block, which makes 193 blocks. Merged at 264
    // bytes each, 15 to a 4096-byte block, the 16777217 elements need 1118482 blocks or 4581302272
    // bytes, more than the 4294967296 that 32 bits can count.
    const Bytes many = make(255, 1, 1, 16u << 20);
    veskCdnIndex inputs[2];
    ASSERT_EQ(veskSuccess, inputs[0].InitializeFromBuffer(KeyOfFile(wide), wide.data(), uint32_t(wide.size())));
    ASSERT_EQ(veskSuccess, inputs[1].InitializeFromBuffer(KeyOfFile(many), many.data(), uint32_t(many.size())));
    veskCdnIndexMerger merger;
    testlog::Clear();
    EXPECT_EQ(veskNotSupported, merger.MergeIndices(inputs, 2, nullptr));
    EXPECT_TRUE(testlog::Contains("Merged index will exceed supported size."));
    uint32_t size;
    veskKey key;
    // The refusal must leave nothing behind that a caller could take for a finished group.
    EXPECT_EQ(nullptr, merger.GetGeneratedData(size, key));
}

// ---------------------------------------------------------------------------------------------

// A set filled the way its initialisation fills it: data side g300, patch side "patch", one file
// index per side.
struct FilledSet {
    veskCdnIndexSet set;
    std::string dir;
    Aio aio;
    // e-key (16 bytes) -> archive key, offset, size.
    struct Want {
        veskKey archive;
        uint64_t offset;
        uint32_t size;
    };
    // The expected answers per side, keyed by the full 16 bytes of the key.
    std::map<std::string, Want> data, patch;

    static std::string K(const veskKey& k) { return std::string(reinterpret_cast<const char*>(k.bytes), 16); }

    // The second argument limits how many archive keys the data side gets. A smaller number than
    // the group was merged from makes the group refer to archives that the list lacks. The default
    // keeps them all.
    explicit FilledSet(bool diskBacked, size_t dataArchives = ~size_t(0)) {
        const auto& f = F();
        dir = TempDir("cdnset");
        Fill(set.data, f.groups.at("g300"), diskBacked, dataArchives, data);
        Fill(set.patch, f.groups.at("patch"), diskBacked, ~size_t(0), patch);
        // The file indexes come after the groups because emplace keeps the first entry for a key.
        // A key in both is thus expected to be answered by the group, which is the order the set
        // looks in.
        FillFiles(set.dataFileIndex, f.Index("files.data"), diskBacked, data);
        FillFiles(set.patchFileIndex, f.Index("files.patch"), diskBacked, patch);
        ocUniqueLock<ocMutex> hold(set.mutex);
        set.directory.Assign(dir.c_str(), uint32_t(dir.size()));
        set.configKey = KeyFromHex("c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0");
        set.indexesEnabled = true;
    }
    ~FilledSet() {
        // Members are destroyed in reverse order, which would end the aio instance before the set
        // that may still use it. Cleaning up here, while both are alive, avoids that.
        set.Cleanup();
        fs::remove_all(dir);
    }

    void Load(veskCdnIndex& index, const veskKey& key, const Bytes& bytes, bool disk) {
        // The index is copied to the set's own directory because the set deletes the file of an
        // index it finds corrupt. The shared fixtures must not be hit by that.
        ASSERT_EQ(veskSuccess, veskCdnIndexWriteFile(key, dir.c_str(), bytes.data(), uint32_t(bytes.size())));
        if (disk)
            ASSERT_EQ(veskSuccess, LoadAsync(index, aio.instance, key, dir, true));
        else
            ASSERT_EQ(veskSuccess, index.InitializeFromDiskSync(key, dir.c_str()));
    }

    void Fill(veskCdnIndexSet::Side& side, const GroupCase& g, bool disk, size_t archives,
              std::map<std::string, Want>& want) {
        auto inputs = LoadInputs(g);
        veskCdnIndexMerger merger;
        ASSERT_EQ(veskSuccess, merger.MergeIndices(inputs.data(), uint32_t(inputs.size()), &g.key));
        uint32_t size;
        veskKey key;
        const unsigned char* data = merger.GetGeneratedData(size, key);
        Load(side.groupIndex, key, Bytes(data, data + size), disk);
        const unsigned idBytes = veskCdnIndexBytesNeededToEncodeIndexId(uint32_t(g.inputs.size()));
        // Takes the archive number's bytes off the group's offset width. For g300 that is 6 - 2 =
        // 4 bytes and a mask of 0xFFFFFFFF. The width must stay below 8 here, since a shift by 64
        // bits is undefined.
        side.archiveOffsetBytes = uint8_t(side.groupIndex.GetOffsetBytes() - idBytes);
        side.offsetMask = (1ull << (8 * side.archiveOffsetBytes)) - 1;
        for (size_t i = 0; i < g.inputs.size() && i < archives; ++i) side.archiveKeys.EmplaceBack(g.inputs[i]);
        for (size_t i = 0; i < g.inputs.size(); ++i)
            for (const auto& e : F().ByKey(g.inputs[i])->elements)
                want.emplace(K(e.key), Want{g.inputs[i], e.offset, e.size});  // the first archive wins
    }

    void FillFiles(veskCdnIndex& index, const IndexCase& c, bool disk, std::map<std::string, Want>& want) {
        Load(index, c.key, ReadAll(F().PathOf(c.key)), disk);
        // A file in a file index is not part of an archive, so its own key is expected as the
        // archive key.
        for (const auto& e : c.elements) want.emplace(K(e.key), Want{e.key, e.offset, e.size});
    }
};

struct Outcome {
    int calls = 0;
    veskResult result = veskUnknownFailure;
    std::thread::id thread;
    static void Callback(veskCdnKeyLookupRequest* request, veskResult r) {
        // The request carries the context pointer, which leads back to the outcome on the caller's
        // stack.
        auto* o = static_cast<Outcome*>(request->context);
        ++o->calls;
        o->result = r;
        o->thread = std::this_thread::get_id();
    }
};

veskResult Single(veskCdnIndexSet& set, const veskKey& key, bool patch, veskKey& archive, uint64_t& offset,
                  uint32_t& size) {
    Outcome o;
    veskSingleCdnKeyLookupRequest request(key, 16, patch, Outcome::Callback, &o);
    // The request and the outcome live on this stack, so the callback must have run before the
    // call returns. The checks below require exactly one callback, made on the calling thread.
    set.LookupFileAsync(request);
    EXPECT_EQ(1, o.calls);
    EXPECT_EQ(std::this_thread::get_id(), o.thread);
    archive = request.archiveKey;
    offset = request.offset;
    size = request.size;
    return o.result;
}

veskResult Batch(veskCdnIndexSet& set, std::vector<veskKey> keys, bool patch, std::vector<veskKey>& archives,
                 std::vector<uint64_t>& offsets, std::vector<veskKey>* sortedOut = nullptr) {
    // The keys are taken by value so that they can be sorted here. Results come in sorted order,
    // so a caller that wants to match them to keys has to ask for the sorted list.
    std::sort(keys.begin(), keys.end(),
              [](const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; });
    std::vector<const veskKey*> ptrs;
    for (const auto& k : keys) ptrs.push_back(&k);
    archives.assign(keys.size(), veskKey{});
    // The 55 shows up in any slot that the lookup leaves unwritten.
    offsets.assign(keys.size(), 55);
    Outcome o;
    veskBatchCdnKeyLookupRequest request(ptrs.data(), uint32_t(keys.size()), 16, patch, Outcome::Callback, &o,
                                         archives.data(), offsets.data());
    set.LookupFilesAsync(request);
    EXPECT_EQ(1, o.calls);
    if (sortedOut) *sortedOut = keys;
    return o.result;
}

// Sixteen random bytes per key make a clash with a fixture key practically impossible, and the
// seed keeps the keys the same on each run.
std::vector<veskKey> Absent(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<veskKey> keys(n);
    for (auto& k : keys)
        for (auto& b : k.bytes) b = uint8_t(rng());
    return keys;
}

TEST(CdnIndexSet, DisabledEveryKeyIsItsOwnArchive) {
    veskCdnIndexSet set;
    const veskKey k = KeyFromHex("5555aaaa5555aaaa5555aaaa5555aaaa");
    veskKey archive;
    uint64_t offset = 9;
    uint32_t size;
    // A new set starts out disabled. A lookup then succeeds without any index and gives the key
    // itself as the archive at offset 0. The 9 put in beforehand proves that the offset is
    // written.
    EXPECT_EQ(veskSuccess, Single(set, k, false, archive, offset, size));
    EXPECT_EQ(k, archive);
    EXPECT_EQ(0u, offset);
    std::vector<veskKey> archives, sorted;
    std::vector<uint64_t> offsets;
    EXPECT_EQ(veskSuccess, Batch(set, Absent(5, 1), true, archives, offsets, &sorted));
    for (size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(sorted[i], archives[i]);
        EXPECT_EQ(0u, offsets[i]);
    }
}

TEST(CdnIndexSet, GroupThenFileIndexOnBothSides) {
    for (bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk-backed" : "memory-backed");
        FilledSet s(disk);
        for (bool patch : {false, true}) {
            const auto& want = patch ? s.patch : s.data;
            std::vector<veskKey> keys;
            for (const auto& [k, w] : want) {
                veskKey key;
                std::memcpy(key.bytes, k.data(), 16);
                keys.push_back(key);
                veskKey archive;
                uint64_t offset;
                uint32_t size;
                ASSERT_EQ(veskSuccess, Single(s.set, key, patch, archive, offset, size));
                EXPECT_EQ(w.archive, archive);
                EXPECT_EQ(w.offset, offset);
                EXPECT_EQ(w.size, size);
            }
            for (const auto& k : Absent(10, 3)) {
                veskKey archive;
                uint64_t offset;
                uint32_t size;
                EXPECT_EQ(veskNotFound, Single(s.set, k, patch, archive, offset, size));
                keys.push_back(k);
            }
            std::vector<veskKey> archives, sorted;
            std::vector<uint64_t> offsets;
            // Absent keys are treated differently here: a single lookup reports not found, while a
            // batch that contains some still succeeds and marks them with an empty archive key and
            // offset 0.
            ASSERT_EQ(veskSuccess, Batch(s.set, keys, patch, archives, offsets, &sorted));
            for (size_t i = 0; i < sorted.size(); ++i) {
                auto it = want.find(FilledSet::K(sorted[i]));
                EXPECT_EQ(it != want.end() ? it->second.archive : veskKey{}, archives[i]);
                EXPECT_EQ(it != want.end() ? it->second.offset : 0, offsets[i]);
            }
        }
    }
}

TEST(CdnIndexSet, AnArchiveNumberBeyondTheListIsCorruption) {
    FilledSet s(false, 200);  // archives 200..299 missing from the list
    const auto& f = F();
    const veskKey groupKey = s.set.data.groupIndex.GetKey();
    const std::string groupFile = s.dir + "/" + Hex(groupKey) + ".index";
    ASSERT_TRUE(fs::exists(groupFile));
    const auto& late = f.Index("g300.250");
    testlog::Clear();
    veskKey archive;
    uint64_t offset;
    uint32_t size;
    // Archive 250 is in the merged group but past the 200 keys in the list. The set takes this for
    // corruption: it logs it, unloads the group and deletes its file, as checked below.
    EXPECT_EQ(veskNeedsRepair, Single(s.set, late.elements[0].key, false, archive, offset, size));
    EXPECT_TRUE(testlog::Contains("Invalid index ID found in CDN index group."));
    EXPECT_EQ(1u, CountLines("Detected corruption in CDN index " + Hex(groupKey) + "."));
    EXPECT_FALSE(s.set.data.groupIndex.IsReady());
    EXPECT_FALSE(fs::exists(groupFile));
    // The group is gone: its keys are now only looked for in the file index.
    const auto& early = f.Index("g300.3");
    EXPECT_EQ(veskNotFound, Single(s.set, early.elements[0].key, false, archive, offset, size));

    // In a batch.
    FilledSet b(false, 200);
    std::vector<veskKey> archives;
    std::vector<uint64_t> offsets;
    EXPECT_EQ(veskNeedsRepair, Batch(b.set, {early.elements[0].key, late.elements[0].key}, false, archives, offsets));
    EXPECT_FALSE(b.set.data.groupIndex.IsReady());

    // ExtractArchiveKey on its own.
    uint64_t raw = (299ull << 32) | 5;
    veskKey key;
    EXPECT_EQ(veskUnknownFailure, b.set.ExtractArchiveKey(true, raw, key));
    EXPECT_EQ(veskKey{}, key);
    EXPECT_EQ(0u, raw);
    // Splits into archive 2 and offset 5. The archive key comes from the list, and the raw value
    // is reduced to the plain offset.
    raw = (2ull << 32) | 5;
    EXPECT_EQ(veskSuccess, b.set.ExtractArchiveKey(true, raw, key));
    EXPECT_EQ(f.groups.at("patch").inputs[2], key);
    EXPECT_EQ(5u, raw);
    // A width that takes the whole field leaves no archive number: archive 0, never a 64-bit shift.
    b.set.patch.archiveOffsetBytes = 8;
    b.set.patch.offsetMask = ~0ull;
    raw = ~0ull;
    EXPECT_EQ(veskSuccess, b.set.ExtractArchiveKey(true, raw, key));
    EXPECT_EQ(f.groups.at("patch").inputs[0], key);
    EXPECT_EQ(~0ull, raw);
}

TEST(CdnIndexSet, AFlippedBlockOnDiskIsCorruptionOnceAndTheFileGoes) {
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "single");
        FilledSet s(true);
        const veskKey groupKey = s.set.data.groupIndex.GetKey();
        const std::string groupFile = s.dir + "/" + Hex(groupKey) + ".index";
        const auto& a = F().Index("g300.40");
        // Damage the block that holds the key, after the table was loaded.
        const uint32_t block = s.set.data.groupIndex.FindOwningBlock(a.elements[0].key, 16);
        {
            std::fstream io(groupFile, std::ios::in | std::ios::out | std::ios::binary);
            io.seekp(std::streamoff(block) * 4096 + 100);
            char c;
            io.seekg(std::streamoff(block) * 4096 + 100);
            io.get(c);
            // A file stream needs a seek between reading and writing. This one also goes back to
            // the byte that was just read, so the changed byte replaces it.
            io.seekp(std::streamoff(block) * 4096 + 100);
            io.put(char(c ^ 0x20));
        }
        testlog::Clear();
        veskKey archive;
        uint64_t offset;
        uint32_t size;
        std::vector<veskKey> archives;
        std::vector<uint64_t> offsets;
        EXPECT_EQ(veskNeedsRepair, batch ? Batch(s.set, {a.elements[0].key}, false, archives, offsets)
                                         : Single(s.set, a.elements[0].key, false, archive, offset, size));
        EXPECT_EQ(1u, CountLines("Detected corruption in CDN index " + Hex(groupKey) + "."));
        EXPECT_FALSE(fs::exists(groupFile));
        // The group is gone after the first failure, so the same key is now simply not found. The
        // corruption line count stays at one, so it is not reported again.
        EXPECT_EQ(veskNotFound, Single(s.set, a.elements[0].key, false, archive, offset, size));
        EXPECT_EQ(1u, CountLines("Detected corruption in CDN index"));
    }
}

TEST(CdnIndexSet, EightThreadsOfMixedLookupsAgreeWithTheDict) {
    // Disk-backed, so the threads also compete over reading blocks and not only over searching
    // them.
    FilledSet s(true);
    std::vector<std::pair<veskKey, FilledSet::Want>> all;
    for (const auto& [k, w] : s.data) {
        veskKey key;
        std::memcpy(key.bytes, k.data(), 16);
        all.push_back({key, w});
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it. Everything else is
        // shared by reference and only read, apart from the atomic counter and the set under test.
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int round = 0; round < 300 / kScale; ++round) {
                if (rng() % 2) {
                    const auto& [key, w] = all[rng() % all.size()];
                    veskKey archive;
                    uint64_t offset;
                    uint32_t size;
                    if (Single(s.set, key, false, archive, offset, size) != veskSuccess || archive != w.archive ||
                        offset != w.offset || size != w.size)
                        ++failures;
                } else {
                    std::vector<veskKey> keys;
                    // Forty random picks can contain the same key more than once, so repeated keys
                    // in a batch are covered here too.
                    for (int i = 0; i < 40; ++i) keys.push_back(all[rng() % all.size()].first);
                    std::vector<veskKey> archives, sorted;
                    std::vector<uint64_t> offsets;
                    if (Batch(s.set, keys, false, archives, offsets, &sorted) != veskSuccess) ++failures;
                    for (size_t i = 0; i < sorted.size(); ++i) {
                        const auto& w = s.data.at(FilledSet::K(sorted[i]));
                        if (archives[i] != w.archive || offsets[i] != w.offset) ++failures;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
}

TEST(CdnIndexSet, CleanupEmptiesEverythingButTheEnabledFlag) {
    FilledSet s(false);
    s.set.Cleanup();
    EXPECT_TRUE(s.set.indexesEnabled);
    EXPECT_FALSE(s.set.data.groupIndex.IsReady());
    EXPECT_FALSE(s.set.patchFileIndex.IsReady());
    EXPECT_EQ(0u, s.set.data.archiveKeys.Size());
    EXPECT_EQ(0u, s.set.directory.Length());
    EXPECT_EQ(veskKey{}, s.set.configKey);
    veskKey archive;
    uint64_t offset;
    uint32_t size;
    // The flag is still on but no index is loaded, so the answer is not found. Had Cleanup cleared
    // the flag, the lookup would succeed with the key as its own archive, as it does in a disabled
    // set.
    EXPECT_EQ(veskNotFound, Single(s.set, s.set.configKey, false, archive, offset, size));
}

}  // namespace
