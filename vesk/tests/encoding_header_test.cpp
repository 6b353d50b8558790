/*
 * Builds encoding headers as byte vectors with the library's writer and parses them back whole,
 * cut short or altered, to pin down result codes, sizes and log messages. Write and Parse are the
 * two ends of that path; a header that Parse returns belongs to the test, which hands it to
 * veskEncodingHeaderDestroy. The span tests share the two-block Example, so their numbers derive
 * from one layout: a 60-byte header, then encoded blocks at 60 to 120 and 120 to 190, which hold
 * decoded bytes 0 to 100 and 100 to 200. The log is shared state, so tests that inspect it clear
 * it before parsing.
 */
#include <gtest/gtest.h>
#include <vesk/encoding_header.h>
#include "codec/frame.h"

#include "support/fixtures.h"
#include "testlog.h"

#include <vector>

using fixtures::Bytes;

namespace {
// The size depends on the block count and on whether content hashes are given: 12 bytes plus 24
// per block, plus 16 more per block with hashes. Two blocks give 60 or 92 bytes, one block 36 or
// 52.
Bytes Write(const std::vector<veskEncodingHeader::BlockEntry>& blocks, const veskKey* hashes = nullptr) {
    Bytes out(veskEncodingHeaderGetSize(unsigned(blocks.size()), hashes != nullptr));
    veskEncodingHeaderWrite(out.data(), blocks.data(), unsigned(blocks.size()), hashes);
    return out;
}

struct Parsed {
    veskEncodingHeader* header;
    veskResult result;
    unsigned headerSize;
};

// size is separate from b.size() so that a case can present only the front of a buffer. The result
// starts as veskUnknownFailure, so a parser that forgot to set it would not pass for a success.
Parsed Parse(const Bytes& b, size_t size, bool verify = false, veskKey key = veskInvalidKey,
             unsigned keySize = 16) {
    Parsed p{};
    p.result = veskUnknownFailure;
    p.header = veskEncodingHeaderCreate(key, static_cast<unsigned char>(keySize), b.data(), unsigned(size),
                                        verify, p.headerSize, &p.result);
    return p;
}

// The example header: blocks (decoded 100, encoded 60) and (decoded 100, encoded 70).
Bytes Example() {
    return Write({{100, 60, {1}}, {100, 70, {2}}});
}
}  // namespace

TEST(EncodingHeader, WriteAndParseRoundTrip) {
    veskKey hashes[2] = {{{9}}, {{8}}};
    for (const veskKey* ch : {static_cast<const veskKey*>(nullptr), static_cast<const veskKey*>(hashes)}) {
        Bytes b = Write({{100, 60, {1, 2, 3}}, {7, 0xFFFFFF, {4}}}, ch);
        EXPECT_EQ(ch ? 92u : 60u, b.size());
        EXPECT_EQ(0, memcmp(b.data(), "KRNE", 4));
        // The format byte tells the two layouts apart: 0x10 when content hashes follow the block
        // data, 0x0F when they do not.
        EXPECT_EQ(ch ? 0x10 : 0x0F, b[8]);
        // The e-key is the MD5 of the complete header bytes, content hashes included, so it has to
        // be computed after writing.
        Parsed p = Parse(b, b.size(), true, fixtures::Md5(b.data(), b.size()));
        ASSERT_NE(nullptr, p.header);
        EXPECT_EQ(veskSuccess, p.result);
        EXPECT_EQ(b.size(), p.headerSize);
        EXPECT_EQ(2u, p.header->blockCount);
        EXPECT_EQ(100u, p.header->blocks[0].decodedSize);
        EXPECT_EQ(60u, p.header->blocks[0].encodedSize);
        EXPECT_EQ(3, p.header->blocks[0].hash[2]);
        EXPECT_EQ(0xFFFFFFu, p.header->blocks[1].encodedSize);
        EXPECT_EQ(ch != nullptr, p.header->contentHashes != nullptr);
        if (ch) {
            EXPECT_EQ(8, p.header->contentHashes[1][0]);
        }
        EXPECT_EQ(fixtures::Md5(b.data(), b.size()), p.header->eKey);
        veskEncodingHeaderDestroy(p.header);
    }
    // This overload takes the content hash, the encoded hash and both sizes in one record. It
    // returns 40, the bytes of one block with its content hash, without the 12 bytes in front of
    // them; the buffer therefore needs 52.
    veskEncodingHeaderBlock records[1] = {{{5}, {6}, 10, 11}};
    Bytes r(52);
    EXPECT_EQ(40u, veskEncodingHeaderWrite(r.data(), records, 1, true));
    Parsed p = Parse(r, r.size());
    ASSERT_NE(nullptr, p.header);
    EXPECT_EQ(11u, p.header->blocks[0].encodedSize);
    EXPECT_EQ(6, p.header->blocks[0].hash[0]);
    EXPECT_EQ(5, p.header->contentHashes[0][0]);
    veskEncodingHeaderDestroy(p.header);
    veskEncodingHeaderDestroy(nullptr);
}

