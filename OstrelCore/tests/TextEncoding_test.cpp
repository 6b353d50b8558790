/*
 * Checks the UTF-8 and UTF-16 conversions, the codepoint helpers, the ellipsis shortening and the
 * string conversion policies of Ostrel::Unicode. Two tests run iconv on the same input: one
 * demands equal output for valid text, the other pins down where the results part. The remaining
 * tests compare with literal tables of status, output and counts. To16 and To8 are the shared way
 * into the bounded converters for the table tests; they hand over a capacity one unit smaller than
 * the real buffer, so a write past the end damages a guard and is reported.
 */
#include "Ostrel/TextEncoding.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace U = Ostrel::Unicode;

namespace {

using Bytes = std::string;
using Units = std::u16string;

// The C library's converter, as the reference. Returns false with the errno it reported when it
// rejects the input.
bool Iconv(const char* to, const char* from, const std::string& in, std::string& out, int& error) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // Four bytes out per byte in, plus 16, covers the conversions used here, so a full output
    // buffer cannot be mistaken for rejected input. The widest growth is UTF-8 to UTF-16, where
    // one byte becomes two.
    out.assign(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // iconv reports failure as (size_t)-1, and errno means something only then. It is read before
    // iconv_close, which could change it.
    error = r == static_cast<size_t>(-1) ? errno : 0;
    // dstLeft is the unused rest, so the text shrinks to what was converted. This happens on
    // failure too: the valid part before the bad sequence stays in out.
    out.resize(out.size() - dstLeft);
    iconv_close(cd);
    return error == 0;
}

// The units are copied out in host order, which matches the "UTF-16LE" name given to iconv on a
// little-endian machine.
std::string AsBytes(const Units& u) {
    return std::string(reinterpret_cast<const char*>(u.data()), u.size() * 2);
}
// The inverse of AsBytes; the division drops an odd last byte.
Units AsUnits(const std::string& b) {
    return Units(reinterpret_cast<const char16_t*>(b.data()), b.size() / 2);
}

// The units are cut to the reported written count, so a terminator shows up as a final u'\0' only
// if the converter counted it. In the tables that goes with status 0; with -1, -3 or 1 the units
// hold text alone.
struct Result8to16 {
    int status;
    Units units;  // with a stored terminator
    uint32_t read;
};

Result8to16 To16(const Bytes& in, uint32_t capacity, uint32_t count) {
    // One unit beyond the capacity keeps the '#' guard. It also gives the buffer an element when
    // the capacity is 0.
    std::vector<char16_t> out(capacity + 1, u'#');
    // No table row expects a read count of 99, so a count that the converter leaves unset fails
    // the comparison.
    uint32_t written = 99, read = 99;
    // c_str() guarantees a NUL after the text, which is where an unbounded conversion finds its
    // end.
    int status = U::ConvertUTF8to16(out.data(), capacity, in.c_str(), count, &written, &read);
    EXPECT_EQ(out[capacity], u'#') << "wrote past the capacity";
    return {status, Units(out.data(), written), read};
}

struct Result16to8 {
    int status;
    Bytes bytes;
    uint32_t read;
};

// The counterpart of To16 for the other direction, with the same guard and preset counts; here the
// capacity is in bytes and the source count in 16-bit units.
Result16to8 To8(const Units& in, uint32_t capacity, uint32_t count) {
    std::string out(capacity + 1, '#');
    uint32_t written = 99, read = 99;
    int status = U::ConvertUTF16to8(out.data(), capacity, in.c_str(), count, &written, &read);
    EXPECT_EQ(out[capacity], '#') << "wrote past the capacity";
    return {status, out.substr(0, written), read};
}

// Every scalar value, in every plane, as UTF-32LE.
std::string AllScalarValues() {
    std::string utf32;
    // Zero is left out because it would end the unbounded conversions at the first character.
    for (uint32_t v = 1; v <= 0x10FFFF; ++v) {
        // Surrogates are not scalar values, and iconv would reject the whole text because of them.
        if (v >= 0xD800 && v <= 0xDFFF) continue;
        // The bytes are laid out by shifting, lowest first, so the text is UTF-32LE on any host.
        // For example 0x1F600 becomes 00 F6 01 00.
        char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        utf32.append(b, 4);
    }
    return utf32;
}

// One UTF-32 text goes through iconv twice, to UTF-8 and to UTF-16. Each result then serves as the
// input of one direction and the expected output of the other.
TEST(TextEncodingIconv, EveryScalarValueConvertsLikeTheCLibrary) {
    std::string utf32 = AllScalarValues();
    std::string utf8, utf16Bytes;
    int error = 0;
    ASSERT_TRUE(Iconv("UTF-8", "UTF-32LE", utf32, utf8, error)) << error;
    ASSERT_TRUE(Iconv("UTF-16LE", "UTF-32LE", utf32, utf16Bytes, error)) << error;
    Units utf16 = AsUnits(utf16Bytes);

    // UTF-8 to UTF-16, unbounded and counted.
    {
        std::vector<char16_t> out(utf16.size() + 1);
        uint32_t written = 0, read = 0;
        // The capacity is exactly the text plus one unit, so status 0 also proves that the
        // terminator may take the last place.
        ASSERT_EQ(U::ConvertUTF8to16(out.data(), out.size(), utf8.c_str(), U::kUnbounded, &written, &read),
                  0);
        // The read count leaves the source's NUL out, while the written count below includes the
        // stored terminator.
        EXPECT_EQ(read, utf8.size());
        ASSERT_EQ(written, utf16.size() + 1);
        EXPECT_TRUE(Units(out.data(), utf16.size()) == utf16);
        // The count covers the text without its NUL, so the source runs out first: the status is
        // -1 and no terminator is written.
        EXPECT_EQ(U::ConvertUTF8to16(out.data(), out.size(), utf8.data(), utf8.size(), &written, &read), -1);
        EXPECT_EQ(written, utf16.size());
        EXPECT_EQ(U::ConvertUTF8to16Len(utf8.c_str(), U::kUnbounded, &read), int(utf16.size() + 1));
        EXPECT_EQ(read, utf8.size());
    }
    // UTF-16 to UTF-8.
    {
        std::string out(utf8.size() + 1, '\0');
        uint32_t written = 0, read = 0;
        ASSERT_EQ(U::ConvertUTF16to8(out.data(), out.size(), utf16.c_str(), U::kUnbounded, &written, &read),
                  0);
        EXPECT_EQ(read, utf16.size());
        ASSERT_EQ(written, utf8.size() + 1);
        EXPECT_TRUE(out.substr(0, utf8.size()) == utf8);
        EXPECT_EQ(U::ConvertUTF16to8Len(utf16.c_str(), U::kUnbounded, &read), utf8.size() + 1);
        // This length function counts the terminator as read, unlike ConvertUTF8to16Len above,
        // which reports the bare text size. A change that aligns the two would break one of these
        // checks.
        EXPECT_EQ(read, utf16.size() + 1);
    }
    // The single-character forms agree too.
    {
        size_t characters = 0;
        EXPECT_TRUE(U::CountUTF8Chars(utf8.c_str(), utf8.size(), &characters));
        // Each character took four bytes of UTF-32, so the quotient is the number of characters.
        EXPECT_EQ(characters, utf32.size() / 4);
        const char* p = utf8.c_str();
        const auto* values = reinterpret_cast<const uint8_t*>(utf32.data());
        for (size_t i = 0; i < characters; ++i) {
            // The fourth byte is skipped because it is zero for values up to 0x10FFFF.
            uint32_t expected = values[4 * i] | values[4 * i + 1] << 8 | values[4 * i + 2] << 16;
            const char* before = p;
            ASSERT_EQ(U::GetCodepointFromUTF8(&p), expected) << i;
            // The bytes from before to p are what the decoder consumed. Encoding the value again
            // must give exactly those, which checks the advance and the encoder together.
            ASSERT_EQ(std::string(before, p), std::string(U::GetUTF8FromCodepoint(expected))) << i;
        }
        // After the last character the pointer must rest on the NUL, so no bytes are left over.
        EXPECT_EQ(*p, '\0');
    }
}

// Input that the C library rejects: it stops with EILSEQ (or EINVAL for a cut sequence) where these
// converters pass the bytes through by their fixed rules.
TEST(TextEncodingIconv, MalformedInputDiffersFromTheCLibraryAsListed) {
    struct Case {
        const char* what;
        Bytes utf8;
        // Values are worked out from the bits even where the form is not allowed: C1 A1 gives 1 *
        // 64 + 0x21 = 0x61. In "lead then ASCII" the expected 0x81 is 3 * 64 + 0x41 - 0x80;
        // masking the second byte to six bits would give 0xC1. F4 90 80 80 stands for 0x110000,
        // one past the limit, and the whole sequence becomes a single U+FFFD rather than one for
        // each byte.
        Units ours;  // without the terminator
        int iconvError;
    } cases[] = {
        {"overlong 2-byte", "\xC1\xA1", u"\x61", EILSEQ},
        {"overlong 3-byte", "\xE0\x81\xA1", u"\x61", EILSEQ},
        {"encoded high surrogate", "\xED\xA0\x80", u"\xD800", EILSEQ},
        {"encoded low surrogate", "\xED\xBF\xBF", u"\xDFFF", EILSEQ},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD", EILSEQ},
        {"5-byte form", "\xF8\x88\x80\x80\x80", u"\xFFFD", EILSEQ},
        {"6-byte form", "\xFC\x84\x80\x80\x80\x80", u"\xFFFD", EILSEQ},
        {"stray continuation", "x\xA9y", u"x\xA9y", EILSEQ},
        {"lead then ASCII", "\xC3\x41z", u"\x81z", EILSEQ},
        {"0xFE lead", "\xFE\x80\x80\x80\x80\x80", u"\xFFFD", EILSEQ},
    };
    for (const Case& c : cases) {
        Result8to16 r = To16(c.utf8, 32, U::kUnbounded);
        EXPECT_EQ(r.status, 0) << c.what;
        // The terminator is appended as a character, because a NUL inside a plain literal would
        // end the string when it is constructed.
        EXPECT_TRUE(r.units == c.ours + u'\0') << c.what;
        std::string reference;
        int error = 0;
        EXPECT_FALSE(Iconv("UTF-16LE", "UTF-8", c.utf8, reference, error)) << c.what;
        EXPECT_EQ(error, c.iconvError) << c.what;
    }

    // A cut sequence at the end of a counted source: both stop before it.
    Result8to16 cut = To16("a\xE2\x82", 8, 3);
    EXPECT_EQ(cut.status, -3);
    EXPECT_TRUE(cut.units == u"a");
    // Only the "a" counts as read, so a caller that continues from there with more input meets the
    // cut sequence from its lead byte.
    EXPECT_EQ(cut.read, 1u);
    std::string reference;
    int error = 0;
    EXPECT_FALSE(Iconv("UTF-16LE", "UTF-8", "a\xE2\x82", reference, error));
    EXPECT_EQ(error, EINVAL);
    // The C library also delivers the part before the cut, so the two outputs agree although both
    // calls report an error.
    EXPECT_EQ(reference, AsBytes(u"a"));

    // UTF-16 lone surrogates become three-byte forms of their value; the C library rejects them.
    Result16to8 lone = To8(u"\xD800\x0041", 16, U::kUnbounded);
    EXPECT_EQ(lone.status, 0);
    EXPECT_EQ(lone.bytes, Bytes("\xED\xA0\x80\x41", 4) + '\0');
    EXPECT_FALSE(Iconv("UTF-8", "UTF-16LE", AsBytes(u"\xD800\x0041"), reference, error));
    EXPECT_EQ(error, EILSEQ);
    // A low surrogate ahead of a high one is no pair, so each is encoded alone, three bytes
    // apiece.
    Result16to8 lowFirst = To8(u"\xDC00\xD800", 16, U::kUnbounded);
    EXPECT_EQ(lowFirst.bytes, Bytes("\xED\xB0\x80\xED\xA0\x80", 6) + '\0');
}

TEST(TextEncoding, UTF8to16StatusesAndCounts) {
    struct Case {
        const char* what;
        Bytes in;
        uint32_t capacity, count;
        // 0 means that the end of the text was reached and the terminator stored, 1 that the
        // output is full, -1 that the count ran out between characters, and -3 here that it ran
        // out inside a three-byte sequence. A surrogate pair that lacks room also gives 1, not 2,
        // and neither half is written.
        int status;
        Units units;
        // A plain NUL is not counted as read: "a\0b" gives 1. The overlong zero C0 80 ends the
        // text as well, but its two bytes are counted, so "a" followed by it gives 3.
        uint32_t read;
    } cases[] = {
        {"two-byte", "\x41\xC3\xA9", 4, U::kUnbounded, 0, Units(u"\x41\xE9") + u'\0', 3},
        {"pair", "\xF0\x9F\x98\x80", 4, U::kUnbounded, 0, Units(u"\xD83D\xDE00") + u'\0', 4},
        {"pair without room", "\xF0\x9F\x98\x80", 1, U::kUnbounded, 1, u"", 0},
        {"full before terminator", "ab", 2, U::kUnbounded, 1, u"ab", 2},
        {"no room at all", "ab", 0, U::kUnbounded, 1, u"", 0},
        {"lone continuation", "\xA9", 4, U::kUnbounded, 0, Units(u"\xA9") + u'\0', 1},
        {"counted, cut", "\xE2\x82\xAC", 4, 2, -3, u"", 0},
        {"counted, no terminator", "abc", 8, 2, -1, u"ab", 2},
        {"counted terminator", Bytes("a\0b", 3), 8, 3, 0, Units(u"a") + u'\0', 1},
        {"count zero", "abc", 8, 0, -1, u"", 0},
        {"overlong zero ends", "a\xC0\x80z", 8, U::kUnbounded, 0, Units(u"a") + u'\0', 3},
        {"counted, any sign bit", "ab", 8, 0x80000000u, 0, Units(u"ab") + u'\0', 2},
    };
    for (const Case& c : cases) {
        Result8to16 r = To16(c.in, c.capacity, c.count);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(r.units == c.units) << c.what;
        EXPECT_EQ(r.read, c.read) << c.what;
    }
    uint32_t read = 0;
    // Two surrogates and the terminator make 3.
    EXPECT_EQ(U::ConvertUTF8to16Len("\xF0\x9F\x98\x80", U::kUnbounded, &read), 3);
    EXPECT_EQ(read, 4u);
    // The five-byte form counts as one U+FFFD, followed by one unit for U+00E9 and the terminator.
    EXPECT_EQ(U::ConvertUTF8to16Len("\xF8\x88\x80\x80\x80\xC3\xA9", U::kUnbounded, nullptr), 3);
    EXPECT_EQ(U::ConvertUTF8to16Len("\xE2\x82\xAC", 2, &read), -3);
    EXPECT_EQ(U::ConvertUTF8to16Len("abc", 2, nullptr), -1);
    EXPECT_EQ(U::ConvertUTF8to16Len(nullptr, 5, nullptr), -1);
    EXPECT_EQ(U::ConvertUTF8to16Len("abc", 0, nullptr), -1);
    // With capacity 0 a null destination is accepted, as are null count pointers; the answer is
    // the same "full" status as for a real buffer without room.
    EXPECT_EQ(U::ConvertUTF8to16(nullptr, 0, "a", U::kUnbounded, nullptr, nullptr), 1);
}

// A text that ends (at its NUL) inside a sequence: the conversion stops there. The heap block holds
// exactly the text and its NUL, so under AddressSanitizer any read past it fails the test.
TEST(TextEncoding, UnboundedSourceStopsAtTheTerminatorInsideASequence) {
    // The explicit lengths include the literal's own NUL, so t.size() below is the full block size
    // and its last byte is the terminator.
    const Bytes texts[] = {Bytes("a\xE2\x82", 4), Bytes("\xF0\x9F", 3), Bytes("\xFC\x80\x80", 4),
                           Bytes("\xC3", 2)};
    for (const Bytes& t : texts) {
        char* exact = static_cast<char*>(malloc(t.size()));
        memcpy(exact, t.data(), t.size());
        ASSERT_EQ(exact[t.size() - 1], '\0');
        char16_t out[8];
        uint32_t written = 99, read = 99;
        int status = U::ConvertUTF8to16(out, 8, exact, U::kUnbounded, &written, &read);
        // The test asks only for a value below -1, which sets a cut sequence apart from a count
        // that ran out.
        EXPECT_LT(status, -1);
        EXPECT_EQ(written, t[0] == 'a' ? 1u : 0u);
        // The one character that can be converted is "a", one byte and one unit, so both counts
        // are equal.
        EXPECT_EQ(read, written);
        EXPECT_LT(U::ConvertUTF8to16Len(exact, U::kUnbounded, nullptr), -1);

        const char* p = exact;
        uint32_t v = U::GetCodepointFromUTF8(&p);
        // For the text that starts with "a" a single decode returns just that letter, so only the
        // others reach the cut sequence. There the pointer must stop on the NUL and not step over
        // it.
        if (t[0] != 'a') {
            EXPECT_EQ(v, 0xFFFDu);
            EXPECT_EQ(*p, '\0');
        }
        U::StringConversion_UTF16ToUTF8::ToNative native(exact);
        EXPECT_TRUE(Units(native.c_str()) == (t[0] == 'a' ? u"a" : u""));
        free(exact);
    }
}

TEST(TextEncoding, UTF16to8StatusesAndCounts) {
    struct Case {
        const char* what;
        Units in;
        uint32_t capacity, count;
        // A positive status is the number of bytes needed by the character that did not fit: 3 for
        // U+20AC, 4 for a pair, and 1 for an ASCII letter or the terminator. This differs from the
        // other direction, which answers 1 even for a pair.
        int status;
        Bytes bytes;
        // A high surrogate as the last counted unit is neither converted nor read, since its
        // partner may come with the next block. When another unit follows and is no low surrogate,
        // it is encoded alone.
        uint32_t read;
    } cases[] = {
        {"lone high then A", u"\xD800\x0041", 8, U::kUnbounded, 0, Bytes("\xED\xA0\x80\x41\0", 5), 2},
        {"counted, high at end", u"\xD83D", 8, 1, -1, "", 0},
        {"counted, no terminator", u"ab", 8, 2, -1, "ab", 2},
        {"three bytes in two", u"\x20AC", 2, U::kUnbounded, 3, "", 0},
        {"four bytes in three", u"\xD83D\xDE00", 3, U::kUnbounded, 4, "", 0},
        {"one byte, no room", u"ab", 1, U::kUnbounded, 1, "a", 1},
        {"terminator, no room", u"ab", 2, U::kUnbounded, 1, "ab", 2},
        {"pair", u"\xD83D\xDE00", 8, U::kUnbounded, 0, Bytes("\xF0\x9F\x98\x80\0", 5), 2},
        {"count zero", u"ab", 8, 0, -1, "", 0},
    };
    for (const Case& c : cases) {
        Result16to8 r = To8(c.in, c.capacity, c.count);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.bytes, c.bytes) << c.what;
        EXPECT_EQ(r.read, c.read) << c.what;
    }
    uint32_t read = 0;
    // Three bytes and the terminator; the read count of 2 includes the source's terminator too.
    EXPECT_EQ(U::ConvertUTF16to8Len(u"\x20AC", U::kUnbounded, &read), 4u);
    EXPECT_EQ(read, 2u);
    // The result is unsigned, so failure appears as the largest value. A caller must compare with
    // it before using the length as a size.
    EXPECT_EQ(U::ConvertUTF16to8Len(u"\xD83D", 1, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(U::ConvertUTF16to8Len(u"ab", 2, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(U::ConvertUTF16to8Len(nullptr, 2, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(U::ConvertUTF16to8Len(u"ab", 0, nullptr), 0xFFFFFFFFu);
}

TEST(TextEncoding, CharacterWidthsAndValidation) {
    struct Width {
        // The width comes from the lead byte alone: 0xC0 gives 2 although it can start only
        // overlong forms, and 0xF7 gives 4 although its values lie above U+10FFFF. NUL,
        // continuation bytes and 0xF8 upward give 0.
        uint8_t byte;
        int width;
    } widths[] = {{0x00, 0}, {0x41, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 2}, {0xDF, 2},
                  {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 0}, {0xFF, 0}};
    for (const Width& w : widths) {
        char b[2] = {static_cast<char>(w.byte), 0};
        EXPECT_EQ(U::GetUTF8CharWidth(b), w.width) << int(w.byte);
    }

    struct Count {
        Bytes text;
        // The limit is in bytes. For "a", C3 A9, "z" a limit of 3 ends after the second character,
        // while 2 cuts it in half and makes the text invalid.
        size_t limit;
        bool valid;
        // On invalid text this is the number of whole characters before the bad place.
        size_t count;
    } counts[] = {
        {"\xC3", 1, false, 0},
        {"a\xC3\xA9z", 100, true, 3},
        {"a\xC3\xA9z", 3, true, 2},
        {"a\xC3\xA9z", 2, false, 1},
        {"ab\x80", 100, false, 2},
        {"\xC0\x80", 100, true, 1},
        {"\xF4\x90\x80\x80", 9, true, 1},
        {"\xF8\x88\x80\x80\x80", 9, false, 0},
        {"", 5, true, 0},
        {"abc", 0, true, 0},
    };
    for (const Count& c : counts) {
        size_t n = 99;
        EXPECT_EQ(U::CountUTF8Chars(c.text.c_str(), c.limit, &n), c.valid) << c.text;
        EXPECT_EQ(n, c.count) << c.text;
    }
    EXPECT_TRUE(U::CountUTF8Chars(nullptr, 5, nullptr));
}

TEST(TextEncoding, CodepointDecodingAndEncoding) {
    struct Decode {
        Bytes text;
        uint32_t value;
        // A broken sequence still moves the pointer, so a loop over bad text makes progress. At
        // the NUL the advance is 0, so such a loop must stop on the value 0. C3 41 gives U+FFFD
        // here, unlike the 0x81 that ConvertUTF8to16 produces from it.
        size_t advance;
    } decodes[] = {
        {"A", 0x41, 1},
        {"\xA9", 0xA9, 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xC3\x41", 0xFFFD, 2},
        {"\xE2\x82", 0xFFFD, 2},
        {"", 0, 0},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", 0x7FFFFFFF, 6},
    };
    for (const Decode& d : decodes) {
        const char* p = d.text.c_str();
        EXPECT_EQ(U::GetCodepointFromUTF8(&p), d.value) << d.text;
        EXPECT_EQ(size_t(p - d.text.c_str()), d.advance) << d.text;
    }

    struct Encode {
        // The encoder follows the old scheme of up to six bytes, which ends at 0x7FFFFFFF. Larger
        // values become EF BF BD, the encoding of U+FFFD.
        uint32_t value;
        Bytes bytes;
    } encodes[] = {
        {0x41, "A"},
        {0x7FF, "\xDF\xBF"},
        {0xD800, "\xED\xA0\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
        {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
        {0x80000000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const Encode& e : encodes) EXPECT_EQ(Bytes(U::GetUTF8FromCodepoint(e.value)), e.bytes) << e.value;
    EXPECT_EQ(Bytes(U::GetUTF8FromCodepoint(0)), "");
}

TEST(TextEncoding, EllipsisPath) {
    struct Case {
        Bytes source;
        // The size is in bytes and includes the terminator; the limit is in characters and
        // includes the three dots. A limit below 3 or a size below the limit is refused. Limit 8
        // leaves 5 characters around the dots, 2 in front and 3 behind, so the tail gets the odd
        // one; limit 4 leaves just one, at the end.
        size_t size, limit;
        const char* result;  // null: refused
    } cases[] = {
        {"abcdefghij", 32, 7, "ab...ij"},
        {"abcdefghij", 32, 4, "...j"},
        {"abcdefghij", 32, 3, "..."},
        {"abcdefghij", 32, 8, "ab...hij"},
        {"abcdefghij", 32, 10, "abcdefghij"},
        {"abcdefghij", 32, 2, nullptr},
        {"abcdefghij", 6, 7, nullptr},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 32, 5, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 32, 4, "...\xC3\xA9"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 32, 7,
         "\xC3\xA9\xC3\xA9...\xC3\xA9\xC3\xA9"},
        // Multi-byte characters that do not fit the size are left out whole.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 8, 7, "\xC3\xA9\xC3\xA9..."},
        {"short", 8, 7, "short"},
    };
    for (const Case& c : cases) {
        // The buffer is larger than the largest size in the table, so the byte at out[c.size]
        // exists and can act as the guard.
        char out[40];
        memset(out, '#', sizeof out);
        char* r = U::MakeUTF8EllipsisPath(c.source.c_str(), out, c.size, c.limit);
        if (!c.result) {
            EXPECT_EQ(r, nullptr) << c.source << " " << c.limit;
            continue;
        }
        ASSERT_EQ(r, out) << c.source << " " << c.limit;
        EXPECT_STREQ(out, c.result) << c.source << " " << c.limit;
        EXPECT_EQ(out[c.size], '#');
    }
    char out[8];
    EXPECT_EQ(U::MakeUTF8EllipsisPath(nullptr, out, 8, 4), nullptr);
    EXPECT_EQ(U::MakeUTF8EllipsisPath("abc", nullptr, 8, 4), nullptr);
}

TEST(TextEncoding, ConversionPolicies) {
    using P = U::StringConversion_Passthrough;
    using W = U::StringConversion_UTF16ToUTF8;
    std::string longText(1000, 'x');
    for (const std::string& text : {std::string("short \xC3\xA9"), longText, std::string(300, 'y')}) {
        P::ToNative p(text.c_str());
        EXPECT_EQ(std::string(p.c_str()), text);
        EXPECT_EQ(p.length(), text.size() + 1);
        W::ToNative w(text.c_str());
        // length() follows the source bytes, not the converted units: "short \xC3\xA9" has 8 bytes
        // and gives 9, although its UTF-16 form takes 7 units and a terminator.
        EXPECT_EQ(w.length(), text.size() + 1);
        char back[1100];
        W::ConvertToApplication(back, sizeof back, w.c_str());
        EXPECT_EQ(std::string(back), text);
        EXPECT_EQ(W::Length(w.c_str()), text[0] == 's' ? 7u : text.size());
    }
    // A null source acts as an empty text, so c_str() can be used without a check and length()
    // counts just the terminator.
    P::ToNative nullP(nullptr);
    EXPECT_STREQ(nullP.c_str(), "");
    EXPECT_EQ(nullP.length(), 1u);
    W::ToNative nullW(nullptr);
    EXPECT_EQ(nullW.c_str()[0], 0);
    EXPECT_EQ(nullW.length(), 1u);

    char small[4];
    // The returned count leaves out the terminator: three letters and the NUL fill the four bytes.
    EXPECT_EQ(P::ConvertToApplication(small, sizeof small, "abcdef"), 3u);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(P::Length(nullptr), 0u);
    EXPECT_EQ(W::Length(nullptr), 0u);

    // A character that does not fit together with the terminator is left out whole.
    struct Case {
        Units text;
        // The size includes the terminator. "ab" with U+20AC needs 2 + 3 + 1 = 6 bytes, so at 5
        // the last character is dropped.
        size_t size;
        Bytes result;
    } cases[] = {
        {u"ab\x20AC", 5, "ab"}, {u"ab\x20AC", 6, "ab\xE2\x82\xAC"},        {u"abc", 3, "ab"},
        {u"abc", 1, ""},        {u"\xD83D\xDE00z", 5, "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        char out[16];
        memset(out, '#', sizeof out);
        W::ConvertToApplication(out, c.size, c.text.c_str());
        EXPECT_EQ(Bytes(out), c.result);
        EXPECT_EQ(out[c.size], '#');
    }
    // With size 0 not even a terminator may be written.
    char untouched = '#';
    W::ConvertToApplication(&untouched, 0, u"abc");
    EXPECT_EQ(untouched, '#');
    // small still holds "abc" from above, so the empty result proves that a null source writes the
    // terminator.
    W::ConvertToApplication(small, sizeof small, nullptr);
    EXPECT_STREQ(small, "");
}

}  // namespace
