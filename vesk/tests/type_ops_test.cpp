/*
 * Checks the text forms of result codes, keys, key ids, IVs and async ops by writing them with
 * ocToString and reading most of them back with ocFromChars. A writer returns the length of the
 * whole text even when the buffer holds less, so a caller can detect truncation. A reader returns
 * the characters it consumed, leading space included, and 0 when it fails. The tests share no
 * state.
 */
#include <gtest/gtest.h>
#include <vesk/key.h>
#include <vesk/result.h>

#include <cstring>
#include <string>

TEST(ResultText, EveryCodeHasItsTextAndReadsBack) {
    for (unsigned i = 0; i < kVeskResultCount; ++i) {
        const char* t = veskResultToString(static_cast<veskResult>(i));
        veskResult r;
        bool overflow = true;
        // Both outputs start with other values or none, so the read itself must set the code and
        // clear overflow.
        EXPECT_EQ(std::strlen(t), ocFromChars(t, std::strlen(t), r, overflow)) << t;
        EXPECT_EQ(i, unsigned(r));
        EXPECT_FALSE(overflow);
    }
    EXPECT_STREQ("bad kestrin key", veskResultToString(veskBadKestrinKey));
    EXPECT_STREQ("in page error", veskResultToString(veskInPageError));
}

TEST(ResultText, WriterTruncatesAndReportsFullLength) {
    char buf[5];
    // Five bytes hold four characters and the terminator, while the return value still counts all
    // 15.
    EXPECT_EQ(15u, ocToString(buf, sizeof buf, veskBadKestrinKey));
    EXPECT_STREQ("bad ", buf);
    char untouched = 'x';
    // With size 0 not even a terminator may be written.
    EXPECT_EQ(7u, ocToString(&untouched, 0, veskSuccess));
    EXPECT_EQ('x', untouched);
}

TEST(ResultText, ReaderIsExactAfterLeadingSpace) {
    struct Case {
        const char* text;
        size_t consumed;
        unsigned code;
    } cases[] = {
        {"  not found", 11, 6}, {"\t\nsuccess", 9, 0}, {"Not Found", 0, 0}, {"not found ", 0, 0}, {"", 0, 0},
        {"data error!", 0, 0},
    };
    for (const auto& c : cases) {
        // Starts as a nonzero code to show that a failed read resets it to 0. That is also the
        // code of "success", so only the consumed count tells the two apart.
        veskResult r = veskDataError;
        bool overflow = true;
        EXPECT_EQ(c.consumed, ocFromChars(c.text, std::strlen(c.text), r, overflow)) << c.text;
        EXPECT_EQ(c.code, unsigned(r)) << c.text;
        EXPECT_FALSE(overflow);
    }
}

TEST(KeyText, HexFormsOfEveryType) {
    veskKey k;
    for (int i = 0; i < 16; ++i) k.bytes[i] = static_cast<unsigned char>(i * 17);
    char buf[40];
    EXPECT_EQ(32u, ocToString(buf, sizeof buf, k));
    EXPECT_STREQ("00112233445566778899aabbccddeeff", buf);
    EXPECT_EQ(32u, ocToString(buf, sizeof buf, veskInvalidKey));
    EXPECT_EQ(std::string(32, '0'), buf);
    veskEncryptionKeyId id{{0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3}};
    EXPECT_EQ(16u, ocToString(buf, sizeof buf, id));
    EXPECT_STREQ("deadbeef00010203", buf);
    veskEncryptionIV iv{{1, 2, 3, 4, 5, 6, 7, 8}};
    // Six bytes leave room for five digits, so the cut may fall inside a byte: 01, 02, then half
    // of 03.
    EXPECT_EQ(16u, ocToString(buf, 6, iv));
    EXPECT_STREQ("01020", buf);
    EXPECT_EQ(20u, ocToString(buf, sizeof buf, veskAsyncOp{18446744073709551615ull}));
    EXPECT_STREQ("18446744073709551615", buf);
}

TEST(KeyText, TriePath) {
    veskKey k;
    bool overflow;
    const char* hex = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
    ASSERT_EQ(32u, ocFromChars(hex, 32, k, overflow));
    char buf[64];
    // 2 + 1 + 2 + 1 + 32 characters make 38, so 39 bytes are the smallest buffer that fits.
    EXPECT_EQ(38u, veskKeyToTriePath(buf, 39, k));
    EXPECT_STREQ("0a/1b/0a1b2c3d4e5f60718293a4b5c6d7e8f9", buf);
    std::memset(buf, 'x', sizeof buf);
    // One byte short yields an empty string, not a cut path as ocToString would give.
    EXPECT_EQ(38u, veskKeyToTriePath(buf, 38, k));
    EXPECT_STREQ("", buf);
    buf[0] = 'x';
    EXPECT_EQ(38u, veskKeyToTriePath(buf, 0, k));
    EXPECT_EQ('x', buf[0]);
}

TEST(KeyText, Readers) {
    struct Case {
        const char* text;
        size_t consumed;
    } cases[] = {
        {"00112233445566778899AABBCCDDEEFF", 32}, {"  00112233445566778899aabbccddeeffxyz", 34},
        {"00112233445566778899aabbccddeef", 0},  // 31 digits
        {"00112233445566778899aabbccddeeg0", 0},  {"", 0},
    };
    for (const auto& c : cases) {
        veskKey k;
        bool overflow = true;
        // Unlike result texts, a key may be followed by other characters: two spaces and 32 digits
        // give 34, and "xyz" stays unread.
        EXPECT_EQ(c.consumed, ocFromChars(c.text, std::strlen(c.text), k, overflow)) << c.text;
        EXPECT_FALSE(overflow);
        if (c.consumed) {
            EXPECT_EQ(0xff, k.bytes[15]);
        }
    }
    // A failed read keeps the bytes decoded before the failing pair, the rest zero.
    veskKey partial;
    bool overflow;
    EXPECT_EQ(0u, ocFromChars("0102zz", 6, partial, overflow));
    EXPECT_EQ(1, partial.bytes[0]);
    EXPECT_EQ(2, partial.bytes[1]);
    EXPECT_EQ(0, partial.bytes[2]);

    veskEncryptionKeyId id;
    EXPECT_EQ(17u, ocFromChars(" deadbeef00010203,", 18, id, overflow));
    EXPECT_EQ(0xde, id.bytes[0]);
    veskEncryptionIV iv;
    // Eight digits are only half of the 16 an IV needs.
    EXPECT_EQ(0u, ocFromChars("01020304", 8, iv, overflow));
    veskEncryptionKey ek;
    EXPECT_EQ(32u, ocFromChars("000102030405060708090a0b0c0d0e0f", 32, ek, overflow));
    EXPECT_EQ(15, ek.bytes[15]);
}
