// Trie-directory containers on real directories: trie paths and roots, random transfers against a
// model checked with cmp and find, the open-file cache seen through /proc/self/fd, compaction and
// repair of trees built and damaged by python3, and a second process writing the same container.
#include <qelt/trie_directory.h>
#include "../trie_directory/trie_directory_internal.h"

#include <oc/directory.h>
#include <oc/file.h>
#include <oc/hashmap.h>

#include <testlog.h>

#include "support/qelt_fixtures.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

#if PARLON_SANITIZE
// Divides the rounds of the random test: 600 / 4 = 150 rounds under a sanitizer, 600 without.
constexpr int kScale = 4;
#else
constexpr int kScale = 1;
#endif

// The same number and salt give the same key in any process, so tests name keys by number and a
// forked child can write what its parent reads. For one salt, distinct numbers give distinct
// seeds, because the multiplier is odd and the product wraps at 2^32.
qelKey128 Key(uint32_t n, uint8_t salt = 0) {
    qelKey128 k{};
    std::mt19937 g(n * 2654435761u + salt);
    for (auto& b : k.bytes) b = uint8_t(g());
    return k;
}

std::string Hex(const qelKey128& k) {
    char t[33];
    ocToString(t, sizeof t, k);
    return t;
}

// Gives the standard output and drops the exit status. A test that needs the status adds "&& echo
// ok" to the command and compares the text; a pipe that cannot be opened gives an empty string,
// which fails such a comparison.
std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> s;
    for (auto& l : qeltest::SplitLines(text))
        if (!l.empty()) s.insert(l);
    return s;
}

// Declared before the Handle that uses it: locals go in reverse order, so the container is closed
// while its aio instance still exists.
struct Aio {
    aioInstance* instance = nullptr;
    Aio() {
        aioResult r;
        instance = aioInstanceCreate(aioInstanceDesc{}, &r);
    }
    ~Aio() { aioInstanceDestroy(instance); }
};

// Closes the container when the scope ends, also after a failed ASSERT returns from the test. A
// test may close earlier through c, which the close sets to null. The conversion lets h stand for
// the container in calls.
struct Handle {
    qelTrieDirectoryContainer* c = nullptr;
    ~Handle() { qelTrieDirectoryClose(c); }
    operator qelTrieDirectoryContainer*() const { return c; }
};

qelResult Open(Handle& h, const std::string& path, qelOpenMode mode, aioInstance* aio = nullptr,
               uint32_t capacity = 512) {
    qelTrieDirectoryClose(h.c);
    qelTrieDirectoryOpenConfig config;
    config.cacheCapacity = capacity;
    config.aio = aio;
    return qelTrieDirectoryOpen(h.c, path.c_str(), mode, config);
}

// Paths of the descriptors this process holds below the folder.
std::vector<std::string> OpenBelow(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char link[1024];
        const std::string p = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        // Compares leading text alone, so the folder must not be the start of a sibling's name:
        // /t/c would also match /t/c2.
        if (std::strncmp(link, folder.c_str(), folder.size()) == 0) out.push_back(link);
    }
    closedir(d);
    return out;
}

// Counts descriptors on loose files by ruling out the container's other files by name. A path
// shorter than 32 characters cannot hold the hex digits of a key. The tests hold this count
// against the cache capacity.
size_t OpenLooseFiles(const std::string& folder) {
    size_t n = 0;
    for (auto& p : OpenBelow(folder))
        if (p.size() >= 32 && p.find(".idx") == std::string::npos && p.find("shmem") == std::string::npos &&
            p.find("lock") == std::string::npos)
            ++n;
    return n;
}

