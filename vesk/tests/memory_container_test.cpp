// The memory container's own cases: ranges that reach past a file, offsets near 2^64, empty
// files, and the asynchronous forms that complete before they return.
#include "container/memory_container.h"
#include <gtest/gtest.h>
#include <vesk/file_metadata.h>

#include <cstring>
#include <vector>

namespace {
// Exercises the memory container through its public calls, each test with a container of its own.
// Files are reserved first and written second, and the container tracks which bytes are present,
// so reads and span queries can tell missing bytes from written ones. K makes keys that differ in
// their first byte, and Spans gathers the answers of the two span queries for comparison. The last
// test leaves the container aside and checks the bitmap search against a plain loop.
veskKey K(unsigned char b) {
    veskKey k{};
    k.bytes[0] = b;
    k.bytes[15] = 1;
    return k;
}

// Runs the resident or the non-resident query and returns the spans that were stored. The full
// count goes out through count if it is given.
std::vector<veskSpan> Spans(veskMemoryContainer& c, const veskKey& k, veskSpan range, bool resident,
                            uint32_t capacity = 16, uint32_t* count = nullptr) {
    std::vector<veskSpan> out(capacity);
    const uint32_t n = resident ? c.GetResidentFileSpans(k, out.data(), capacity, range)
                                : c.GetNonResidentFileSpans(k, out.data(), capacity, range);
    if (count) *count = n;
    // The returned count can exceed the capacity, so it is limited before resizing. Otherwise the
    // vector would gain empty spans that were never reported.
    out.resize(n < capacity ? n : capacity);
    return out;
}

TEST(MemoryContainer, SpanQueriesOfTheDocumentedExample) {
    veskMemoryContainer c;
    ASSERT_EQ(veskSuccess, c.ReserveFile(K(1), 30));
    const unsigned char four[4] = {1, 2, 3, 4};
    ASSERT_EQ(veskSuccess, c.WriteFile(K(1), four, 12, 4));
    // The range covers bytes 10 to 19 and bytes 12 to 15 are written. That leaves 10 to 11 and 16
    // to 19 missing, which are the two spans expected next.
    EXPECT_EQ((std::vector<veskSpan>{{12, 4}}), Spans(c, K(1), {10, 10}, true));
    EXPECT_EQ((std::vector<veskSpan>{{10, 2}, {16, 4}}), Spans(c, K(1), {10, 10}, false));
    uint32_t n = 0;
    EXPECT_EQ((std::vector<veskSpan>{{10, 2}}), Spans(c, K(1), {10, 10}, false, 1, &n));
    EXPECT_EQ(2u, n);  // the count goes on past the capacity
    EXPECT_EQ((std::vector<veskSpan>{{5, 7}}), Spans(c, K(9), {5, 7}, false));  // absent: the whole range
    EXPECT_TRUE(Spans(c, K(9), {5, 7}, true).empty());
    EXPECT_TRUE(Spans(c, K(1), {5, 0}, false).empty());
}

// Ranges reaching past the end are cut there; the part beyond counts as missing, never as the
// contents of memory behind the bitmap.
TEST(MemoryContainer, RangesPastTheEndOfAFile) {
    veskMemoryContainer c;
    std::vector<unsigned char> data(20, 7);
    ASSERT_EQ(veskSuccess, c.ReserveAndWriteFile(K(1), data.data(), 20));
    // The bitmap's last byte has its padding bits set too: they must not read as bytes 20 to 23.
    EXPECT_EQ((std::vector<veskSpan>{{0, 20}}), Spans(c, K(1), {0, 24}, true));
    // Bytes 0 to 19 are present, so the missing part starts at 20 and runs to the end of the range
    // at 120, a length of 100.
    EXPECT_EQ((std::vector<veskSpan>{{20, 100}}), Spans(c, K(1), {0, 120}, false));
    EXPECT_EQ((std::vector<veskSpan>{{30, 10}}), Spans(c, K(1), {30, 10}, false));
    // Start plus length exceeds 32 bits here. A 32-bit sum would wrap to 0xFFFFFFEF, below the
    // start, and the range would look empty.
    EXPECT_EQ((std::vector<veskSpan>{{0xFFFFFFF0u, 0xFFFFFFFFu}}), Spans(c, K(1), {0xFFFFFFF0u, 0xFFFFFFFFu}, false));
    EXPECT_TRUE(Spans(c, K(1), {0xFFFFFFF0u, 0xFFFFFFFFu}, true).empty());
    EXPECT_TRUE(c.IsFileSpanResident(K(1), {0, 20}));
    EXPECT_FALSE(c.IsFileSpanResident(K(1), {0, 21}));
    EXPECT_FALSE(c.IsFileSpanResident(K(1), {0xFFFFFFFFu, 0xFFFFFFFFu}));
    ASSERT_EQ(veskSuccess, c.RemoveFileSpan(K(1), 15, 5));
    // The removed bytes 15 to 19 and the part beyond the end, 20 to 29, must join into one span of
    // 15.
    EXPECT_EQ((std::vector<veskSpan>{{15, 15}}), Spans(c, K(1), {10, 20}, false));

    unsigned char out[16];
    const struct {
        uint64_t offset;
        uint32_t size;
    } outside[] = {{19, 2}, {20, 1}, {0xFFFFFFFFFFFFFFFFull, 2}, {0xFFFFFFFFFFFFFFF0ull, 16}, {1ull << 32, 1}};
    for (const auto& o : outside) {
        // Byte 19 has just been removed, yet the answer for offset 19 is an invalid parameter and
        // not missing data: the range check comes first.
        EXPECT_EQ(veskInvalidParameter, c.ReadFile(K(1), out, o.offset, o.size)) << o.offset;
        EXPECT_EQ(veskInvalidParameter, c.WriteFile(K(1), out, o.offset, o.size)) << o.offset;
        EXPECT_EQ(veskInvalidParameter, c.RemoveFileSpan(K(1), o.offset, o.size)) << o.offset;
    }
    // Reading nothing exactly at the end is allowed.
    EXPECT_EQ(veskSuccess, c.ReadFile(K(1), out, 20, 0));
}

TEST(MemoryContainer, ReservationsReadsAndRemovals) {
    veskMemoryContainer c;
    unsigned char out[8];
    EXPECT_EQ(veskNotFound, c.ReadFile(K(1), out, 0, 1));
    EXPECT_EQ(veskNotFound, c.WriteFile(K(1), out, 0, 1));
    ASSERT_EQ(veskSuccess, c.ReserveFile(K(1), 8));
    // A reserved file without data answers veskNotAvailable, while an unknown key answers
    // veskNotFound.
    EXPECT_EQ(veskNotAvailable, c.ReadFile(K(1), out, 0, 8));
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(veskSuccess, c.WriteFile(K(1), bytes, 0, 7));
    EXPECT_EQ(veskNotAvailable, c.ReadFile(K(1), out, 0, 8));  // one byte never written
    EXPECT_EQ(veskSuccess, c.ReadFile(K(1), out, 0, 7));
    EXPECT_EQ(0, std::memcmp(out, bytes, 7));
    // The same size keeps what is written; another size starts anew.
    ASSERT_EQ(veskSuccess, c.ReserveFile(K(1), 8));
    EXPECT_EQ(veskSuccess, c.ReadFile(K(1), out, 0, 7));
    ASSERT_EQ(veskSuccess, c.ReserveFile(K(1), 9));
    // Byte 0 was readable before the size changed, so this shows that the new reservation dropped
    // it.
    EXPECT_EQ(veskNotAvailable, c.ReadFile(K(1), out, 0, 1));
    uint32_t size = 0;
    EXPECT_EQ(veskSuccess, c.GetFileSize(K(1), size));
    EXPECT_EQ(9u, size);
    // Filled with nonzero values, so the zeros below must have been written by the call. The OR of
    // the five fields is 0 only if each of them is.
    veskFileAddress a{1, 2, 3, 4, 5};
    EXPECT_EQ(veskSuccess, c.GetFileAddress(K(1), a));
    EXPECT_EQ(0u, a.layout | a.chunk | a.archive | a.offset | a.fifth);
    EXPECT_EQ(veskNotFound, c.GetFileAddress(K(2), a));

    // An empty file is resident, but reports no resident bytes.
    ASSERT_EQ(veskSuccess, c.ReserveFile(K(3), 0));
    EXPECT_TRUE(c.IsFileResident(K(3)));
    veskFileMetaData m{};
    const veskKey k3 = K(3);
    ASSERT_EQ(veskSuccess, c.GetFilesContainerState(&k3, 1, &m));
    EXPECT_EQ(0u, m.containerState);
    EXPECT_EQ(veskFileMetaData::kContainerStateFilled, m.flags);
    // K(1) and K(3) remain; asking for the address of K(2) did not add a file.
    EXPECT_EQ(2u, c.GetFileCount());

    const veskKey both[2] = {K(1), K(3)};
    EXPECT_EQ(veskSuccess, c.RemoveFiles(both, 2));
    // Removing a key that was never reserved counts as success.
    EXPECT_EQ(veskSuccess, c.RemoveFile(K(7)));
    EXPECT_EQ(0u, c.GetFileCount());
    EXPECT_EQ(veskNotFound, c.ReadFile(K(1), out, 0, 1));
}

// Records what a completion callback receives. The base must stay the first member, because On
// turns the pointer to it back into a Completion.
struct Completion {
    veskContainerAsyncState base{};
    int calls = 0;
    // Starts as a failure, so a success seen later can only have come from the callback.
    veskResult result = veskUnknownFailure;
    uint32_t bytes = 0;
    static void On(veskContainerAsyncState* s, veskResult r, uint32_t b) {
        auto* self = reinterpret_cast<Completion*>(s);
        ++self->calls;
        self->result = r;
        self->bytes = b;
    }
    Completion() { base.completion = &On; }
};

TEST(MemoryContainer, AsynchronousFormsCompleteBeforeReturning) {
    veskMemoryContainer c;
    const unsigned char bytes[4] = {9, 8, 7, 6};
    Completion w;
    EXPECT_EQ(veskNotFound, c.WriteFileAsync(K(1), bytes, 0, 4, &w.base));
    // A call that fails at once reports through its return value alone and does not run the
    // callback, so the same state can be used again below.
    EXPECT_EQ(0, w.calls);
    ASSERT_EQ(veskSuccess, c.ReserveFile(K(1), 4));
    EXPECT_EQ(veskSuccess, c.WriteFileAsync(K(1), bytes, 0, 4, &w.base));
    EXPECT_EQ(1, w.calls);
    EXPECT_EQ(4u, w.bytes);
    EXPECT_EQ(&c, w.base.container);
    unsigned char out[4] = {};
    Completion r;
    // Starts true, so the check below shows that the read set it to false.
    bool wouldBlock = true;
    EXPECT_EQ(veskSuccess, c.ReadFileAsync(K(1), out, 0, 4, &r.base, wouldBlock, false));
    EXPECT_FALSE(wouldBlock);
    EXPECT_EQ(1, r.calls);
    EXPECT_EQ(veskSuccess, r.result);
    EXPECT_EQ(0, std::memcmp(out, bytes, 4));
    Completion missing;
    // Bytes 2 to 5 of a 4-byte file reach past its end. The later call fails for another reason, a
    // removed byte, and neither may run the callback.
    EXPECT_EQ(veskInvalidParameter, c.ReadFileAsync(K(1), out, 2, 4, &missing.base, wouldBlock, false));
    EXPECT_EQ(0, missing.calls);
    EXPECT_EQ(veskSuccess, c.RemoveFileSpan(K(1), 0, 1));
    EXPECT_EQ(veskNotAvailable, c.ReadFileAsync(K(1), out, 0, 4, &missing.base, wouldBlock, false));
    EXPECT_EQ(0, missing.calls);
}

TEST(MemoryContainer, BitmapSearchAgreesWithABitWalk) {
    std::vector<unsigned char> bitmap(64);
    // A fixed seed gives the same bitmap on each run, so a failure can be repeated. Unsigned
    // overflow in the generator is well defined.
    uint32_t x = 12345;
    for (auto& b : bitmap) {
        x = x * 1103515245u + 12345u;
        // One bit of the state decides whether a byte is fully set, which mixes long runs of ones
        // with irregular bytes.
        b = (x >> 16) & 1 ? 0xFF : static_cast<unsigned char>(x >> 8);
    }
    auto bit = [&](uint64_t i) { return (bitmap[i / 8] & (0x80u >> (i % 8))) != 0; };
    // Steps of 3 reach all eight bit positions within a byte. The ends include from itself, an
    // empty range, for which the answer must be from.
    for (uint64_t from = 0; from < 200; from += 3)
        for (uint64_t end : {from, from + 1, from + 9, from + 64, from + 130, uint64_t(512)}) {
            if (end > 512 || end < from) continue;
            for (bool set : {true, false}) {
                // Walks bit by bit to the first one with the wanted value. If there is none the
                // result is end, and the search has to answer the same.
                uint64_t expected = from;
                while (expected < end && bit(expected) != set) ++expected;
                EXPECT_EQ(expected, veskBitmapFind(bitmap.data(), from, end, set)) << from << " " << end;
            }
        }
}
}  // namespace
