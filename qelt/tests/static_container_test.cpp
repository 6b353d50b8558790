// Static containers: open checks and key addressing, archives from an independent python3 writer
// read by key, and archives of the C++ writer checked by the python3 reader.
#include <qelt/static_container.h>

#include <oc/md5.h>
#include <oc/tochars.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <list>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Builds a key from its last bytes: the values fill bytes 9 upward and bytes 0 to 8 stay zero.
// Bytes 9 to 15 hold the 56 bits a layout divides up, first byte highest, so at most seven values
// fit before the end of the 16-byte key.
qelKey128 KeyWithTail(std::initializer_list<uint8_t> tail) {
    qelKey128 k{};
    int i = 9;
    for (uint8_t b : tail) k.bytes[i++] = b;
    return k;
}

qelKey128 KeyFromHex(const std::string& hex) {
    qelKey128 k{};
    bool overflow = false;
    ocFromChars(hex.data(), hex.size(), k, overflow);
    return k;
}

// Stores the layout pointer as given, so the array has to stay alive for as long as the config is
// used. An empty dir leaves the directory at the config's own default.
qelStaticOpenConfig Config(const qelStaticKeyBitLayout* layouts, uint32_t count, uint8_t s,
                           const std::string& dir = "") {
    qelStaticOpenConfig c;
    c.layouts = layouts;
    c.layoutCount = count;
    c.selectorBits = s;
    // A list does not move its elements when it grows, so the c_str() pointers handed out earlier
    // stay valid. In a vector, growth could move short strings and leave older configs with
    // dangling pointers.
    static std::list<std::string> kept;  // the directories outlive the containers
    if (!dir.empty()) c.directory = kept.emplace_back(dir).c_str();
    return c;
}

// Closes the container at the end of the scope, also when a failed ASSERT returns early from the
// test. A handle that is still null is fine, because closing null succeeds. Copying a Container
// would close the same handle twice.
struct Container {
    qelStaticContainer* handle = nullptr;
    ~Container() { qelStaticClose(handle); }
};