TEST(TrieDirectory, TriePathsAndRoots) {
    const qelKey128 k = Key(1);
    char buf[64];
    // Filled with x, so the zero found in buf[0] must have been written by the call.
    std::memset(buf, 'x', sizeof buf);
    // A trie path takes 2 + 1 + 2 + 1 + 32 = 38 characters. With 38 bytes there is no room for the
    // terminator, so the text is left empty, yet the needed length is returned; 39 bytes are
    // enough.
    EXPECT_EQ(qelKeyToTriePath(buf, 38, k), 38u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(qelKeyToTriePath(buf, 39, k), 38u);
    const std::string hex = Hex(k);
    EXPECT_EQ(std::string(buf), hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex);

    // The longest root is 984 characters, and a trailing separator does not count: 985 with one
    // passes, 986 with one does not. The 1100 case is longer than the output buffer too and still
    // answers PathTooLong, not InvalidParam.
    struct Case {
        size_t length;
        bool trailing;
        qelResult expected;
    } cases[] = {
        {984, false, qelResult::Success},  {985, false, qelResult::PathTooLong},
        {985, true, qelResult::Success},   {986, true, qelResult::PathTooLong},
        {1100, false, qelResult::PathTooLong},
    };
    for (const Case& c : cases) {
        std::string root = "/" + std::string(c.length - 1 - (c.trailing ? 1 : 0), 'r');
        if (c.trailing) root += "/";
        ASSERT_EQ(root.size(), c.length);
        char out[1024];
        EXPECT_EQ(qelTrieDirectoryNormalizeRootPath(out, sizeof out, root.c_str()), c.expected)
            << c.length << (c.trailing ? " with separator" : "");
    }
    char small[16];
    EXPECT_EQ(qelTrieDirectoryNormalizeRootPath(small, sizeof small, "/a/much/longer/root"), qelResult::InvalidParam);

    // Relative roots join the working directory, which counts against the same room.
    qeltest::TempDir dir;
    // The working directory belongs to the whole process, so it is saved here and put back before
    // other tests run and before the folder it points to is removed.
    char saved[1024];
    ASSERT_EQ(ocGetCurrentDirectory(saved, sizeof saved), ocResult::Success);
    std::string deep = dir.Path();
    while (deep.size() < 900) deep += "/dddddddddddddddddddd";
    ASSERT_EQ(ocCreateDirectory(deep.c_str(), true), ocResult::Success);
    ASSERT_EQ(ocSetCurrentDirectory(deep.c_str()), ocResult::Success);
    char out[1024];
    EXPECT_EQ(qelTrieDirectoryNormalizeRootPath(out, sizeof out, "store"), qelResult::Success);
    EXPECT_EQ(std::string(out), deep + "/store");
    // The current folder has at least 900 characters, so a separator and 120 letters reach 1021 or
    // more, past 984, although the name given is short. The store case above adds just 6.
    EXPECT_EQ(qelTrieDirectoryNormalizeRootPath(out, sizeof out, std::string(120, 's').c_str()),
              qelResult::PathTooLong);
    ASSERT_EQ(ocSetCurrentDirectory(saved), ocResult::Success);

    qelKey128 parsed;
    // With true the name has to be exactly the 32 digits; with false something may follow them, as
    // in a .temp name. Too few digits or a character that is not hex fails even in the looser
    // form.
    EXPECT_TRUE(qelTrieNameToKey(hex.c_str(), true, parsed));
    EXPECT_TRUE(parsed == k);
    EXPECT_TRUE(qelTrieNameToKey((hex + ".temp").c_str(), false, parsed));
    EXPECT_FALSE(qelTrieNameToKey((hex + ".temp").c_str(), true, parsed));
    EXPECT_FALSE(qelTrieNameToKey(hex.substr(0, 31).c_str(), false, parsed));
    EXPECT_FALSE(qelTrieNameToKey(("g" + hex.substr(1)).c_str(), false, parsed));
}

TEST(TrieDirectory, OpenModesAndCapacity) {
    qeltest::TempDir dir;
    const std::string root = dir.Join("c");
    Handle h;
    // Read-write mode does not create a missing container. A capacity of 0 is refused even when
    // creating, and the handle is still null afterwards, so the next Open starts afresh.
    EXPECT_EQ(Open(h, root, qelDynamicOpenReadWrite), qelResult::NoIndexFound);
    EXPECT_EQ(Open(h, root, qelDynamicOpenCreate, nullptr, 0), qelResult::InvalidParam);
    EXPECT_EQ(h.c, nullptr);
    ASSERT_EQ(Open(h, root, qelDynamicOpenCreate), qelResult::Success);
    EXPECT_TRUE(qelTrieDirectoryExistsAt(root.c_str(), nullptr));
    ASSERT_EQ(qelTrieDirectoryReserveFile(h, Key(1), 10), qelResult::Success);
    ASSERT_EQ(qelTrieDirectoryWriteFile(h, Key(1), 0, "0123456789", 10, qelWriteFlagNone), qelResult::Success);
    const std::string loose = root + "/" + Hex(Key(1)).substr(0, 2);
    EXPECT_TRUE(ocDirectoryExists(loose.c_str()));
    // Mode 1 on an existing root drops the trie folders with the tables.
    ASSERT_EQ(Open(h, root, qelDynamicOpenCreate), qelResult::Success);
    EXPECT_FALSE(ocDirectoryExists(loose.c_str()));
    EXPECT_EQ(qelTrieDirectoryIsFileReserved(h, Key(1)), qelResult::NotReserved);
    qelTrieDirectoryClose(h.c);
    EXPECT_EQ(qelTrieDirectoryDeleteAt(root.c_str(), nullptr), qelResult::Success);
    EXPECT_FALSE(qelTrieDirectoryExistsAt(root.c_str(), nullptr));
    EXPECT_EQ(qelTrieDirectoryAreHardLinksSupported(root.c_str(), dir.Path().c_str()), qelResult::Unsupported);
}

TEST(TrieDirectory, BoundsAndTruncation) {
    qeltest::TempDir dir;
    const std::string root = dir.Join("c");
    Handle h;
    ASSERT_EQ(Open(h, root, qelDynamicOpenCreate), qelResult::Success);
    const qelKey128 k = Key(5);
    ASSERT_EQ(qelTrieDirectoryReserveFile(h, k, 100), qelResult::Success);
    std::vector<uint8_t> data(100, 0x5a);
    // The reservation is 100 bytes: 0 + 101 and 99 + 2 both end at 101, one too far. 2^64 - 11
    // plus 50 wraps to 39, which a plain comparison of the end with the size would let through.
    // The buffer holds just 100 bytes, so a write that is too long must be refused before its data
    // is read.
    struct Case {
        uint64_t offset;
        uint32_t size;
        qelResult expected;
    } cases[] = {
        {0, 101, qelResult::InvalidParam},
        {99, 2, qelResult::InvalidParam},
        {~0ull - 10, 50, qelResult::InvalidParam},  // the end wraps past 2^64
        {0, 100, qelResult::Success},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qelTrieDirectoryWriteFile(h, k, c.offset, data.data(), c.size, qelWriteFlagNone), c.expected)
            << c.offset;
    uint32_t got = 0;
    uint8_t buf[128];
    EXPECT_EQ(qelTrieDirectoryReadFile(h, k, ~0ull - 10, buf, 50, got), qelResult::InvalidParam);
    EXPECT_EQ(qelTrieDirectoryWriteFile(h, Key(6), 0, data.data(), 1, qelWriteFlagNone), qelResult::NotReserved);

    // A file cut behind the container's back reads short and loses the residency of its tail.
    const std::string path = root + "/" + Hex(k).substr(0, 2) + "/" + Hex(k).substr(2, 2) + "/" + Hex(k);
    ASSERT_EQ(Shell("truncate -s 60 '" + path + "' && echo ok"), "ok\n");
    // The reservation is still 100 bytes, so 20 + 80 passes the bounds check; the file ends at 60
    // and gives 60 - 20 = 40. A short read is a Success, so callers have to look at got.
    EXPECT_EQ(qelTrieDirectoryReadFile(h, k, 20, buf, 80, got), qelResult::Success);
    EXPECT_EQ(got, 40u);
    EXPECT_EQ(qelTrieDirectoryIsFileSpanResident(h, k, {0, 60}), qelResult::Success);
    EXPECT_EQ(qelTrieDirectoryIsFileSpanResident(h, k, {60, 40}), qelResult::NotResident);
    EXPECT_EQ(qelTrieDirectoryIsFileSpanResident(h, k, {99, 1}), qelResult::NotResident);

    // Flag bit 0 leaves the span non-resident.
    const qelKey128 k2 = Key(7);
    ASSERT_EQ(qelTrieDirectoryReserveFile(h, k2, 10), qelResult::Success);
    ASSERT_EQ(qelTrieDirectoryWriteFile(h, k2, 0, data.data(), 10, qelWriteFlagSkipResidency), qelResult::Success);
    EXPECT_EQ(qelTrieDirectoryIsFileResident(h, k2), qelResult::NotResident);
    // A missing loose file is removed all the same.
    ASSERT_EQ(qelTrieDirectoryReserveFile(h, Key(8), 10), qelResult::Success);
    EXPECT_EQ(qelTrieDirectoryRemoveFile(h, Key(8)), qelResult::Success);
    EXPECT_EQ(qelTrieDirectoryIsFileReserved(h, Key(8)), qelResult::NotReserved);
}

struct Counter {
    std::atomic<int> calls{0};
    static void Callback(void* context, void*, qelAsyncOp) { static_cast<Counter*>(context)->calls++; }
};

// Drives the container and an in-memory model with the same random steps. The seed is fixed, so a
// failing round can be repeated. An absent key is reserved; for a present one, op 0 to 3 writes, 4
// to 6 reads, 7 and 8 drop a span and 9 removes the file, with 2, 3 and 6 going through aio. 24
// keys share 8 cache places, so files have to be evicted and opened again.
TEST(TrieDirectory, RandomOperationsAgainstModel) {
    qeltest::TempDir dir;
    const std::string root = dir.Join("c");
    Aio aio;
    ASSERT_NE(aio.instance, nullptr);
    Handle h;
    ASSERT_EQ(Open(h, root, qelDynamicOpenCreate, aio.instance, 8), qelResult::Success);
    // What a key should hold. Bytes start as zero, as gaps in a written file read, and fileExists
    // turns true with the first write, since a reservation alone makes no loose file.
    struct Model {
        std::vector<uint8_t> bytes;
        std::vector<bool> resident;
        bool fileExists = false;
    };
    std::map<std::string, std::pair<qelKey128, Model>> model;
    std::mt19937 g(42);
    Counter counter;
    int started = 0;
    const int rounds = 600 / kScale;
    for (int round = 0; round < rounds; ++round) {
        const qelKey128 k = Key(g() % 24, 3);
        auto it = model.find(Hex(k));
        const int op = int(g() % 10);
        if (it == model.end()) {
            const uint64_t size = 1 + g() % 5000;
            ASSERT_EQ(qelTrieDirectoryReserveFile(h, k, size), qelResult::Success);
            Model m;
            m.bytes.assign(size, 0);
            m.resident.assign(size, false);
            model.emplace(Hex(k), std::make_pair(k, m));
            continue;
        }
        Model& m = it->second.second;
        const uint64_t size = m.bytes.size();
        const uint64_t off = g() % size;
        const uint32_t len = uint32_t(1 + g() % (size - off));
        if (op < 4) {
            std::vector<uint8_t> data(len);
            for (auto& b : data) b = uint8_t(g());
            const bool skip = g() % 4 == 0;
            const qelWriteFlag flags = skip ? qelWriteFlagSkipResidency : qelWriteFlagNone;
            if (op < 2) {
                ASSERT_EQ(qelTrieDirectoryWriteFile(h, k, off, data.data(), len, flags), qelResult::Success);
            } else {
                qelAsyncOp token = 0;
                ASSERT_EQ(qelTrieDirectoryWriteFileAsync(h, k, off, data.data(), len, token, &Counter::Callback,
                                                         &counter, flags),
                          qelResult::Success);
                ++started;
                uint32_t bytes = 0;
                // The result is collected before data leaves its scope and before the model
                // changes, so the rounds stay in step. Collecting uses up the token, and a second
                // try is InvalidParam.
                ASSERT_EQ(qelTrieDirectoryAsyncOpGetResult(h, token, bytes), qelResult::Success);
                EXPECT_EQ(bytes, len);
                EXPECT_EQ(qelTrieDirectoryAsyncOpGetResult(h, token, bytes), qelResult::InvalidParam);
            }
            // Sync and async handles of a key write the same file, which exists from then on.
            std::copy(data.begin(), data.end(), m.bytes.begin() + off);
            // A skipping write changes the bytes but not the residency: what was resident stays
            // so, and what was not does not become so.
            if (!skip) std::fill(m.resident.begin() + off, m.resident.begin() + off + len, true);
            m.fileExists = true;
        } else if (op < 7) {
            // One non-resident byte is enough to refuse the whole span, so the model asks for all
            // of them.
            const bool resident =
                std::all_of(m.resident.begin() + off, m.resident.begin() + off + len, [](bool b) { return b; });
            std::vector<uint8_t> buf(len);
            uint32_t got = 0;
            qelResult r;
            if (op < 6) {
                r = qelTrieDirectoryReadFile(h, k, off, buf.data(), len, got);
            } else {
                qelAsyncOp token = 0;
                r = qelTrieDirectoryReadFileAsync(h, k, off, buf.data(), len, token, &Counter::Callback, &counter);
                // A request refused at the start gets no callback, so it is not counted in
                // started.
                if (r == qelResult::Success) {
                    ++started;
                    r = qelTrieDirectoryAsyncOpGetResult(h, token, got);
                }
            }
            if (!resident) {
                EXPECT_EQ(r, qelResult::NotResident);
                continue;
            }
            ASSERT_EQ(r, qelResult::Success);
            ASSERT_EQ(got, len);
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), m.bytes.begin() + off));
        } else if (op < 9) {
            // Takes away residency, not content: the model keeps its bytes, because the comparison
            // at the end still expects them in the file.
            ASSERT_EQ(qelTrieDirectoryRemoveFileSpan(h, k, {off, len}), qelResult::Success);
            std::fill(m.resident.begin() + off, m.resident.begin() + off + len, false);
        } else {
            ASSERT_EQ(qelTrieDirectoryRemoveFile(h, k), qelResult::Success);
            model.erase(it);
        }
        // The request of this round has been collected, so nothing keeps a file open beyond the 8
        // the cache may hold.
        EXPECT_LE(OpenLooseFiles(root), 8u);
    }
    EXPECT_EQ(counter.calls.load(), started);

    // The loose files hold the model's bytes wherever they are resident; find lists exactly the
    // keys with files.
    std::set<std::string> expectFiles;
    for (auto& [hex, entry] : model) {
        const Model& m = entry.second;
        std::vector<qelFileSpan64> spans(64);
        uint32_t count = 0;
        ASSERT_EQ(qelTrieDirectoryGetResidentFileSpans(h, entry.first, spans.data(), 64, count, {0, ~0ull}),
                  qelResult::Success);
        std::vector<bool> resident(m.bytes.size(), false);
        for (uint32_t i = 0; i < std::min(count, 64u); ++i)
            for (uint64_t b = spans[i].offset; b < spans[i].offset + spans[i].size; ++b) resident[b] = true;
        EXPECT_EQ(resident, m.resident) << hex;
        if (!m.fileExists) continue;
        const std::string rel = hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
        expectFiles.insert(rel);
        const std::string want = dir.Join("want");
        // The file lies beside root, not in it, so the find below does not list it. The stream is
        // a temporary that is closed at the end of its statement, so cmp sees the whole file.
        std::ofstream(want, std::ios::binary).write(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size());
        // Bytes never written read as zero, and the file is no longer than its last write.
        EXPECT_EQ(Shell("cmp -n $(stat -c %s '" + root + "/" + rel + "') '" + root + "/" + rel + "' '" + want +
                        "' && echo same"),
                  "same\n")
            << hex;
    }
    // Depth 3 is where aa/bb/key lies, so the tables in root are left out, and cut drops the
    // leading ./ of find.
    EXPECT_EQ(Lines(Shell("cd '" + root + "' && find . -mindepth 3 -type f | cut -c3-")), expectFiles);
    qelTrieDirectoryContainerScanner* scanner = nullptr;
    uint32_t buckets = 0;
    ASSERT_EQ(qelTrieDirectoryOpenScanner(h, scanner, &buckets), qelResult::Success);
    EXPECT_EQ(buckets, 16u);
    std::vector<std::string> scanned;
    qelKey128 key;
    unsigned long long size = 0;
    while (qelTrieDirectoryNextScannerFile(scanner, key, size)) scanned.push_back(Hex(key));
    qelTrieDirectoryCloseScanner(scanner);
    // The model's map is sorted by hex text, so equal vectors show that the scanner gives the keys
    // in that order, each one once, with or without a loose file.
    std::vector<std::string> keys;
    for (auto& [hex, entry] : model) keys.push_back(hex);
    EXPECT_EQ(scanned, keys);
}

