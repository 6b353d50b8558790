/*
 * Checks the one-shot codecs, where each call gets its complete input and output buffers, from the
 * single codecs up to whole blocks. Text supplies deterministic input, ZBlock and EBlock wrap it
 * into blocks, and the decoders have to give it back or fail with a particular result. Encrypted
 * blocks depend on the shared key id and Getter, and on decoding with the block index they were
 * made with. Where a log message is expected, the log is cleared before the call so that an older
 * entry cannot satisfy the check.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include "codec/codec.h"
#include "codec/decoding.h"
#include "codec/encryption.h"
#include "codec/salsa20.h"

#include "testlog.h"

#include <cstring>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {
// Repeats a 20-character phrase and shifts it by 0, 1 or 2 every 997 bytes, so the data compresses
// well without being strictly periodic. At i = 1000 the phrase is back at 't', but 1000 / 997 = 1
// turns it into 'u'.
Bytes Text(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>("the quick brown fox "[i % 20] + (i / 997) % 3);
    return b;
}

// A 'Z' block made by zlib itself.
Bytes ZBlock(const Bytes& data) {
    // n starts as the worst-case size and compress2 replaces it with the real one, so the final
    // resize keeps exactly the codec byte plus the stream.
    uLongf n = compressBound(data.size());
    Bytes out(n + 1);
    out[0] = 'Z';
    compress2(out.data() + 1, &n, data.data(), data.size(), 9);
    out.resize(n + 1);
    return out;
}

// The window bits a zlib stream declares in its header.
unsigned StreamWindowBits(const unsigned char* stream) {
    // The high four bits of the first byte hold the window size as a power of two, less 8. For
    // 0x78 that is 7 + 8 = 15.
    return (stream[0] >> 4) + 8;
}
}  // namespace

// Covers the exact size limits on both sides, then the codec byte. 100 bytes need 101 encoded, so
// a 100-byte target is one too small.
TEST(Uncompressed, EncodeAndDecode) {
    Bytes src = Text(100), out(101);
    size_t written = 0;
    EXPECT_EQ(veskBufferTooSmall, veskUncompressedEncode(out.data(), 100, src.data(), 100, written, true));
    EXPECT_EQ(veskSuccess, veskUncompressedEncode(out.data(), 101, src.data(), 100, written, true));
    EXPECT_EQ(101u, written);
    EXPECT_EQ('N', out[0]);
    Bytes back(100, 0);
    EXPECT_EQ(veskSuccess, veskUncompressedDecode(back.data(), 100, out.data(), 101, true));
    EXPECT_EQ(src, back);
    // With a codec byte expected, an empty input is bad data, not an empty block.
    EXPECT_EQ(veskDataError, veskUncompressedDecode(back.data(), 100, out.data(), 0, true));
    EXPECT_EQ(veskBufferTooSmall, veskUncompressedDecode(back.data(), 99, out.data(), 101, true));
    out[0] = 'X';
    testlog::Clear();
    EXPECT_EQ(veskDataError, veskUncompressedDecode(back.data(), 100, out.data(), 101, true));
    EXPECT_TRUE(testlog::Contains("invalid uncompressed codec 'X'. Expected 'N'"));
    // Without the codec byte flag the input is copied as it is, so the plain source is valid input
    // here.
    EXPECT_EQ(veskSuccess, veskUncompressedDecode(back.data(), 100, src.data(), 100, false));
}

TEST(ZLib, RoundTripBothModesAndSizes) {
    // 0 covers the empty stream, and 4095 to 4097 step across a 4096-byte boundary.
    for (size_t n : {0, 1, 4095, 4096, 4097, 100000}) {
        Bytes src = Text(n);
        size_t max = 0;
        ASSERT_EQ(veskSuccess, veskZLibGetMaxESize(9, 15, false, n, max));
        // The buffer is exactly the reported maximum, so this also proves that the bound has room
        // for the codec byte, even for empty input.
        Bytes enc(max);
        size_t written = 0;
        ASSERT_EQ(veskSuccess,
                  veskZLibEncode(enc.data(), enc.size(), src.data(), n, 9, 15, false, written, true));
        EXPECT_EQ('Z', enc[0]);
        for (bool staged : {false, true}) {
            // Sixteen extra bytes are filled with 0xCC while the decoder is told only n. The check
            // of out[n] catches a write one past the stated size.
            Bytes out(n + 16, 0xCC);
            ASSERT_EQ(veskSuccess, veskZLibDecode(out.data(), n, enc.data(), written, true, staged, nullptr))
                << n;
            EXPECT_EQ(src, Bytes(out.begin(), out.begin() + n));
            EXPECT_EQ(0xCC, out[n]);
            // For n = 0 the shortened size n - 1 would wrap to the largest size_t and claim a huge
            // buffer, so that case is left out.
            if (n > 0) {
                // Output room one byte short.
                EXPECT_NE(veskSuccess,
                          veskZLibDecode(out.data(), n - 1, enc.data(), written, true, staged, nullptr));
            }
        }
        // Without the codec byte (whole files under 'z').
        Bytes out(n);
        EXPECT_EQ(veskSuccess,
                  veskZLibDecode(out.data(), n, enc.data() + 1, written - 1, false, false, nullptr));
    }
}

TEST(ZLib, Adler32IsNotChecked) {
    Bytes src = Text(5000);
    Bytes block = ZBlock(src);
    // The last byte belongs to the Adler-32 trailer, so the compressed data stays intact and only
    // the checksum is wrong. Success here means that callers cannot count on this decoder to
    // notice a checksum mismatch.
    block[block.size() - 1] ^= 0xFF;
    Bytes out(src.size());
    EXPECT_EQ(veskSuccess,
              veskZLibDecode(out.data(), out.size(), block.data(), block.size(), true, false, nullptr));
    EXPECT_EQ(src, out);
}

TEST(ZLib, RefusesBadInput) {
    Bytes src = Text(5000);
    Bytes block = ZBlock(src);
    Bytes out(src.size());
    // A zlib header is valid when its two bytes, read big-endian, divide by 31. 0x7800 is 30720
    // and leaves 30, so it is refused as a header. 0x78BB is 30907 = 31 * 997 and passes, but bit
    // 0x20 of the second byte asks for a preset dictionary.
    struct Case {
        const char* what;
        Bytes bytes;
        veskResult result;
    } cases[] = {
        {"empty", {}, veskDataError},
        {"codec byte only", {'Z'}, veskDataError},
        {"wrong codec", Bytes{'N', 0x78, 0xDA}, veskDataError},
        {"bad zlib header", Bytes{'Z', 0x78, 0x00, 1, 2, 3}, veskUnknownFailure},
        {"preset dictionary", Bytes{'Z', 0x78, 0xBB, 0, 0, 0, 1}, veskUnknownFailure},
        {"truncated stream", Bytes(block.begin(), block.begin() + block.size() / 2), veskBufferTooSmall},
        {"garbage", Bytes{'Z', 0x78, 0xDA, 0xFF, 0xFF, 0xFF, 0xFF}, veskUnknownFailure},
    };
    for (const auto& c : cases) {
        // Exact results are fixed for the unstaged mode only. The staged call below just has to
        // fail, so its codes may differ.
        EXPECT_EQ(c.result, veskZLibDecode(out.data(), out.size(), c.bytes.data(), c.bytes.size(), true,
                                           false, nullptr))
            << c.what;
        EXPECT_NE(veskSuccess,
                  veskZLibDecode(out.data(), out.size(), c.bytes.data(), c.bytes.size(), true, true, nullptr))
            << c.what;
    }
}

TEST(ZLib, EncodeLimitsAndSizeAdaptedWindow) {
    Bytes src = Text(100);
    // One byte has space for the codec byte and nothing of the stream.
    unsigned char one[1];
    size_t written = 9;
    EXPECT_EQ(veskBufferTooSmall, veskZLibEncode(one, 1, src.data(), 100, 9, 15, false, written, true));
    Bytes tiny(8);
    EXPECT_EQ(veskBufferTooSmall,
              veskZLibEncode(tiny.data(), tiny.size(), src.data(), 100, 9, 15, false, written, true));
    // The same 8-byte buffer gave veskBufferTooSmall with 15 window bits, so the invalid value 3
    // is reported ahead of the lack of space.
    EXPECT_EQ(veskInvalidParameter,
              veskZLibEncode(tiny.data(), tiny.size(), src.data(), 100, 9, 3, false, written, true));
    // The expected bits are the smallest power of two that covers the input, but no less than 8.
    // 256 fits 2^8, 257 needs 2^9, 3000 needs 2^12 = 4096, and 16385 just passes 2^14.
    struct Case {
        size_t size;
        unsigned bits;
    } cases[] = {{100, 8}, {256, 8}, {257, 9}, {3000, 12}, {16384, 14}, {16385, 15}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.bits, veskZLibWindowBitsForSize(c.size));
        Bytes in = Text(c.size), out(c.size * 2 + 64);
        // 15 bits are requested, but the true flag lets the input size lower them. No codec byte
        // is written, so out[0] is the first zlib header byte that StreamWindowBits expects.
        ASSERT_EQ(veskSuccess,
                  veskZLibEncode(out.data(), out.size(), in.data(), in.size(), 9, 15, true, written, false));
        // zlib records windows below 9 bits as 9 in its header.
        EXPECT_EQ(c.bits < 9 ? 9 : c.bits, StreamWindowBits(out.data())) << c.size;
    }
}

// These entry points exist but answer veskNotSupported, the size queries included, so callers have
// to check the result before using n.
TEST(NotBuiltIn, AnswerNotSupported) {
    unsigned char buf[64] = {};
    size_t n;
    EXPECT_EQ(veskNotSupported, veskLZ4HCDecode(buf, 64, buf, 64, true));
    EXPECT_EQ(veskNotSupported, veskLZ4HCEncode(buf, 64, buf, 64, n, true));
    EXPECT_EQ(veskNotSupported, veskLZ4HCGetMaxESize(64, n));
    EXPECT_EQ(veskNotSupported, veskBCPackDecode(buf, 64, buf, 64, 1, nullptr, nullptr));
    EXPECT_EQ(veskNotSupported, veskBCPackEncode(buf, 64, buf, 64, 1, n));
    EXPECT_EQ(veskNotSupported, veskGDeflateDecode(buf, 64, buf, 64, nullptr));
    EXPECT_EQ(veskNotSupported, veskGDeflateEncode(buf, 64, buf, 64, 12, n));
    EXPECT_EQ(veskNotSupported, veskGDeflateGetMaxESize(12, 64, n));
}

namespace {
const veskEncryptionKeyId kId{{1, 2, 3, 4, 5, 6, 7, 8}};
// The key is filled in whatever the id is, and only the return value says whether the id is known.
// A caller that ignored it would go on with a key for the wrong id.
bool Getter(void*, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    for (int i = 0; i < 16; ++i) key.bytes[i] = static_cast<unsigned char>(i + 1);
    return id == kId;
}

// An 'E' block around inner, encrypted by the library itself.
Bytes EBlock(const Bytes& inner, const veskEncryptionKeyId& id, const veskEncryptionIV& iv, unsigned ivLength,
             unsigned index) {
    // The header has 12 fixed bytes plus the IV: codec byte at 0, key id length at 1, id at 2 to
    // 9, IV length at 10, the IV from 11, and the algorithm letter after it. An 8-byte IV gives
    // 20.
    Bytes b(12 + ivLength + inner.size());
    // Encryption happens in place, so the plain payload has to sit at its final offset before the
    // call writes the header in front of it.
    std::copy(inner.begin(), inner.end(), b.begin() + 12 + ivLength);
    EXPECT_EQ(veskSuccess, veskEncryptionInPlaceEncode(b.data(), b.size(), inner.size(), id, iv, ivLength,
                                                       index, Getter, nullptr, true));
    return b;
}
}  // namespace

TEST(Encryption, NonceAndHeaderSizes) {
    veskEncryptionIV iv{{0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0}};
    unsigned char nonce[8];
    veskEncryptionMakeNonce(iv, 0, nonce);
    // Index 0 changes nothing, so the nonce equals the IV.
    EXPECT_EQ(0, memcmp(nonce, iv.bytes, 8));
    veskEncryptionMakeNonce(iv, 0x01020304, nonce);
    // The index is XORed into the first four bytes, lowest byte first: 0x01020304 contributes 4,
    // 3, 2, 1. The last four bytes are not touched.
    const unsigned char want[8] = {0x10 ^ 4, 0x20 ^ 3, 0x30 ^ 2, 0x40 ^ 1, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(want, nonce, 8));
    EXPECT_EQ(16u, veskEncryptionGetHeaderSize(4));
    EXPECT_EQ(20u, veskEncryptionGetHeaderSize(8));
    // Lengths above 8 count as 8, so 12 gives the same 20 bytes.
    EXPECT_EQ(20u, veskEncryptionGetHeaderSize(12));

    Bytes block = EBlock(Bytes{'N', 1, 2, 3}, kId, iv, 4, 0);
    ASSERT_EQ(20u, block.size());
    EXPECT_EQ('E', block[0]);
    EXPECT_EQ(8, block[1]);
    EXPECT_EQ(4, block[10]);
    // With a 4-byte IV in bytes 11 to 14, the algorithm letter lands at 15 and the payload at 16.
    EXPECT_EQ('S', block[15]);
    unsigned size = 0;
    EXPECT_EQ(veskSuccess, veskEncryptionGetHeaderSize(block.data(), block.size(), size));
    EXPECT_EQ(16u, size);
    veskEncryptionKeyId id{};
    EXPECT_EQ(veskSuccess, veskEncryptionParseKeyId(block.data(), block.size(), id));
    EXPECT_EQ(kId, id);
    Bytes odd = block;
    odd[1] = 7;  // the header size ignores the key id length, the id parser does not
    EXPECT_EQ(veskSuccess, veskEncryptionGetHeaderSize(odd.data(), odd.size(), size));
    EXPECT_EQ(veskDataError, veskEncryptionParseKeyId(odd.data(), odd.size(), id));
    // The same 11 bytes give different codes: the id parser calls them too small, the header size
    // query calls them bad data. Callers that compare results have to keep the two apart.
    EXPECT_EQ(veskBufferTooSmall, veskEncryptionParseKeyId(block.data(), 11, id));
    EXPECT_EQ(veskDataError, veskEncryptionGetHeaderSize(block.data(), 11, size));
    odd = block;
    // 9 is one more than the longest IV a header may declare.
    odd[10] = 9;
    EXPECT_EQ(veskDataError, veskEncryptionGetHeaderSize(odd.data(), odd.size(), size));

    // An IV longer than 8 is written as 8.
    veskEncryptionIV iv8{{1, 2, 3, 4, 5, 6, 7, 8}};
    Bytes b(20 + 4);
    EXPECT_EQ(veskSuccess,
              veskEncryptionInPlaceEncode(b.data(), b.size(), 4, kId, iv8, 12, 0, Getter, nullptr, true));
    EXPECT_EQ(8, b[10]);
    // 20 header bytes and 4 of payload need 24, so 23 is one short.
    EXPECT_EQ(veskBufferTooSmall,
              veskEncryptionInPlaceEncode(b.data(), 23, 4, kId, iv8, 12, 0, Getter, nullptr, true));
    EXPECT_EQ(veskMissingEncryptionKey,
              veskEncryptionInPlaceEncode(b.data(), b.size(), 4, kId, iv8, 8, 0, nullptr, nullptr, true));
    EXPECT_EQ(veskMissingEncryptionKey,
              veskEncryptionInPlaceEncode(b.data(), b.size(), 4, veskEncryptionKeyId{}, iv8, 8, 0, Getter,
                                          nullptr, true));
}

// Fixes which error wins when several apply, using one good block and copies of it with single
// bytes changed.
TEST(Encryption, DecodeChecksInOrder) {
    veskEncryptionIV iv{{9, 9, 9, 9, 9, 9, 9, 9}};
    Bytes inner{'N', 'a', 'b', 'c', 'd'};
    Bytes block = EBlock(inner, kId, iv, 8, 7);
    {
        Bytes b = block;
        ASSERT_EQ(veskSuccess,
                  veskEncryptionInPlaceDecode(b.data(), b.size(), b.size() - 20, 7, Getter, nullptr));
        EXPECT_EQ(0, memcmp(b.data() + 20, inner.data(), inner.size()));
        // With another block index the nonce differs.
        Bytes c = block;
        ASSERT_EQ(veskSuccess,
                  veskEncryptionInPlaceDecode(c.data(), c.size(), c.size() - 20, 8, Getter, nullptr));
        EXPECT_NE(0, memcmp(c.data() + 20, inner.data(), inner.size()));
    }
    auto variant = [&](size_t at, unsigned char v) {
        Bytes b = block;
        b[at] = v;
        return b;
    };
    // Two faults in one block, an unknown id and an IV length of 9. The missing key has to be
    // reported, which shows that the key lookup comes before the IV length check.
    Bytes unknownAndBadIv = variant(2, 0xEE);
    unknownAndBadIv[10] = 9;
    // A null message means that only the result is compared, and getter false passes no key getter
    // at all.
    struct Case {
        const char* what;
        Bytes bytes;
        bool getter;
        veskResult result;
        const char* message;
    } cases[] = {
        {"short", Bytes(block.begin(), block.begin() + 11), true, veskBufferTooSmall, nullptr},
        {"no getter", block, false, veskMissingEncryptionKey, "no key getter was specified"},
        {"codec", variant(0, 'X'), true, veskDataError, "invalid encryption codec 'X'"},
        {"key id length", variant(1, 4), true, veskDataError,
         "invalid encryption key length. Expected 8, but got 4"},
        {"unknown key before IV length", unknownAndBadIv, true, veskMissingEncryptionKey,
         "encryption key id ee02030405060708 was not found"},
        {"IV length", variant(10, 9), true, veskDataError, "invalid encryption IV length"},
        {"algorithm", variant(19, 'X'), true, veskDataError, "unknown encryption algorithm specifier 'X'"},
    };
    for (const auto& c : cases) {
        testlog::Clear();
        Bytes b = c.bytes;
        // The short case has 11 bytes, and 11 - 20 would wrap to a huge size, so the payload is
        // set to 0 there.
        size_t payload = b.size() >= 20 ? b.size() - 20 : 0;
        EXPECT_EQ(c.result, veskEncryptionInPlaceDecode(b.data(), b.size(), payload, 7,
                                                        c.getter ? Getter : nullptr, nullptr))
            << c.what;
        if (c.message) {
            EXPECT_TRUE(testlog::Contains(c.message)) << c.what;
        }
    }
    Bytes b = block;
    // The block has 25 bytes, so asking for 25 - 19 = 6 is one more than the 5 bytes behind the
    // header.
    EXPECT_EQ(veskBufferTooSmall,
              veskEncryptionInPlaceDecode(b.data(), b.size(), b.size() - 19, 7, Getter, nullptr));
}

// The first byte picks the codec, and an 'E' block is decrypted and then dispatched again on its
// inner byte. Only one level of encryption is accepted, so E(E) fails although both layers decrypt
// properly.
TEST(BlockDecode, CodecsAndNesting) {
    veskEncryptionIV iv{{1}};
    Bytes plain = Text(3000);
    Bytes n{'N'};
    n.insert(n.end(), plain.begin(), plain.end());
    // The encrypted cases are built with index 3 and decoded with 3 below. E(Z) uses a 2-byte IV,
    // so its header is 14 bytes and the payload offset cannot be a fixed 20. E(nothing) is a
    // complete header with no inner codec byte behind it.
    struct Case {
        const char* what;
        Bytes block;
        veskResult result;
        const char* message;
    } cases[] = {
        {"N", n, veskSuccess, nullptr},
        {"Z", ZBlock(plain), veskSuccess, nullptr},
        {"E(N)", EBlock(n, kId, iv, 8, 3), veskSuccess, nullptr},
        {"E(Z)", EBlock(ZBlock(plain), kId, iv, 2, 3), veskSuccess, nullptr},
        {"E(E)", EBlock(EBlock(n, kId, iv, 8, 3), kId, iv, 8, 3), veskDataError,
         "invalid codec 'E' in decrypted block. Expected one of: 'N', 'Z', or '4'"},
        {"F", Bytes{'F', 1, 2}, veskNotSupported, "recursive block encoding is no longer supported"},
        {"4", Bytes{'4', 1, 2}, veskNotSupported, nullptr},
        {"X", Bytes{'X', 1, 2}, veskDataError, "unknown block codec 'X'"},
        {"empty", Bytes{}, veskDataError, nullptr},
        {"E(nothing)", EBlock(Bytes{}, kId, iv, 8, 3), veskDataError, "invalid codec"},
    };
    for (const auto& c : cases) {
        testlog::Clear();
        Bytes block = c.block;
        Bytes out(plain.size());
        veskKey hash{};
        EXPECT_EQ(c.result, veskBlockDecode(out.data(), out.size(), block.data(), block.size(), 3, hash, 16,
                                            false, Getter, nullptr, false, nullptr, nullptr))
            << c.what;
        // The output is compared only on success, so a failed decode may leave anything in out.
        if (c.result == veskSuccess) {
            EXPECT_EQ(plain, out) << c.what;
        }
        if (c.message) {
            EXPECT_TRUE(testlog::Contains(c.message)) << c.what;
        }
    }
}

TEST(BlockDecrypt, HeaderLongerThanTheBlockIsRefused) {
    // Twelve bytes that declare an 8-byte IV: the header would end past the block.
    Bytes block{'E', 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 'S'};
    Bytes out(64);
    veskKey hash{}, newHash;
    size_t size = 0;
    EXPECT_EQ(veskDataError, veskBlockDecrypt(out.data(), out.size(), block.data(), block.size(), 0, hash, 16,
                                              Getter, nullptr, false, newHash, size));
    // The full decode has to refuse the block with the same result as the decrypt-only call.
    EXPECT_EQ(veskDataError, veskBlockDecode(out.data(), out.size(), block.data(), block.size(), 0, hash, 16,
                                             false, Getter, nullptr, false, nullptr, nullptr));
}