TEST(EncodingHeader, RefusesMalformedHeaders) {
    Bytes good = Write({{100, 60, {1}}});
    // Returns a copy of the valid 36-byte header with bytes overwritten from the given offset; its
    // length stays the same. The cases use offset 0 for the magic, 4 to 7 for the big-endian size,
    // 8 for the format and 9 to 11 for the block count.
    auto with = [&](size_t at, std::initializer_list<unsigned char> bytes) {
        Bytes b = good;
        size_t i = at;
        for (unsigned char c : bytes) b[i++] = c;
        return b;
    };
    // Ten blocks need 12 + 10 * 24 = 252 bytes. Given only 40 of them, the parser must still
    // report 252, so that a caller knows how much to fetch.
    Bytes ten = Write(std::vector<veskEncodingHeader::BlockEntry>(10, {1, 1, {}}));
    // Too little data is veskNotAvailable with the size needed, while bad data is veskDataError
    // with size 0. In the first overflow case the decoded sizes 0xFFFFFFFF + 1 and the encoded
    // sizes 0x80000000 * 2 both reach exactly 2^32, one more than 32 bits can hold.
    struct Case {
        const char* what;
        Bytes bytes;
        size_t size;
        veskResult result;
        unsigned headerSize;
        const char* message;
    } cases[] = {
        {"35 bytes", good, 35, veskNotAvailable, 36, nullptr},
        {"empty", good, 0, veskNotAvailable, 36, nullptr},
        {"magic", with(0, {'K', 'R', 'N', 'F'}), 36, veskDataError, 0, "invalid KRNE header bytes"},
        {"frame header", with(4, {0, 0, 0, 0}), 36, veskDataError, 0, nullptr},
        {"format 0x11", with(8, {0x11}), 36, veskDataError, 0, "Invalid encoding header format: 11"},
        {"format 0x10 with 24-byte size", with(8, {0x10}), 36, veskDataError, 0, "Expected 52, but got 36"},
        // Count 0 stands only in the 12-byte header of an empty file.
        {"no blocks", with(4, {0, 0, 0, 36, 0x0F, 0, 0, 0}), 36, veskDataError, 0, nullptr},
        {"count beyond the size", with(9, {0xFF, 0xFF, 0xFF}), 36, veskDataError, 0, "invalid header size"},
        {"huge size field", with(4, {0xFF, 0xFF, 0xFF, 0xF0}), 36, veskDataError, 0, "invalid header size"},
        {"short data", ten, 40, veskNotAvailable, 252, nullptr},
        {"sizes overflow", Write({{0xFFFFFFFF, 0x80000000, {}}, {1, 0x80000000, {}}}), 60, veskDataError, 0,
         "exceed 4 GiB"},
        {"encoded sizes overflow", Write({{1, 0xFFFFFFF0, {}}, {1, 0xFFFFFFF0, {}}}), 60, veskDataError, 0,
         "exceed 4 GiB"},
        {"a block without encoded bytes", Write({{1, 1, {}}, {0x80000000, 0, {}}}), 60, veskDataError, 0,
         "block 1 has no encoded bytes"},
    };
    for (const auto& c : cases) {
        testlog::Clear();
        Parsed p = Parse(c.bytes, c.size);
        EXPECT_EQ(nullptr, p.header) << c.what;
        EXPECT_EQ(c.result, p.result) << c.what;
        EXPECT_EQ(c.headerSize, p.headerSize) << c.what;
        // A data error without an expected message must leave the log empty: a wrong frame header
        // or a zero block count is refused silently. For veskNotAvailable the log is not checked.
        if (c.message) {
            EXPECT_TRUE(testlog::Contains(c.message)) << c.what;
        } else if (c.result == veskDataError) {
            EXPECT_TRUE(testlog::Lines().empty()) << c.what;
        }
        veskEncodingHeaderDestroy(p.header);
    }
}