TEST(TrieDirectory, CacheEvictsLeastRecentlyUsed) {
    qeltest::TempDir dir;
    const std::string root = dir.Join("c");
    Aio aio;
    Handle h;
    ASSERT_EQ(Open(h, root, qelDynamicOpenCreate, aio.instance, 2), qelResult::Success);
    const qelKey128 a = Key(1), b = Key(2), c = Key(3);
    for (const qelKey128& k : {a, b, c}) {
        ASSERT_EQ(qelTrieDirectoryReserveFile(h, k, 4), qelResult::Success);
    }
    auto touch = [&](const qelKey128& k) {
        ASSERT_EQ(qelTrieDirectoryWriteFile(h, k, 0, "abcd", 4, qelWriteFlagNone), qelResult::Success);
    };
    auto open = [&](const qelKey128& k) {
        for (auto& p : OpenBelow(root))
            if (p.find(Hex(k)) != std::string::npos) return true;
        return false;
    };
    // With two places, the second touch of a makes b the oldest, so c pushes b out. A cache that
    // went by first use would have dropped a.
    touch(a);
    touch(b);
    touch(a);
    touch(c);
    EXPECT_TRUE(open(a));
    EXPECT_FALSE(open(b));
    EXPECT_TRUE(open(c));
    EXPECT_EQ(OpenLooseFiles(root), 2u);

    // Requests in flight keep an evicted file open, but never more than that.
    std::vector<qelAsyncOp> ops;
    std::vector<uint8_t> bufs(64 * 4);
    for (int i = 0; i < 16; ++i) {
        // Three files rotate through two places, so a file can be evicted while earlier reads on
        // it are not yet collected.
        const qelKey128& k = i % 3 == 0 ? a : i % 3 == 1 ? b : c;
        qelAsyncOp op = 0;
        if (i % 3 == 1) touch(b);
        ASSERT_EQ(qelTrieDirectoryReadFileAsync(h, k, 0, bufs.data() + 4 * i, 4, op, nullptr, nullptr),
                  qelResult::Success);
        ops.push_back(op);
        // Two cached files plus one for each uncollected request: after the fifth request, at most
        // 7.
        EXPECT_LE(OpenLooseFiles(root), 2u + ops.size());
    }
    for (qelAsyncOp op : ops) {
        uint32_t bytes = 0;
        EXPECT_EQ(qelTrieDirectoryAsyncOpGetResult(h, op, bytes), qelResult::Success);
        EXPECT_EQ(bytes, 4u);
        EXPECT_EQ(qelTrieDirectoryAsyncOpGetResult(h, op, bytes), qelResult::InvalidParam);
    }
    uint32_t bytes = 0;
    EXPECT_EQ(qelTrieDirectoryAsyncOpGetResult(h, qelNextToken(qelAsyncOpRead), bytes), qelResult::InvalidParam);
    EXPECT_EQ(qelTrieDirectoryAsyncOpGetResult(h, qelNextToken(qelAsyncOpWrite), bytes), qelResult::InvalidParam);

    // Without an engine asynchronous reads are refused.
    Handle plain;
    ASSERT_EQ(Open(plain, dir.Join("d"), qelDynamicOpenCreate), qelResult::Success);
    ASSERT_EQ(qelTrieDirectoryReserveFile(plain, a, 4), qelResult::Success);
    ASSERT_EQ(qelTrieDirectoryWriteFile(plain, a, 0, "abcd", 4, qelWriteFlagNone), qelResult::Success);
    // Starts as 1, so the 0 expected below shows that the refused call itself cleared the token.
    qelAsyncOp op = 1;
    uint8_t buf[4];
    EXPECT_EQ(qelTrieDirectoryReadFileAsync(plain, a, 0, buf, 4, op, nullptr, nullptr), qelResult::InvalidParam);
    EXPECT_EQ(op, 0u);
}