TEST(StaticContainer, OpenChecks) {
    const qelStaticKeyBitLayout def = qelStaticOpenConfig::DefaultKeyLayout;
    // The members used here are chunk bits, archive bits, offset bits and, last, the offset
    // multiplier. Both layouts add up to 55 bits, which leaves one of the 56 for the selector: 8 +
    // 8 + 39 and 7 + 8 + 40.
    const qelStaticKeyBitLayout two[2] = {{8, 8, 39, 0, 1}, {7, 8, 40, 0, 16}};
    // Fails if the widths are ever added up in a uint8_t, since 312 - 256 = 56 would then pass as
    // a correct total.
    const qelStaticKeyBitLayout wraps = {200, 56, 56, 0, 1};  // 312, which is 56 in eight bits
    struct Case {
        const char* name;
        const qelStaticKeyBitLayout* layouts;
        uint32_t count;
        uint8_t s;
        uint32_t bufferCount, bufferSize;
        qelResult result;
        // Null for rows that open successfully; otherwise text that the log must contain after the
        // call.
        const char* message;
    } cases[] = {
        {"default", &def, 1, 0, 0, 0, qelResult::Success, nullptr},
        {"no layouts", nullptr, 1, 0, 0, 0, qelResult::InvalidParam, "Must provide at least 1 key bit layout."},
        {"count 0", &def, 0, 0, 0, 0, qelResult::InvalidParam, "Must provide at least 1 key bit layout."},
        {"two layouts, no selector", two, 2, 0, 0, 0, qelResult::InvalidParam,
         "Key layout count (2) exceeds maximum (1)"},
        {"two layouts, one selector bit", two, 2, 1, 0, 0, qelResult::Success, nullptr},
        {"default with a selector bit", &def, 1, 1, 0, 0, qelResult::InvalidParam,
         "Key layout[0] total bit count (57) isn't expected bit count (56)"},
        {"widths that wrap in eight bits", &wraps, 1, 0, 0, 0, qelResult::InvalidParam,
         "Key layout[0] total bit count (312) isn't expected bit count (56)"},
        {"one cached buffer", &def, 1, 0, 1, 4096, qelResult::InvalidParam,
         "Aligned cached buffer count of 1 isn't valid, it must be 2 or greater"},
        {"cached buffers of size 0", &def, 1, 0, 2, 0, qelResult::InvalidParam,
         "Aligned cached buffer size of 0 isn't valid"},
        {"cached buffers not a power of two", &def, 1, 0, 2, 3000, qelResult::InvalidParam,
         "Aligned cached buffer size must be a power of 2 (3000 isn't)"},
        {"page cache", &def, 1, 0, 4, 4096, qelResult::Success, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qelStaticOpenConfig config = Config(c.layouts, c.count, c.s);
        config.alignedCachedBufferCount = c.bufferCount;
        config.alignedCachedBufferSize = c.bufferSize;
        // Two rows expect the same "at least 1 key bit layout" text, so without clearing, the
        // second could pass on the message the first one logged.
        testlog::Clear();
        // Declared inside the loop so that each row starts with a null handle and its container is
        // closed before the next row opens one.
        Container box;
        EXPECT_EQ(qelStaticOpen(box.handle, qelStaticOpenRead, config), c.result);
        EXPECT_EQ(qelStaticIsOpen(box.handle), c.result == qelResult::Success);
        if (c.message) {
            EXPECT_TRUE(testlog::Contains(c.message));
        }
        // Opening into a handle that is in use must be refused, since overwriting it would lose
        // the container it points to.
        if (box.handle) {
            EXPECT_EQ(qelStaticOpen(box.handle, qelStaticOpenRead, config), qelResult::AlreadyOpened);
        }
    }
    qelStaticContainer* none = nullptr;
    EXPECT_EQ(qelStaticClose(none), qelResult::Success);
    EXPECT_FALSE(qelStaticIsOpen(nullptr));
}

// Sends each key through the container and through the free functions, which must agree on the
// result and on each address member. Rows that resolve then use the chunk number for a round trip
// through the residency calls, which need no archive on disk.
TEST(StaticContainer, KeyAddressing) {
    const qelStaticKeyBitLayout def = qelStaticOpenConfig::DefaultKeyLayout;
    const qelStaticKeyBitLayout two[2] = {{8, 8, 39, 0, 1}, {7, 8, 40, 0, 16}};
    const qelStaticKeyBitLayout zeroMultiplier = {8, 8, 40, 0, 0};
    // All 56 bits are offset, counted in units of 2^20 bytes. The largest field value would give
    // almost 2^76, so the multiplication has to be checked before it is done in 64 bits.
    const qelStaticKeyBitLayout wide = {0, 0, 56, 0, 1u << 20};  // offsets can pass 2^63
    // In the first row the tail 03 07 00 00 01 00 00 splits into chunk 3, archive 7 and offset
    // 0x10000 = 65536. When the selector bit takes the top place, the fields move down by one: 7F
    // FF 80 gives selector 0, then eight ones for the chunk and eight for the archive.
    struct Case {
        const char* name;
        const qelStaticKeyBitLayout* layouts;
        uint32_t count;
        uint8_t s;
        qelKey128 key;
        qelResult result;
        // The offset is in bytes, after the multiplier: a field of 7 with multiplier 16 gives 112.
        // The last member, archiveUid, is the 56 key bits with the offset field cleared, so files
        // in the same archive share it. Rows that fail leave the address empty and it is not
        // compared.
        qelStaticKeyAddress address;
        // The name prints the bytes of archiveUid lowest first: 0x0003070000000000 becomes
        // 0000000000070300. Null skips the comparison.
        const char* file;
    } cases[] = {
        {"default", &def, 1, 0, KeyWithTail({0x03, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00}), qelResult::Success,
         {0, 3, 7, 65536, (3ull << 48) | (7ull << 40)}, "0000000000070300.data"},
        {"bytes 0 to 8 take no part", &def, 1, 0,
         [] { auto k = KeyWithTail({0x03, 0x07, 0, 0, 1, 0, 0}); std::fill(k.bytes, k.bytes + 9, 0xAB); return k; }(),
         qelResult::Success, {0, 3, 7, 65536, (3ull << 48) | (7ull << 40)}, nullptr},
        {"multiplier 0 counts as 1", &zeroMultiplier, 1, 0, KeyWithTail({0, 0, 0, 0, 0, 0, 9}), qelResult::Success,
         {0, 0, 0, 9, 0}, "0000000000000000.data"},
        {"selector bit clear: layout 0", two, 2, 1, KeyWithTail({0x7F, 0xFF, 0x80, 0, 0, 0, 5}), qelResult::Success,
         {0, 0xFF, 0xFF, 5, (0xFFull << 47) | (0xFFull << 39)}, nullptr},
        {"selector bit set: layout 1, multiplier 16", two, 2, 1, KeyWithTail({0x81, 0x02, 0, 0, 0, 0, 7}),
         qelResult::Success, {1, 1, 2, 7 * 16, (1ull << 55) | (1ull << 48) | (2ull << 40)}, nullptr},
        {"layout index equal to the count", two, 1, 1, KeyWithTail({0x80, 0, 0, 0, 0, 0, 0}), qelResult::InvalidParam,
         {}, nullptr},
        {"offset beyond 2^63 - 1", &wide, 1, 0, KeyWithTail({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         qelResult::InvalidParam, {}, nullptr},
        {"largest offset that fits", &wide, 1, 0, KeyWithTail({0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         qelResult::Success, {0, 0, 0, ((1ull << 43) - 1) << 20, 0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Container box;
        // A container that holds only the layouts the key can name.
        qelStaticOpenConfig config = Config(c.layouts, c.count, c.s);
        // Opening must succeed even for rows whose key is refused, so a bad key is reported by the
        // address call and not by the layout checks.
        ASSERT_EQ(qelStaticOpen(box.handle, qelStaticOpenRead, config), qelResult::Success);
        qelStaticKeyAddress a{};
        ASSERT_EQ(qelStaticGetKeyAddress(box.handle, c.key, a), c.result);
        qelStaticKeyAddress b{};
        // The single-layout function knows nothing of a selector, so it fits only rows without
        // selector bits. The row with count 1 and one selector bit has to take the other branch:
        // its key names layout 1 while layout 0 is the only one.
        if (c.count == 1 && c.s == 0) {
            EXPECT_EQ(qelStaticGetKeyAddressFromLayout(*c.layouts, c.key, b), c.result);
        } else {
            EXPECT_EQ(qelStaticGetKeyAddressFromLayouts(c.layouts, c.count, c.key, b), c.result);
        }
        // A refused key has no address to compare and no chunk to mark.
        if (c.result != qelResult::Success) continue;
        for (const qelStaticKeyAddress& got : {a, b}) {
            EXPECT_EQ(got.layoutIndex, c.address.layoutIndex);
            EXPECT_EQ(got.chunk, c.address.chunk);
            EXPECT_EQ(got.archive, c.address.archive);
            EXPECT_EQ(got.offset, c.address.offset);
            EXPECT_EQ(got.archiveUid, c.address.archiveUid);
        }
        if (c.file) {
            char name[64];
            qelStaticDefaultArchiveName(name, sizeof name, nullptr, a.archiveUid);
            EXPECT_STREQ(name, c.file);
        }
        // Residency is kept per chunk, and a chunk starts out nonresident. Asking about a file
        // therefore gives NotResident until the chunk from its key is marked.
        EXPECT_EQ(qelStaticIsFileResident(box.handle, c.key), qelResult::NotResident);
        ASSERT_EQ(qelStaticMarkChunkResident(box.handle, a.chunk), qelResult::Success);
        EXPECT_EQ(qelStaticIsFileResident(box.handle, c.key), qelResult::Success);
        ASSERT_EQ(qelStaticMarkChunkNonresident(box.handle, a.chunk), qelResult::Success);
        EXPECT_FALSE(qelStaticIsChunkResident(box.handle, a.chunk));
    }
    qelStaticKeyAddress a;
    // An empty layout list is a bad parameter, while a null container counts as one that was not
    // opened, so the two calls give different results.
    EXPECT_EQ(qelStaticGetKeyAddressFromLayouts(nullptr, 0, qelKey128{}, a), qelResult::InvalidParam);
    EXPECT_EQ(qelStaticGetKeyAddress(nullptr, qelKey128{}, a), qelResult::NotOpened);
    EXPECT_EQ(qelStaticMarkChunkResident(nullptr, 0), qelResult::NotOpened);
}

// One file as the python3 writer reports it. The md5 stands in for the content, so the test needs
// no copy of the bytes that were generated.
struct Written {
    qelKey128 key;
    std::string md5;
    uint32_t size;
};

// Expects "key md5 size" on a line and skips lines that don't parse as that. The caller has to
// check the number of entries, because a skipped line is not reported here.
std::vector<Written> ParseListing(const std::string& out) {
    std::vector<Written> files;
    for (const std::string& line : qeltest::SplitLines(out)) {
        std::istringstream in(line);
        std::string hex, md5;
        uint32_t size;
        if (in >> hex >> md5 >> size) files.push_back({KeyFromHex(hex), md5, size});
    }
    return files;
}

// Context for an async read. The counter is atomic because the callback may run on another thread
// while the test thread polls it. The object must outlive the operation, so the test waits for the
// callback before it leaves the scope.
struct ReadDone {
    std::atomic<int> calls{0};
    static void Callback(void* context, void*, qelAsyncOp) { static_cast<ReadDone*>(context)->calls++; }
};

// Archives made by the python3 writer, read back by key in every way the container reads.
TEST(StaticContainer, ReadsArchivesOfAnIndependentWriter) {
    struct Layouts {
        const char* name;
        uint8_t s;
        std::vector<qelStaticKeyBitLayout> layouts;
        // Repeats the C++ layouts for the writer, without their fourth member, which is 0 here.
        // Change both together, or the keys no longer match the layouts used for reading.
        const char* json;
        // Rows of layout, chunk, archive and size. The sizes include 0, 1 and values at or just
        // past a 4096-byte page, and the largest chunk and archive numbers occur too, such as 127
        // and 255 in the layout with 7 and 8 bits.
        const char* files;
    } setups[] = {
        {"default layout",
         0,
         {{8, 8, 40, 0, 1}},
         R"("s": 0, "layouts": [[8, 8, 40, 1]])",
         R"([[0, 0, 0, 100], [0, 0, 0, 70000], [0, 0, 0, 1], [0, 3, 7, 5000], [0, 3, 7, 0], [0, 3, 7, 131072], )"
         R"([0, 255, 255, 4097]])"},
        {"two layouts, multiplier 16",
         1,
         {{8, 8, 39, 0, 1}, {7, 8, 40, 0, 16}},
         R"("s": 1, "layouts": [[8, 8, 39, 1], [7, 8, 40, 16]])",
         R"([[0, 0, 0, 33], [0, 1, 2, 65537], [1, 0, 0, 100], [1, 0, 0, 12], [1, 127, 255, 9000], [1, 3, 7, 4096], )"
         R"([0, 3, 7, 77]])"},
    };
    for (const Layouts& setup : setups) {
        SCOPED_TRACE(setup.name);
        qeltest::TempDir dir;
        const std::string planFile = dir.Join("plan.json");
        // The stream is a temporary, so the plan is flushed and closed at the end of this
        // statement, before python3 is started to read it.
        std::ofstream(planFile) << "{" << setup.json << ", \"seed\": 9, \"files\": " << setup.files << "}";
        std::string out;
        ASSERT_TRUE(qeltest::RunPython("static_archive.py", "write " + dir.Path() + " " + planFile, out));
        const std::vector<Written> files = ParseListing(out);
        // Both setups plan seven files. Without this check, an empty or partly parsed listing
        // would let the loops below pass while testing less.
        ASSERT_EQ(files.size(), 7u);
        // With 0 the cached buffers are off and the size set below doesn't matter. Four pages of
        // 4096 hold 16384 bytes, so the files of 65537 bytes and more can't fit in the cache at
        // once.
        for (uint32_t pages : {0u, 4u}) {
            for (bool osCache : {false, true}) {
                SCOPED_TRACE(testing::Message() << "pages " << pages << " os cache " << osCache);
                // The directory ends in a slash here, while the other tests pass it without one,
                // so both forms have to lead to the same files.
                qelStaticOpenConfig config =
                    Config(setup.layouts.data(), uint32_t(setup.layouts.size()), setup.s, dir.Path() + "/");
                config.alignedCachedBufferCount = pages;
                config.alignedCachedBufferSize = 4096;
                config.useOsCache = osCache;
                // The first setup spreads its files over three archives and the second over six.
                config.openArchiveCacheCapacity = 2;  // fewer than the archives: some are closed and opened again
                Container box;
                ASSERT_EQ(qelStaticOpen(box.handle, qelStaticOpenRead, config), qelResult::Success);
                for (const Written& f : files) {
                    // One spare byte keeps data() from being null for the empty file.
                    std::vector<uint8_t> buffer(f.size + 1);
                    // Starts at a value that is not expected back, so the check for 0 after the
                    // refused read shows that the call wrote it.
                    uint32_t bytes = 7;
                    qelStaticKeyAddress a;
                    ASSERT_EQ(qelStaticGetKeyAddress(box.handle, f.key, a), qelResult::Success);
                    // The empty file is left out because a read of no bytes has nothing to refuse.
                    if (f.size) {
                        EXPECT_EQ(qelStaticReadFile(box.handle, f.key, qelFileSpan{0, f.size}, buffer.data(), bytes),
                                  qelResult::NotResident);
                        EXPECT_EQ(bytes, 0u);
                    }
                    ASSERT_EQ(qelStaticMarkChunkResident(box.handle, a.chunk), qelResult::Success);
                    ASSERT_EQ(qelStaticReadFile(box.handle, f.key, qelFileSpan{0, f.size}, buffer.data(), bytes),
                              qelResult::Success);
                    EXPECT_EQ(bytes, f.size);
                    EXPECT_EQ(qeltest::Md5Hex(buffer.data(), f.size), f.md5);

                    std::vector<uint8_t> async(f.size + 1);
                    ReadDone done;
                    // Preset to nonzero so that a token of 0 afterwards must come from the call.
                    // Zero means there is no operation to wait for: the data is already in the
                    // buffer and the callback must not have run.
                    qelAsyncOp token = 1;
                    ASSERT_EQ(qelStaticReadFileAsync(box.handle, f.key, qelFileSpan{0, f.size}, async.data(), token,
                                                     &ReadDone::Callback, &done, 0),
                              qelResult::Success);
                    if (token != 0) {
                        // The callback says when the result can be collected.
                        while (done.calls.load() == 0) std::this_thread::yield();
                        EXPECT_TRUE(qelStaticAsyncOpIsComplete(box.handle, token));
                        uint32_t got = 0;
                        EXPECT_EQ(qelStaticAsyncOpGetResult(box.handle, token, got), qelResult::Success);
                        EXPECT_EQ(got, f.size);
                    } else {
                        EXPECT_EQ(done.calls.load(), 0);
                    }
                    EXPECT_EQ(qeltest::Md5Hex(async.data(), f.size), f.md5);
                    // A piece from the middle of the file, at an odd offset.
                    if (f.size > 10) {
                        uint32_t piece = 0;
                        std::vector<uint8_t> part(f.size - 7);
                        ASSERT_EQ(qelStaticReadFile(box.handle, f.key, qelFileSpan{3, f.size - 7}, part.data(), piece),
                                  qelResult::Success);
                        EXPECT_TRUE(std::equal(part.begin(), part.end(), buffer.begin() + 3));
                    }
                    // Several files share a chunk, and the next one again expects NotResident on
                    // its first read.
                    ASSERT_EQ(qelStaticMarkChunkNonresident(box.handle, a.chunk), qelResult::Success);
                }
            }
        }
    }
}

// Works in an empty directory with chunk 3 marked resident, so a read that gets as far as opening
// the archive ends in IOError. Refusals with another result show that the parameters were judged
// first.
TEST(StaticContainer, ReadRefusals) {
    qeltest::TempDir dir;
    const qelStaticKeyBitLayout def = qelStaticOpenConfig::DefaultKeyLayout;
    Container box;
    ASSERT_EQ(qelStaticOpen(box.handle, qelStaticOpenRead, Config(&def, 1, 0, dir.Path())), qelResult::Success);
    ASSERT_EQ(qelStaticMarkChunkResident(box.handle, 3), qelResult::Success);
    char buffer[16];
    uint32_t bytes = 9;
    qelAsyncOp token = 9;
    // Nothing to read: no archive is opened, so a missing one does not matter.
    EXPECT_EQ(qelStaticRead(box.handle, 3, 7, qelFileSpan{0, 0}, buffer, bytes, 0), qelResult::Success);
    EXPECT_EQ(qelStaticReadAsync(box.handle, 3, 7, qelFileSpan{0, 0}, buffer, token, nullptr, nullptr, 0, 0),
              qelResult::Success);
    EXPECT_EQ(token, 0u);
    testlog::Clear();
    EXPECT_EQ(qelStaticRead(box.handle, 3, 7, qelFileSpan{0, 4}, buffer, bytes, 0), qelResult::IOError);
    // The log must name the file that was looked for, here the default name of chunk 3 and archive
    // 7.
    EXPECT_TRUE(testlog::Contains("0000000000070300.data"));
    // Archive numbers have 8 bits in this layout, so 255 is the last one. The next lines try
    // layout 1 where only layout 0 exists, a null buffer for 4 bytes, and chunk 4, which was not
    // marked.
    EXPECT_EQ(qelStaticRead(box.handle, 3, 256, qelFileSpan{0, 4}, buffer, bytes, 0), qelResult::InvalidParam);
    EXPECT_EQ(qelStaticRead(box.handle, 3, 7, qelFileSpan{0, 4}, buffer, bytes, 1), qelResult::InvalidParam);
    EXPECT_EQ(qelStaticRead(box.handle, 3, 7, qelFileSpan{0, 4}, nullptr, bytes, 0), qelResult::InvalidParam);
    EXPECT_EQ(qelStaticRead(box.handle, 4, 7, qelFileSpan{0, 4}, buffer, bytes, 0), qelResult::NotResident);
    // Reads that would end past 2^63 - 1, directly or after moving by the file's offset.
    EXPECT_EQ(qelStaticRead(box.handle, 3, 7, qelFileSpan{(1ull << 63) - 2, 4}, buffer, bytes, 0),
              qelResult::InvalidParam);
    // Chunk 3 and archive 7 again, with the offset field at its maximum of 2^40 - 1.
    const qelKey128 far = KeyWithTail({0x03, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // The span starts at 2^64 - 11. Adding the file's offset wraps around to 2^40 - 12, which
    // looks like a harmless position, so a range check on the sum alone would miss it.
    EXPECT_EQ(qelStaticReadFile(box.handle, far, qelFileSpan{~0ull - 10, 4}, buffer, bytes), qelResult::InvalidParam);
    EXPECT_EQ(
        qelStaticReadFileAsync(box.handle, far, qelFileSpan{(1ull << 63) - 2, 4}, buffer, token, nullptr, nullptr, 0),
        qelResult::InvalidParam);

    // This container has no command buffers, so the calls report Unsupported, and submitting
    // leaves the token at 0. A null container is still reported as NotOpened.
    EXPECT_FALSE(qelStaticIsCmdBufferSupported(box.handle));
    qelStaticCmdBuffer* cmd = nullptr;
    EXPECT_EQ(qelStaticCmdBufferCreate(box.handle, cmd), qelResult::Unsupported);
    EXPECT_EQ(qelStaticCmdBufferSubmitAsync(box.handle, cmd, token), qelResult::Unsupported);
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(qelStaticCmdAddFileRead(box.handle, cmd, far, qelFileSpan{0, 1}, buffer), qelResult::Unsupported);
    EXPECT_EQ(qelStaticCmdAddFileRead(nullptr, cmd, far, qelFileSpan{0, 1}, buffer), qelResult::NotOpened);
    qelStaticCmdBufferDestroy(box.handle, cmd);

    // The mode is fixed at opening: a container opened for writing refuses reads even though the
    // chunk is resident.
    Container writing;
    ASSERT_EQ(qelStaticOpen(writing.handle, qelStaticOpenWrite, Config(&def, 1, 0, dir.Path())), qelResult::Success);
    ASSERT_EQ(qelStaticMarkChunkResident(writing.handle, 3), qelResult::Success);
    EXPECT_EQ(qelStaticRead(writing.handle, 3, 7, qelFileSpan{0, 4}, buffer, bytes, 0), qelResult::Unsupported);
    EXPECT_EQ(qelStaticCmdAddFileRead(writing.handle, cmd, far, qelFileSpan{0, 1}, buffer), qelResult::Unsupported);
    EXPECT_EQ(qelStaticRead(nullptr, 3, 7, qelFileSpan{0, 4}, buffer, bytes, 0), qelResult::NotOpened);
}

// The C++ writer's archives, checked by the python3 reader: every key finds its bytes, and the
// archive is padded to the multiplier.
TEST(StaticContainer, WrittenArchivesReadByIndependentReader) {
    qeltest::TempDir dir;
    const qelStaticKeyBitLayout two[2] = {{8, 8, 39, 0, 1}, {7, 8, 40, 0, 16}};
    Container box;
    // Under this mask a plainly created file would end up as 0600. The 0644 expected below
    // therefore shows that the writer sets the mode itself, whatever the process has configured.
    const mode_t mask = umask(077);
    ASSERT_EQ(qelStaticOpen(box.handle, qelStaticOpenWrite, Config(two, 2, 1, dir.Path())), qelResult::Success);
    qelStaticArchiveWriter* writer = nullptr;
    qelKey128 unused;
    EXPECT_EQ(qelStaticWriteFile(writer, qelKey128{}, "x", 1, unused), qelResult::NotOpened);
    ASSERT_EQ(qelStaticOpenArchiveWriter(writer, box.handle, 5, 9, true, 1), qelResult::Success);
    EXPECT_EQ(qelStaticOpenArchiveWriter(writer, box.handle, 5, 9, true, 1), qelResult::AlreadyOpened);
    umask(mask);
    // Larger than the 1024 bytes an archive path may take.
    char path[1100];
    const size_t length = qelStaticGetArchiveFilePath(writer, path, sizeof path);
    // Layout 1 puts the selector bit above the seven chunk bits, so chunk 5 shows up as 85 in the
    // name, next to 09 for the archive.
    EXPECT_EQ(std::string(path, length), dir.Path() + "/0000000000098500.data");
    EXPECT_EQ(qeltest::FileMode(path), 0644u);

    std::ostringstream listing;
    std::vector<uint8_t> data(100);
    // Since 7 is odd, no value repeats within the 100 bytes, so data read from a shifted position
    // gets a different md5.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
    qelKey128 base{};
    // A nonzero base shows which bytes the writer replaces: 0 to 8 must come back unchanged, while
    // the tail receives the new address.
    std::fill(base.bytes, base.bytes + 16, 0xC5);
    qelKey128 key;
    ASSERT_EQ(qelStaticWriteFile(writer, base, data.data(), 100, key), qelResult::Success);
    EXPECT_TRUE(std::equal(base.bytes, base.bytes + 9, key.bytes));
    EXPECT_EQ(qeltest::FileMode(path), 0644u);
    struct stat st;
    // The writer is still open here, so the data and its padding must have reached the file when
    // the write call returns. 100 bytes rounded up to a multiple of 16 are 112.
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_size, 112);  // padded to the multiplier
    listing << qeltest::Md5Hex(data.data(), 100) << " " << 100 << "\n";
    // Keys and listing lines are added in the same order, as they are joined by index for the
    // python3 reader further down.
    std::vector<qelKey128> keys{key};
    qelStaticKeyAddress a;
    ASSERT_EQ(qelStaticGetKeyAddress(box.handle, key, a), qelResult::Success);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(a.chunk, 5u);
    EXPECT_EQ(a.archive, 9u);
    EXPECT_EQ(a.layoutIndex, 1u);
    // The 13-byte file starts at 112 and ends at 125; padding takes it to 128, so the next key
    // gets offset field 8. For size 0 the data pointer may be null, and the write must still
    // succeed.
    for (uint32_t size : {13u, 0u, 16u, 5000u}) {
        std::vector<uint8_t> more(size, uint8_t(size));
        ASSERT_EQ(qelStaticWriteFile(writer, base, more.data(), size, key), qelResult::Success);
        if (keys.size() == 1) {
            EXPECT_EQ(key.bytes[15], 7);  // 112 / 16
        }
        keys.push_back(key);
        listing << qeltest::Md5Hex(more.data(), size) << " " << size << "\n";
    }
    EXPECT_TRUE(qelStaticArchiveHasFreeSpace(writer));
    ASSERT_EQ(qelStaticCloseArchiveWriter(writer), qelResult::Success);
    // Closing resets the writer to null. The same variable can then be opened again, where a live
    // writer would give AlreadyOpened.
    EXPECT_EQ(writer, nullptr);
    EXPECT_FALSE(qelStaticIsArchiveWriterOpen(writer));
    EXPECT_EQ(qelStaticGetArchiveFilePath(writer, path, sizeof path), 0u);

    // Appending to the archive of layout 0 keeps what is there.
    ASSERT_EQ(qelStaticOpenArchiveWriter(writer, box.handle, 1, 2, false, 0), qelResult::Success);
    ASSERT_EQ(qelStaticWriteFile(writer, base, data.data(), 50, key), qelResult::Success);
    keys.push_back(key);
    listing << qeltest::Md5Hex(data.data(), 50) << " 50\n";
    qelStaticCloseArchiveWriter(writer);
    ASSERT_EQ(qelStaticOpenArchiveWriter(writer, box.handle, 1, 2, false, 0), qelResult::Success);
    // Starts one byte further into the data than the first file did. If reopening overwrote the
    // archive, the first 50 bytes would change and their md5 would no longer match.
    ASSERT_EQ(qelStaticWriteFile(writer, base, data.data() + 1, 60, key), qelResult::Success);
    keys.push_back(key);
    listing << qeltest::Md5Hex(data.data() + 1, 60) << " 60\n";
    qelStaticCloseArchiveWriter(writer);

    const std::vector<std::string> lines = qeltest::SplitLines(listing.str());
    std::string input;
    for (size_t i = 0; i < keys.size(); ++i) {
        char hex[33];
        // A key prints as 32 hex digits, plus the terminator.
        ocToString(hex, sizeof hex, keys[i]);
        input += std::string(hex) + " " + lines[i] + "\n";
    }
    const std::string planFile = dir.Join("plan.json");
    std::ofstream(planFile) << R"({"s": 1, "layouts": [[8, 8, 39, 1], [7, 8, 40, 16]]})";
    std::string out;
    ASSERT_TRUE(qeltest::RunPython("static_archive.py", "check " + dir.Path() + " " + planFile, out, input)) << out;
    // Seven keys in all: one, then four from the loop, then two in the archive of layout 0.
    EXPECT_EQ(out, "ok " + std::to_string(keys.size()) + "\n");

    // Layout 1 has 7 chunk bits, so 127 is the last chunk. The line after it asks for layout index
    // 2 where there are two layouts.
    EXPECT_EQ(qelStaticOpenArchiveWriter(writer, box.handle, 128, 0, true, 1), qelResult::InvalidParam);
    EXPECT_EQ(qelStaticOpenArchiveWriter(writer, box.handle, 0, 0, true, 2), qelResult::InvalidParam);
    Container reading;
    ASSERT_EQ(qelStaticOpen(reading.handle, qelStaticOpenRead, Config(two, 2, 1, dir.Path())), qelResult::Success);
    EXPECT_EQ(qelStaticOpenArchiveWriter(writer, reading.handle, 0, 0, true, 0), qelResult::Unsupported);
    EXPECT_EQ(qelStaticOpenArchiveWriter(writer, nullptr, 0, 0, true, 0), qelResult::NotOpened);
}

TEST(StaticContainer, WriterFillsTheOffsetField) {
    qeltest::TempDir dir;
    // 24 + 30 + 2 = 56 bits, with the offset in the lowest two, so files can start at 0, 1, 2 or
    // 3.
    const qelStaticKeyBitLayout tiny = {24, 30, 2, 0, 0};  // four offsets, multiplier 0 as 1
    Container box;
    ASSERT_EQ(qelStaticOpen(box.handle, qelStaticOpenWrite, Config(&tiny, 1, 0, dir.Path())), qelResult::Success);
    qelStaticArchiveWriter* writer = nullptr;
    ASSERT_EQ(qelStaticOpenArchiveWriter(writer, box.handle, 1, 1, true, 0), qelResult::Success);
    qelKey128 key;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(qelStaticArchiveHasFreeSpace(writer));
        ASSERT_EQ(qelStaticWriteFile(writer, qelKey128{}, "a", 1, key), qelResult::Success);
        // The offset field is the low two bits of the last key byte, and one-byte files with
        // multiplier 1 move it on by one each time.
        EXPECT_EQ(key.bytes[15] & 3, i);
    }
    EXPECT_FALSE(qelStaticArchiveHasFreeSpace(writer));
    // A fifth file would start at offset 4, which needs three bits. The writer has to refuse it,
    // because a cut-off offset of 0 would make the key point to the first file.
    EXPECT_EQ(qelStaticWriteFile(writer, qelKey128{}, "a", 1, key), qelResult::ArchiveFull);
    qelStaticCloseArchiveWriter(writer);
}

// State behind the path callback, reached through the user pointer. The test changes answer
// between calls to choose what the next path request returns.
struct Names {
    std::string dir;
    size_t answer;  // 0: the default name; at or above the capacity: too long
    static size_t Path(void* user, char* buffer, size_t capacity, uint64_t chunk, uint64_t archive, uint64_t layout) {
        auto* self = static_cast<Names*>(user);
        // Values other than 1 are returned without touching the buffer, so the container must act
        // on the number before it uses the text.
        if (self->answer != 1) return self->answer;
        // snprintf returns the length without the terminator, which is the form the container
        // expects.
        return size_t(std::snprintf(buffer, capacity, "%s/c%llu-a%llu-l%llu.bin", self->dir.c_str(),
                                    (unsigned long long)chunk, (unsigned long long)archive,
                                    (unsigned long long)layout));
    }
};

TEST(StaticContainer, PathCallback) {
    qeltest::TempDir dir;
    const qelStaticKeyBitLayout def = qelStaticOpenConfig::DefaultKeyLayout;
    Names names{dir.Path(), 1};
    qelStaticOpenConfig config = Config(&def, 1, 0, dir.Path());
    config.pathFunc = &Names::Path;
    config.pathUserData = &names;
    {
        Container box;
        ASSERT_EQ(qelStaticOpen(box.handle, qelStaticOpenWrite, config), qelResult::Success);
        // The same chunk and archive are written twice: first under the callback's own name, then
        // under the default name in the configured directory. Two separate files must result.
        for (size_t answer : {size_t(1), size_t(0)}) {
            names.answer = answer;
            qelStaticArchiveWriter* writer = nullptr;
            ASSERT_EQ(qelStaticOpenArchiveWriter(writer, box.handle, 3, 7, true, 0), qelResult::Success);
            qelKey128 key;
            ASSERT_EQ(qelStaticWriteFile(writer, qelKey128{}, "hello", 5, key), qelResult::Success);
            qelStaticCloseArchiveWriter(writer);
        }
        EXPECT_TRUE(ocFileExists(dir.Join("c3-a7-l0.bin").c_str()));
        EXPECT_TRUE(ocFileExists(dir.Join("0000000000070300.data").c_str()));
        // A length of 1024 is already too long, as a buffer of 1024 has no room left for the
        // terminator.
        for (size_t answer : {size_t(1024), size_t(5000)}) {
            names.answer = answer;
            testlog::Clear();
            qelStaticArchiveWriter* writer = nullptr;
            EXPECT_EQ(qelStaticOpenArchiveWriter(writer, box.handle, 3, 7, true, 0), qelResult::InvalidParam);
            EXPECT_TRUE(
                testlog::Contains("Unsupported path length '" + std::to_string(answer) + "' requested. Max: '1024'"));
        }
    }
    Container box;
    ASSERT_EQ(qelStaticOpen(box.handle, qelStaticOpenRead, config), qelResult::Success);
    ASSERT_EQ(qelStaticMarkChunkResident(box.handle, 3), qelResult::Success);
    char buffer[8] = {};
    uint32_t bytes = 0;
    // The loop above left a length that is refused, so the callback has to be switched back to
    // real names before reading.
    names.answer = 1;
    ASSERT_EQ(qelStaticRead(box.handle, 3, 7, qelFileSpan{0, 5}, buffer, bytes, 0), qelResult::Success);
    EXPECT_EQ(std::string(buffer, bytes), "hello");
    names.answer = 2000;
    // Uses archive 8 because archive 7 has just been read and may still be open, in which case no
    // path would be needed. A path that is too long shows up as IOError when reading, but as
    // InvalidParam when opening a writer.
    EXPECT_EQ(qelStaticRead(box.handle, 3, 8, qelFileSpan{0, 5}, buffer, bytes, 0), qelResult::IOError);
}

}  // namespace