TEST(EncodingHeader, VerificationAgainstKeyPrefixes) {
    Bytes b = Example();
    veskKey key = fixtures::Md5(b.data(), b.size());
    veskKey prefix = key;
    // Bytes 9 to 15 are inverted, so the key agrees with the real one in its first 9 bytes only:
    // key size 9 passes and 10 fails. Key size 0 compares nothing and passes even with the invalid
    // key.
    for (int i = 9; i < 16; ++i) prefix.bytes[i] ^= 0xFF;
    struct Case {
        veskKey key;
        unsigned keySize;
        bool verify;
        bool ok;
    } cases[] = {
        {key, 16, true, true},     {prefix, 9, true, true},         {prefix, 10, true, false},
        {prefix, 16, false, true}, {veskInvalidKey, 0, true, true}, {veskInvalidKey, 16, true, false},
    };
    for (const auto& c : cases) {
        testlog::Clear();
        Parsed p = Parse(b, b.size(), c.verify, c.key, c.keySize);
        EXPECT_EQ(c.ok, p.header != nullptr) << c.keySize;
        if (p.header) {
            // The parsed header carries the full computed MD5, not the key passed in, even when
            // only a prefix was compared or verification was off.
            EXPECT_EQ(key, p.header->eKey);
        } else {
            EXPECT_EQ(veskDataError, p.result);
            EXPECT_TRUE(testlog::Contains("hash verification failed using e-key"));
        }
        veskEncodingHeaderDestroy(p.header);
    }
}

TEST(EncodingHeader, SpanTranslation) {
    Bytes b = Example();
    Parsed p = Parse(b, b.size());
    ASSERT_NE(nullptr, p.header);
    const veskEncodingHeader& h = *p.header;
    EXPECT_EQ(60u, h.HeaderSize());

    // A decoded span widens to whole blocks. Decoded 99 to 101 touches both blocks, giving encoded
    // {60, 130} and decoded {0, 200}; 150 + 51 ends at 201, one past the decoded data, and is
    // refused.
    struct Translate {
        veskSpan decoded;
        veskResult result;
        veskSpan encoded, blocks;
    } translations[] = {
        {{150, 10}, veskSuccess, {120, 70}, {100, 100}},
        {{0, 0}, veskSuccess, {0, 0}, {0, 0}},
        {{0, 1}, veskSuccess, {60, 60}, {0, 100}},
        {{99, 2}, veskSuccess, {60, 130}, {0, 200}},
        {{100, 100}, veskSuccess, {120, 70}, {100, 100}},
        {{150, 51}, veskInvalidParameter, {0, 0}, {0, 0}},
        {{200, 1}, veskInvalidParameter, {0, 0}, {0, 0}},
        {{0xFFFFFFFF, 0xFFFFFFFF}, veskInvalidParameter, {0, 0}, {0, 0}},
    };
    for (const auto& t : translations) {
        // Starting from 9 rather than 0 shows that an empty span really writes {0, 0} to both
        // outputs.
        veskSpan e{9, 9}, d{9, 9};
        EXPECT_EQ(t.result, veskEncodingHeaderTranslateSpan(&h, t.decoded, e, &d)) << t.decoded.offset;
        if (t.result == veskSuccess) {
            EXPECT_EQ(t.encoded, e) << t.decoded.offset;
            EXPECT_EQ(t.blocks, d) << t.decoded.offset;
        }
    }
    veskSpan e, d;
    EXPECT_EQ(veskInvalidParameter, veskEncodingHeaderTranslateSpan(nullptr, {0, 1}, e, &d));

    // first and end form a half-open range of block indexes. Encoded bytes inside the header count
    // as block 0, so {0, 10} gives blocks 0 to 1. {119, 2} takes the last byte of block 0 and the
    // first of block 1, and 190 is already past the end.
    struct Raw {
        veskSpan encoded;
        veskResult result;
        veskSpan decoded;
        unsigned first, end;
    } raws[] = {
        {{0, 10}, veskSuccess, {0, 100}, 0, 1},      {{60, 60}, veskSuccess, {0, 100}, 0, 1},
        {{119, 2}, veskSuccess, {0, 200}, 0, 2},     {{120, 70}, veskSuccess, {100, 100}, 1, 2},
        {{189, 1}, veskSuccess, {100, 100}, 1, 2},   {{190, 1}, veskInvalidParameter, {}, 0, 0},
        {{150, 41}, veskInvalidParameter, {}, 0, 0},
    };
    for (const auto& r : raws) {
        veskSpan got{};
        unsigned first = 99, end = 99;
        EXPECT_EQ(r.result, veskEncodingHeaderGetBlockSpan(h, r.encoded, first, end, got))
            << r.encoded.offset;
        if (r.result == veskSuccess) {
            EXPECT_EQ(r.decoded, got) << r.encoded.offset;
            EXPECT_EQ(r.first, first);
            EXPECT_EQ(r.end, end);
            veskSpan raw;
            EXPECT_EQ(veskSuccess, veskEncodingHeaderGetRawSpan(h, r.encoded, raw));
            EXPECT_EQ(r.decoded, raw);
        }
    }
    veskSpan align{130, 5};
    EXPECT_TRUE(veskEncodingHeaderAlignESpan(h, align));
    EXPECT_EQ((veskSpan{120, 70}), align);
    align = {100, 500};
    EXPECT_FALSE(veskEncodingHeaderAlignESpan(h, align));
    EXPECT_EQ((veskSpan{60, 60}), veskEncodingHeaderBlockIndexToESpan(h, 0));
    EXPECT_EQ((veskSpan{120, 70}), veskEncodingHeaderBlockIndexToESpan(h, 1));
    veskEncodingHeaderDestroy(p.header);
}