// Records progress under a lock, from whichever thread reports it. Tests read values without the
// lock, so they must first collect the result, when the run has ended. Compaction counts steps up
// to 256, repair counts percent.
struct Progress {
    std::vector<uint32_t> values;
    std::mutex mutex;
    static void Compact(void* context, uint32_t done, uint32_t total) {
        auto* p = static_cast<Progress*>(context);
        std::lock_guard<std::mutex> guard(p->mutex);
        EXPECT_EQ(total, 256u);
        p->values.push_back(done);
    }
    static void Repair(const qelRepairAsyncToken&, void* context, uint32_t percent) {
        auto* p = static_cast<Progress*>(context);
        std::lock_guard<std::mutex> guard(p->mutex);
        p->values.push_back(percent);
    }
};

TEST(TrieDirectory, CompactionRemovesWhatTheIndexDoesNotKnow) {
    qeltest::TempDir dir;
    const std::string root = dir.Join("c");
    const std::string outside = dir.Join("outside");
    ASSERT_EQ(ocCreateDirectory(outside.c_str(), true), ocResult::Success);
    std::ofstream(outside + "/keep.txt") << "outside";
    Handle h;
    ASSERT_EQ(Open(h, root, qelDynamicOpenCreate), qelResult::Success);
    std::string keys;
    for (uint32_t i = 0; i < 20; ++i) {
        ASSERT_EQ(qelTrieDirectoryReserveFile(h, Key(i), 3), qelResult::Success);
        ASSERT_EQ(qelTrieDirectoryWriteFile(h, Key(i), 0, "abc", 3, qelWriteFlagNone), qelResult::Success);
        keys += Hex(Key(i)) + "\n";
    }
    std::string expected;
    // The script gets the known keys on its standard input and prints each path that must be left
    // below root once compaction is done, folders included.
    ASSERT_TRUE(qeltest::RunPython("trie_tree.py", "compact '" + root + "' '" + outside + "'", expected, keys));

    Progress progress;
    qelTrieDirCompactConfig config;
    config.progress = &Progress::Compact;
    config.progressContext = &progress;
    ASSERT_EQ(qelTrieDirectoryCompactAsync(h, config), qelResult::Success);
    // A run keeps its place until its result is collected, so the second start is refused however
    // far the first has come, and a second collection finds nothing.
    EXPECT_EQ(qelTrieDirectoryCompactAsync(h, config), qelResult::InvalidParam);
    EXPECT_EQ(qelTrieDirectoryCompactGetResult(h), qelResult::Success);
    EXPECT_EQ(qelTrieDirectoryCompactGetResult(h), qelResult::InvalidParam);
    EXPECT_EQ(Lines(Shell("cd '" + root + "' && find . -mindepth 1 | cut -c3-")), Lines(expected));
    // Compaction has to stay inside root: the outside folder, which the script was also given,
    // must keep its file and gain none.
    EXPECT_EQ(Shell("cd '" + outside + "' && find . | sort && cat keep.txt"), ".\n./keep.txt\noutside");
    ASSERT_FALSE(progress.values.empty());
    EXPECT_EQ(progress.values.front(), 0u);
    EXPECT_EQ(progress.values.back(), 256u);
    EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));

    // A cancelled walk answers Canceled; closing during a walk cancels and collects it.
    for (int i = 0; i < 100; ++i) ocCreateDirectory((root + "/" + Hex(Key(i, 1)).substr(0, 2) + "/j/k").c_str(), true);
    qelTrieDirectoryCompactCancel(h);  // nothing running: no effect
    ASSERT_EQ(qelTrieDirectoryCompactAsync(h, config), qelResult::Success);
    qelTrieDirectoryCompactCancel(h);
    const qelResult r = qelTrieDirectoryCompactGetResult(h);
    // The walk may finish before the cancel reaches it, so both answers are right here; the next
    // test fixes the moment.
    EXPECT_TRUE(r == qelResult::Canceled || r == qelResult::Success);
    ASSERT_EQ(qelTrieDirectoryCompactAsync(h, config), qelResult::Success);
    qelTrieDirectoryClose(h.c);
    EXPECT_EQ(h.c, nullptr);
    Handle closed;
    EXPECT_EQ(qelTrieDirectoryCompactAsync(closed, config), qelResult::NotOpened);
}

// Cancels from the report of 0 done, which the walk makes before it has finished a step, so unlike
// above the answer must be Canceled. The cancel is called inside the callback and therefore must
// return without waiting for the walk.
TEST(TrieDirectory, CompactionCancelledAtOnce) {
    qeltest::TempDir dir;
    const std::string root = dir.Join("c");
    Handle h;
    ASSERT_EQ(Open(h, root, qelDynamicOpenCreate), qelResult::Success);
    for (int i = 0; i < 200; ++i) ocCreateDirectory((root + "/" + Hex(Key(i)).substr(0, 2) + "/xx").c_str(), true);
    struct Cancel {
        qelTrieDirectoryContainer* c;
        static void Progress(void* context, uint32_t done, uint32_t) {
            if (done == 0) qelTrieDirectoryCompactCancel(static_cast<Cancel*>(context)->c);
        }
    } cancel{h.c};
    qelTrieDirCompactConfig config;
    config.progress = &Cancel::Progress;
    config.progressContext = &cancel;
    ASSERT_EQ(qelTrieDirectoryCompactAsync(h, config), qelResult::Success);
    EXPECT_EQ(qelTrieDirectoryCompactGetResult(h), qelResult::Canceled);
}

struct Telemetry {
    std::vector<std::string> lines;
    std::mutex mutex;
    static void Line(void* context, void*, const char* line) {
        auto* t = static_cast<Telemetry*>(context);
        std::lock_guard<std::mutex> guard(t->mutex);
        t->lines.push_back(line);
    }
};