TEST(EncodingHeader, AlignedAndMergedSpans) {
    Bytes b = Example();
    Parsed p = Parse(b, b.size());
    ASSERT_NE(nullptr, p.header);
    const veskEncodingHeader& h = *p.header;
    // Spans are widened to whole blocks, then neighbours are joined while the result stays within
    // maxMerged. {60, 60} and {120, 70} join into 130 bytes under a limit of 1000, but stay apart
    // under 100. In the third case {100, 25} reaches into both blocks, yet block 0 is not listed
    // twice.
    struct Case {
        std::vector<veskSpan> in;
        unsigned maxMerged;
        veskResult result;
        std::vector<veskSpan> out;
    } cases[] = {
        {{{60, 10}, {130, 5}}, 1000, veskSuccess, {{60, 130}}},
        {{{60, 10}, {130, 5}}, 100, veskSuccess, {{60, 60}, {120, 70}}},
        {{{60, 10}, {70, 5}, {100, 25}}, 100, veskSuccess, {{60, 60}, {120, 70}}},
        {{{130, 5}, {60, 10}}, 1000, veskSuccess, {{120, 70}}},  // descending: the later span is lost
        {{}, 1000, veskSuccess, {}},
        {{{60, 10}, {200, 5}}, 1000, veskInvalidParameter, {{60, 60}}},
    };
    for (const auto& c : cases) {
        veskSpan out[4];
        unsigned count = 99;
        EXPECT_EQ(c.result, veskEncodingHeaderGetAlignedESpans(h, c.in.data(), unsigned(c.in.size()),
                                                               c.maxMerged, out, 4, count));
        if (c.result != veskSuccess) continue;
        EXPECT_EQ(c.out, std::vector<veskSpan>(out, out + count));
    }
    // Too small an output still counts every span needed.
    veskSpan spans[2] = {{60, 10}, {130, 5}};
    // With a limit of 100 the two blocks cannot merge, so two spans are needed and only one slot
    // is offered. The call still succeeds, so a caller must compare count with its capacity before
    // reading the output.
    veskSpan one[1];
    unsigned count = 0;
    EXPECT_EQ(veskSuccess, veskEncodingHeaderGetAlignedESpans(h, spans, 2, 100, one, 1, count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ((veskSpan{60, 60}), one[0]);
    veskEncodingHeaderDestroy(p.header);
}

TEST(FrameHeader, WriteAndDetect) {
    unsigned char b[9];
    veskFrameEncodingHeaderWrite(b);
    b[8] = 'N';
    veskResult r = veskUnknownFailure;
    EXPECT_TRUE(veskFrameEncodingHeaderExists(b, 9, &r));
    EXPECT_EQ(veskSuccess, r);
    // Seven bytes are too few to decide, which is veskNotAvailable. Eight or more with a wrong
    // byte are a definite no: the function returns false but the result is veskSuccess, so the
    // return value alone does not tell the two apart.
    EXPECT_FALSE(veskFrameEncodingHeaderExists(b, 7, &r));
    EXPECT_EQ(veskNotAvailable, r);
    b[7] = 1;
    EXPECT_FALSE(veskFrameEncodingHeaderExists(b, 9, &r));
    EXPECT_EQ(veskSuccess, r);
    EXPECT_FALSE(veskFrameEncodingHeaderExists(b, 9));
    EXPECT_EQ(nullptr, veskHardwareDecoder::Create(0));
    veskHardwareDecoder::Destroy(nullptr);
}