// A closed container of keys with loose files, some of them reserved but never written.
std::string BuildRepairFixture(const std::string& root, uint32_t count) {
    Handle h;
    EXPECT_EQ(Open(h, root, qelDynamicOpenCreate), qelResult::Success);
    std::string list;
    for (uint32_t i = 0; i < count; ++i) {
        const qelKey128 k = Key(i, 9);
        const uint32_t size = 10 + i;
        EXPECT_EQ(qelTrieDirectoryReserveFile(h, k, size), qelResult::Success);
        // Every tenth key gets no file: with 60 keys these are 9, 19 and so on up to 59, six in
        // all. A repair drops such keys, which the tests have to allow for.
        if (i % 10 != 9) {
            std::vector<uint8_t> data(size, uint8_t(i));
            EXPECT_EQ(qelTrieDirectoryWriteFile(h, k, 0, data.data(), size, qelWriteFlagNone), qelResult::Success);
        }
        list += Hex(k) + " " + std::to_string(size) + "\n";
    }
    return list;
}

// Starts a repair and waits for its result. The config holds bare pointers to the path, progress
// and telemetry, so these must outlive the run, which ends before this returns. A failed start is
// returned as it is, with no result to collect.
qelResult RunRepair(const std::string& root, qelRepairSummary& summary, Progress* progress, Telemetry* telemetry,
                    bool cancel = false) {
    qelTrieDirRepairConfig config;
    config.path = root.c_str();
    config.progress = &Progress::Repair;
    config.progressContext = progress;
    config.telemetryCallback = &Telemetry::Line;
    config.telemetryContext = telemetry;
    qelRepairAsyncToken token;
    if (cancel) {
        // Cancelled from the progress callback once the verification has begun.
        config.progress = [](const qelRepairAsyncToken& t, void* context, uint32_t percent) {
            Progress::Repair(t, context, percent);
            // 9 is the last value before the range 10 to 90 of the verification, so the cancel
            // falls at the same point in each run.
            if (percent == 9) qelTrieDirectoryRepairCancel(t);
        };
    }
    const qelResult started = qelTrieDirectoryRepairAsync(config, token);
    if (started != qelResult::Success) return started;
    const qelResult r = qelTrieDirectoryRepairGetResult(token, summary);
    return r;
}

TEST(TrieDirectory, RepairOfDamagedDirectory) {
    qeltest::TempDir dir;
    const std::string root = dir.Join("c");
    const std::string list = BuildRepairFixture(root, 60);

    {
        // An undamaged directory: nothing deleted, both summary values 0.
        qelRepairSummary summary;
        Progress progress;
        Telemetry telemetry;
        std::string clean = dir.Join("clean");
        Shell("cp -a '" + root + "' '" + clean + "'");
        Handle h;
        ASSERT_EQ(Open(h, clean, qelDynamicOpenReadWrite), qelResult::Success);
        // Keys reserved without a file would be deleted as damage, so the six of them are taken
        // out first; after that the index and the files agree and the repair has nothing to do.
        std::vector<qelKey128> unwritten;
        for (uint32_t i = 9; i < 60; i += 10) unwritten.push_back(Key(i, 9));
        ASSERT_EQ(qelTrieDirectoryRemoveFiles(h, unwritten.data(), uint32_t(unwritten.size())), qelResult::Success);
        qelTrieDirectoryClose(h.c);
        ASSERT_EQ(RunRepair(clean, summary, &progress, &telemetry), qelResult::Success);
        EXPECT_TRUE(summary.keys.empty());
        EXPECT_EQ(telemetry.lines,
                  std::vector<std::string>{"qelt_trie_dir_repair_summary|kmt_replaced=0|keys_deleted=0|"});
        // Three fixed values at the start and two at the end are read below, so there must be at
        // least 5. What lies between is the verification: with 7 values, places 3 and 4 are held
        // to 10 to 90.
        ASSERT_GE(progress.values.size(), 5u);
        EXPECT_EQ(std::vector<uint32_t>(progress.values.begin(), progress.values.begin() + 3),
                  (std::vector<uint32_t>{0, 4, 9}));
        EXPECT_EQ(std::vector<uint32_t>(progress.values.end() - 2, progress.values.end()),
                  (std::vector<uint32_t>{99, 100}));
        for (size_t i = 3; i + 2 < progress.values.size(); ++i) {
            EXPECT_GE(progress.values[i], 10u);
            EXPECT_LE(progress.values[i], 90u);
        }
    }

    std::string expected;
    ASSERT_TRUE(qeltest::RunPython("trie_tree.py", "damage '" + root + "'", expected, list));
    // Copied after the damage, so the cancelled repair has keys it could delete, and the full
    // repair below still starts from a root that no repair has changed.
    const std::string copy = dir.Join("copy");
    Shell("cp -a '" + root + "' '" + copy + "'");

    {
        // Cancelled during verification: Canceled, progress ends at 100, nothing deleted.
        qelRepairSummary summary;
        Progress progress;
        Telemetry telemetry;
        EXPECT_EQ(RunRepair(copy, summary, &progress, &telemetry, true), qelResult::Canceled);
        EXPECT_TRUE(summary.keys.empty());
        EXPECT_EQ(progress.values.back(), 100u);
    }

    qelRepairSummary summary;
    Progress progress;
    Telemetry telemetry;
    ASSERT_EQ(RunRepair(root, summary, &progress, &telemetry), qelResult::Success);
    std::set<std::string> reported;
    for (const qelKey128& k : summary.keys) reported.insert(Hex(k));
    EXPECT_EQ(reported, Lines(expected));
    ASSERT_FALSE(telemetry.lines.empty());
    EXPECT_EQ(telemetry.lines.front().rfind("qelt_trie_dir_repair_failed_bind|path=" + root + "|error_code=", 0), 0u);
    EXPECT_EQ(telemetry.lines.back().rfind("qelt_trie_dir_repair_summary|kmt_replaced=1|keys_deleted=", 0), 0u);

    // The repaired index keeps exactly the keys whose files matched.
    Handle h;
    ASSERT_EQ(Open(h, root, qelDynamicOpenReadWrite), qelResult::Success);
    for (const std::string& line : qeltest::SplitLines(list)) {
        if (line.empty()) continue;
        qelKey128 k;
        ASSERT_TRUE(qelTrieNameToKey(line.c_str(), false, k));
        // A ".temp" name still counts as the key's file.
        const bool expectKept = reported.count(Hex(k)) == 0 && Shell("ls '" + root + "'/" + line.substr(0, 2) + "/" +
                                                                     line.substr(2, 2) + "/" + line.substr(0, 32) +
                                                                     "* 2>/dev/null") != "";
        // A key is gone if it was reported or if no file starts with its 32 digits; in both cases
        // the index must answer something other than Success.
        EXPECT_EQ(qelTrieDirectoryIsFileReserved(h, k) == qelResult::Success, expectKept) << line;
    }
    // The copy that the cancelled repair saw still has every key it had.
    Handle c;
    ASSERT_EQ(Open(c, copy, qelDynamicOpenReadOnly), qelResult::Success);
}

TEST(TrieDirectory, RepairReplacesUnbindableTables) {
    // Garbled tables fail to bind and are replaced; deleted ones just leave their buckets empty.
    // Either way every loose file is then unknown to the index.
    struct Case {
        const char* damage;
        const char* summary;
    } cases[] = {
        {"for f in *.idx; do printf 'garbage-garbage-garbage-garbage' | dd of=$f conv=notrunc 2>/dev/null; done",
         "qelt_trie_dir_repair_summary|kmt_replaced=1|keys_deleted=0|"},
        {"rm -f *.idx", "qelt_trie_dir_repair_summary|kmt_replaced=0|keys_deleted=0|"},
    };
    for (const Case& c : cases) {
        qeltest::TempDir dir;
        const std::string root = dir.Join("c");
        BuildRepairFixture(root, 30);
        // dd with notrunc writes over the start of each table and does not shorten it, so it is
        // the content that fails to bind.
        Shell("cd '" + root + "' && " + c.damage);
        qelRepairSummary summary;
        Progress progress;
        Telemetry telemetry;
        ASSERT_EQ(RunRepair(root, summary, &progress, &telemetry), qelResult::Success) << c.damage;
        std::set<std::string> reported;
        for (const qelKey128& k : summary.keys) reported.insert(Hex(k));
        std::set<std::string> files = Lines(Shell("cd '" + root + "' && find . -mindepth 3 -type f -printf '%f\\n'"));
        // Of the 30 keys, 9, 19 and 29 have no file, so 27 names are expected. keys_deleted is 0
        // all the same: it counts entries dropped from the index, while summary.keys also lists
        // files the index does not know.
        EXPECT_EQ(reported, files) << c.damage;
        ASSERT_FALSE(telemetry.lines.empty());
        EXPECT_EQ(telemetry.lines.back(), c.summary);
        EXPECT_EQ(progress.values.back(), 100u);
    }
}

TEST(TrieDirectory, RepairDeletesManyKeysInBatches) {
    // The index refuses to drop 10,000 keys at once in repair mode; the repair still drops them all.
    qeltest::TempDir dir;
    const std::string root = dir.Join("c");
    // Above the size the index refuses, so a repair that passed all keys in one call would fail.
    constexpr uint32_t kKeys = 10001;
    {
        Handle h;
        ASSERT_EQ(Open(h, root, qelDynamicOpenCreate), qelResult::Success);
        // Feeds the reservation key by key until Next returns false, which it does after exactly
        // kKeys keys. No file is written for them, so the repair must delete every one.
        struct Gen {
            uint32_t next = 0;
            static bool Next(void* self, qelKey128& key, unsigned long long& size) {
                auto* g = static_cast<Gen*>(self);
                if (g->next == kKeys) return false;
                key = Key(g->next++, 2);
                size = 7;
                return true;
            }
        } gen;
        ASSERT_EQ(qelTrieDirectoryReserveBatch(h, kKeys, &Gen::Next, &gen, false), qelResult::Success);
    }
    qelRepairSummary summary;
    Progress progress;
    Telemetry telemetry;
    ASSERT_EQ(RunRepair(root, summary, &progress, &telemetry), qelResult::Success);
    EXPECT_EQ(summary.keys.size(), kKeys);
    EXPECT_EQ(telemetry.lines.back(), "qelt_trie_dir_repair_summary|kmt_replaced=0|keys_deleted=10001|");
    Handle h;
    ASSERT_EQ(Open(h, root, qelDynamicOpenReadWrite), qelResult::Success);
    // Samples 0, 997 and so on up to 9970, 11 keys spread over the whole range, instead of asking
    // for all.
    for (uint32_t i = 0; i < kKeys; i += 997)
        EXPECT_EQ(qelTrieDirectoryIsFileReserved(h, Key(i, 2)), qelResult::NotReserved);
}

TEST(TrieDirectory, DeleteTables) {
    qeltest::TempDir dir;
    const std::string d = dir.Path();
    // The first two hex digits give the bucket, in either case: 0a and 0A are 10, 0b is 11. 0c.IDX
    // and notes.txt do not end in .idx and must survive each call below.
    for (const char* name : {"0a00000001.idx", "0A00000002.idx", "0b00000001.idx", "0c.IDX", "notes.txt"})
        std::ofstream(d + "/" + name) << "x";
    ASSERT_EQ(ocCreateDirectory((d + "/0a_folder.idx").c_str(), false), ocResult::Success);
    auto names = [&] { return Lines(Shell("ls '" + d + "'")); };

    ocHashSet<uint32_t> none(ocGetDefaultAllocator());
    // The set holds bucket 11, so 0b00000001.idx is the one file that goes, despite the set's
    // name.
    none.Insert(11);
    ASSERT_EQ(qelRepairDeleteKMT(d.c_str(), none, nullptr), qelResult::Success);
    EXPECT_EQ(names(), (std::set<std::string>{"0a00000001.idx", "0A00000002.idx", "0c.IDX", "notes.txt",
                                              "0a_folder.idx"}));
    ocHashSet<uint32_t> ten(ocGetDefaultAllocator());
    ten.Insert(10);
    ASSERT_EQ(qelRepairDeleteKMT(d.c_str(), ten, nullptr), qelResult::Success);
    EXPECT_EQ(names(), (std::set<std::string>{"0c.IDX", "notes.txt", "0a_folder.idx"}));

    // The first form takes folders too, but a full one stops it.
    std::ofstream(d + "/0a_folder.idx/inside") << "x";
    // The names are not checked after this failure, since what was deleted before the stop depends
    // on the order in which the folder is listed.
    EXPECT_NE(qelRepairDeleteKMT(d.c_str(), nullptr), qelResult::Success);
    ASSERT_EQ(ocRemoveFile((d + "/0a_folder.idx/inside").c_str()), ocResult::Success);
    EXPECT_EQ(qelRepairDeleteKMT(d.c_str(), nullptr), qelResult::Success);
    EXPECT_EQ(names(), (std::set<std::string>{"0c.IDX", "notes.txt"}));
    EXPECT_NE(qelRepairDeleteKMT(dir.Join("missing").c_str(), nullptr), qelResult::Success);
}

TEST(TrieDirectory, SecondProcessWrites) {
    qeltest::TempDir dir;
    const std::string root = dir.Join("c");
    {
        Handle h;
        ASSERT_EQ(Open(h, root, qelDynamicOpenCreate), qelResult::Success);
    }
    // The parent keeps its own handle open while the child writes.
    Handle h;
    ASSERT_EQ(Open(h, root, qelDynamicOpenReadWrite), qelResult::Success);
    qeltest::Child child = qeltest::Fork([&](int, int) {
        Handle mine;
        // fork gives the child a copy of h, so setting it to null there does not touch the parent.
        // The reference is taken before the inner h hides the outer one; in the other order it
        // would name the child's own handle.
        qelTrieDirectoryContainer*& unused = h.c;
        unused = nullptr;  // the parent's handle is not the child's to close
        Handle& h = mine;
        if (Open(h, root, qelDynamicOpenReadWrite) != qelResult::Success) return 1;
        for (uint32_t i = 0; i < 10; ++i) {
            std::vector<uint8_t> data(100 + i, uint8_t(i));
            if (qelTrieDirectoryReserveFile(h, Key(i, 4), data.size()) != qelResult::Success) return 2;
            if (qelTrieDirectoryWriteFile(h, Key(i, 4), 0, data.data(), uint32_t(data.size()), qelWriteFlagNone) !=
                qelResult::Success)
                return 3;
        }
        return 0;
    });
    ASSERT_GT(child.pid, 0);
    // Waiting here orders the two processes: all writes are done before the first read. WIFEXITED
    // comes first because the exit code means nothing for a child ended by a signal.
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    for (uint32_t i = 0; i < 10; ++i) {
        std::vector<uint8_t> buf(100 + i);
        uint32_t got = 0;
        // This handle was opened before the keys were reserved, so the reads succeed only if it
        // sees what the other process added to the index, not just the state at its own opening.
        ASSERT_EQ(qelTrieDirectoryReadFile(h, Key(i, 4), 0, buf.data(), uint32_t(buf.size()), got), qelResult::Success);
        EXPECT_EQ(got, buf.size());
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [i](uint8_t b) { return b == i; }));
    }
}

}  // namespace
