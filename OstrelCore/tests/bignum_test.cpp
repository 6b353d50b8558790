/*
 * Checks the SBig functions against expected results supplied by a Python tool and against fixed
 * edge cases. The tool writes a binary case file, ReadCases turns it into operation numbers with
 * byte-string fields, and RunCase sends each case to the matching SBig call and returns an empty
 * string on a match or a description of the mismatch. Numbers pass between the helpers as Bytes,
 * least significant byte first, and are compared in the trimmed form that Num::Binary returns. The
 * later tests pin conversions, stream framing, zero divisors, prime search and hard divisions. The
 * random test needs python3, and the prime search test needs openssl.
 */
#include "Ostrel/BigNum.h"

#include "FileTestUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

#ifdef PARLON_SANITIZE
// When true, the random test asks the tool for 30000 cases instead of 100000.
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

const std::string k_tool = PARLON_SOURCE_DIR "/tools/sva_writer/sva_bignum.py";

using Bytes = std::vector<uint8_t>;

// Owns a temporary directory for the life of the object. The destructor deletes it with its
// contents, so paths from Path are of use only while the object lives.
class Scratch {
public:
    Scratch() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/ostrel_bignum_XXXXXX";
        if (mkdtemp(dir)) m_dir = dir;
    }
    // The negation uses the return value, because GCC's unused-result warning is not silenced by a
    // cast to void alone.
    ~Scratch() { (void)!std::system(("rm -rf '" + m_dir + "'").c_str()); }
    std::string Path(const char* name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

// A number handle that is deleted with the scope.
struct Num {
    // Filled by SBigNew and released by SBigDel in the destructor; this object is the sole owner.
    Ostrel::BigData* d = nullptr;
    Num() { SBigNew(&d); }
    // Delegating to Num() makes the handle exist before the bytes are loaded into it. The bytes go
    // least significant first, so {0x00, 0x01} is 256.
    explicit Num(const Bytes& b) : Num() { SBigFromBinary(d, b.data(), static_cast<uint32_t>(b.size())); }
    explicit Num(uint32_t v) : Num() { SBigFromUnsigned(d, v); }
    ~Num() { SBigDel(d); }
    // A copy would make two objects call SBigDel on one handle.
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;
    // Lets a Num stand wherever an SBig function takes a handle. Being const protects the pointer
    // and not the number, so a const Num can still be changed through it.
    operator Ostrel::BigData*() const { return d; }
    Bytes Binary() const {
        Bytes out;
        SBigToBinaryArray(d, &out, false);
        return out;
    }
    std::string Text() const {
        std::string out;
        SBigToStrArray(d, &out, false);
        return out;
    }
};

// The caller must delete the result. A pointer is returned because a named Num can be neither
// copied nor moved out of the function.
Num* FromText(const char* text) {
    Num* n = new Num;
    SBigFromStr(*n, text);
    return n;
}

// Prints the last byte first, so the text reads as an ordinary number: {0x00, 0x01} gives "0100"
// and no bytes give "0". Raw streams printed through it in failure messages therefore appear back
// to front.
std::string Hex(const Bytes& b) {
    std::string out;
    char digits[3];
    // The test happens before the decrement, so the unsigned index stops at zero without wrapping
    // into the body.
    for (size_t i = b.size(); i-- > 0;) {
        std::snprintf(digits, sizeof digits, "%02x", b[i]);
        out += digits;
    }
    return out.empty() ? "0" : out;
}

// Reads up to four bytes as a little-endian number: {0x2C, 0x01} gives 300. Absent bytes count as
// zero and bytes after the fourth are ignored, so this suits counts, exponents and verdicts but
// not full operands.
uint32_t Small(const Bytes& b) {
    uint32_t v = 0;
    for (size_t i = 0; i < b.size() && i < 4; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
    return v;
}

// op is both the index into k_opNames and the switch value in RunCase. The fields are positional,
// with the operands first and the expected results after them.
struct Case {
    uint8_t op;
    std::vector<Bytes> fields;
};

// A record is an operation byte, a field count byte, then for each field a four-byte length and
// that many bytes. On a little-endian host 02 02 01 00 00 00 05 01 00 00 00 06 becomes operation 2
// with fields {5} and {6}, which says that incrementing 5 must give 6. A path that cannot be
// opened yields no cases.
std::vector<Case> ReadCases(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The parentheses around the first argument keep the line from being parsed as a function
    // declaration.
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Case> cases;
    size_t at = 0;
    while (at + 2 <= all.size()) {
        Case c;
        c.op = all[at];
        const uint8_t count = all[at + 1];
        at += 2;
        for (uint8_t i = 0; i < count && at + 4 <= all.size(); ++i) {
            uint32_t length;
            // Copied rather than read through a cast pointer, since field lengths can start at odd
            // offsets. The bytes are taken in host order.
            std::memcpy(&length, &all[at], 4);
            at += 4;
            c.fields.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                                  all.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

// The position is the operation number, so the order must stay in step with RunCase and with the
// numbers in the case file. The size of this table also bounds the accepted operations and sizes
// the coverage counters.
const char* const k_opNames[] = {
    "add", "sub", "inc", "dec", "mul", "square", "div", "mod", "mulmod", "pow", "powmod", "invmod",
    "gcd", "and", "or", "xor", "not", "shl", "shr", "compare", "bitlen", "tostr", "tostream",
    "isprime", "findprime", "rand", "tounsigned", "subwrap",
};

using Binary = void (*)(Ostrel::BigData*, const Ostrel::BigData*, const Ostrel::BigData*);
using Unary = void (*)(Ostrel::BigData*, const Ostrel::BigData*);

// The result into a fresh handle, and into each operand's own handle.
std::string CheckBinary(Binary f, const Bytes& a, const Bytes& b, const Bytes& want) {
    Num x(a), y(b), r;
    f(r, x, y);
    // The vectors are compared byte for byte, so want must be in the same trimmed form: no zero
    // bytes at the top, and no bytes at all for zero.
    if (r.Binary() != want) return "got " + Hex(r.Binary());
    // A call has to give back whatever it took from the handle's scratch stack before it returns,
    // or depth would stay above zero from one call to the next.
    if (r.d->stack.depth != 0) return "scratch depth left at " + std::to_string(r.d->stack.depth);
    f(x, x, y);
    if (x.Binary() != want) return "into a: got " + Hex(x.Binary());
    // x now holds the result, so the first operand is rebuilt from its bytes. y has so far been
    // passed only as an input and still holds b.
    Num x2(a);
    f(y, x2, y);
    if (y.Binary() != want) return "into b: got " + Hex(y.Binary());
    return "";
}

// Same idea as CheckBinary for one operand: a fresh target first, then the operand's own handle. x
// needs no rebuilding in between because the first call takes it as a const input.
std::string CheckUnary(Unary f, const Bytes& a, const Bytes& want) {
    Num x(a), r;
    f(r, x);
    if (r.Binary() != want) return "got " + Hex(r.Binary());
    f(x, x);
    if (x.Binary() != want) return "in place: got " + Hex(x.Binary());
    return "";
}

// Returns an empty string for a match, which the random test treats as a pass. Fields are picked
// by position, so a record must carry as many as its operation uses here.
std::string RunCase(const Case& c) {
    const std::vector<Bytes>& f = c.fields;
    switch (c.op) {
        case 0: return CheckBinary(SBigAdd, f[0], f[1], f[2]);
        case 1:
        // Operation 27 runs the same subtraction check as operation 1, but keeps its own name in
        // failures and its own count in the coverage check.
        case 27: return CheckBinary(SBigSub, f[0], f[1], f[2]);
        case 2: return CheckUnary(SBigInc, f[0], f[1]);
        case 3: return CheckUnary(SBigDec, f[0], f[1]);
        case 4: return CheckBinary(SBigMul, f[0], f[1], f[2]);
        case 5: return CheckUnary(SBigSquare, f[0], f[1]);
        case 6: return CheckBinary(SBigDiv, f[0], f[1], f[2]);
        case 7: return CheckBinary(SBigMod, f[0], f[1], f[2]);
        case 8: {
            Num a(f[0]), b(f[1]), m(f[2]), r;
            SBigMulMod(r, a, b, m);
            if (r.Binary() != f[3]) return "got " + Hex(r.Binary());
            // Here the modulus is also the target, so the function must be finished reading m
            // before it writes the result.
            SBigMulMod(m, a, b, m);
            return m.Binary() == f[3] ? "" : "into m: got " + Hex(m.Binary());
        }
        case 9: {
            Num a(f[0]), r;
            SBigPow(r, a, Small(f[1]));
            return r.Binary() == f[2] ? "" : "got " + Hex(r.Binary());
        }
        case 10: {
            Num a(f[0]), e(f[1]), m(f[2]), r;
            SBigPowMod(r, a, e, m);
            if (r.Binary() != f[3]) return "got " + Hex(r.Binary());
            if (r.d->stack.depth != 0) return "scratch depth left";
            SBigPowMod(e, a, e, m);
            if (e.Binary() != f[3]) return "into e: got " + Hex(e.Binary());
            // e was overwritten by the previous call, so the last aliasing check starts from fresh
            // copies of both base and exponent.
            Num a2(f[0]), e2(f[1]);
            SBigPowMod(a2, a2, e2, m);
            return a2.Binary() == f[3] ? "" : "into a: got " + Hex(a2.Binary());
        }
        case 11: return CheckBinary(SBigInvMod, f[0], f[1], f[2]);
        case 12: return CheckBinary(SBigGcd, f[0], f[1], f[2]);
        case 13: return CheckBinary(SBigAnd, f[0], f[1], f[2]);
        case 14: return CheckBinary(SBigOr, f[0], f[1], f[2]);
        case 15: return CheckBinary(SBigXor, f[0], f[1], f[2]);
        case 16: return CheckUnary(SBigNot, f[0], f[1]);
        case 17:
        case 18: {
            // Both shifts share one signature, so the fresh-target and in-place checks below serve
            // either direction.
            auto shift = c.op == 17 ? SBigShl : SBigShr;
            Num a(f[0]), r;
            shift(r, a, Small(f[1]));
            if (r.Binary() != f[2]) return "got " + Hex(r.Binary());
            shift(a, a, Small(f[1]));
            return a.Binary() == f[2] ? "" : "in place: got " + Hex(a.Binary());
        }
        case 19: {
            Num a(f[0]), b(f[1]);
            // The order is stored as 0, 1 or 2 because fields hold no negative numbers;
            // subtracting one gives -1, 0 or 1. SBigCompare must return exactly these values, and
            // swapping the operands must flip the sign.
            const int want = static_cast<int>(Small(f[2])) - 1;
            return SBigCompare(a, b) == want && SBigCompare(b, a) == -want ? "" : "wrong order";
        }
        case 20: {
            Num a(f[0]);
            // A starting value the call has to replace; left unset, a missing write could go
            // unnoticed.
            uint32_t bits = 99;
            SBigBitLen(a, &bits);
            return bits == Small(f[1]) ? "" : "got " + std::to_string(bits);
        }
        case 21: {
            Num a(f[0]);
            // The expected text is stored as plain character bytes. It is checked as output first
            // and then parsed back, so both directions are held to the same digits.
            const std::string want(f[1].begin(), f[1].end());
            if (a.Text() != want) return "text " + a.Text();
            Num back;
            SBigFromStr(back, want.c_str());
            return back.Binary() == f[0] ? "" : "read back " + Hex(back.Binary());
        }
        case 22: {
            Num a(f[0]);
            Bytes s;
            SBigToStreamArray(a, &s, false);
            if (s != f[1]) return "stream " + Hex(s);
            Num back;
            uint32_t consumed = 0;
            SBigFromStream(back, s.data(), static_cast<uint32_t>(s.size()), &consumed);
            // The count must cover the length digits, the 0xFF mark and the body, since a reader
            // of a longer stream would use it to find the next item.
            if (consumed != s.size()) return "consumed " + std::to_string(consumed);
            return back.Binary() == f[0] ? "" : "read back " + Hex(back.Binary());
        }
        case 23: {
            Num n(f[0]);
            return SBigIsPrime(n) == (Small(f[1]) == 1) ? "" : "wrong verdict";
        }
        case 24: {
            Num start(f[1]), e(f[2]), r;
            const bool found = SBigFindPrime(r, Small(f[0]), start, e);
            // An empty expected field means that no prime fits the inputs. The comparison below
            // then also requires r to be zero after the failed search.
            if (found != !f[3].empty()) return "found " + std::to_string(found);
            return r.Binary() == f[3] ? "" : "got " + Hex(r.Binary());
        }
        case 25: {
            // state is input and output at once: it determines the number drawn, and afterwards it
            // must equal the successor given in the last field.
            Num limit(f[0]), state(f[1]), r;
            SBigRand(r, limit, state);
            if (r.Binary() != f[2]) return "got " + Hex(r.Binary());
            return state.Binary() == f[3] ? "" : "state " + Hex(state.Binary());
        }
        case 26: {
            Num a(f[0]);
            uint32_t v = 1;
            SBigToUnsigned(a, &v);
            return v == Small(f[1]) ? "" : "got " + std::to_string(v);
        }
    }
    return "unknown operation";
}

}  // namespace

// A mismatch does not end the run. The first ten are printed with their operands, the rest are
// only counted, and the count must be zero at the end.
TEST(BigNum, RandomOperationsMatchPythonIntegers) {
    Scratch scratch;
    const std::string path = scratch.Path("cases");
    const int count = k_sanitized ? 30000 : 100000;
    filetest::CommandOutput("python3 '" + k_tool + "' cases 40 " + std::to_string(count) + " '" + path + "'");
    const std::vector<Case> cases = ReadCases(path);
    // A tool that failed or stopped early is caught here, before a short or empty list could pass
    // as success.
    ASSERT_EQ(cases.size(), static_cast<size_t>(count));
    int failures = 0;
    std::vector<int> seen(std::size(k_opNames));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Must come before the two table lookups: an operation number outside the table ends the
        // test instead of indexing past it.
        ASSERT_LT(c.op, std::size(k_opNames));
        ++seen[c.op];
        const std::string problem = RunCase(c);
        if (problem.empty()) continue;
        if (++failures <= 10) {
            std::string operands;
            for (const Bytes& f : c.fields) operands += " " + Hex(f);
            ADD_FAILURE() << "case " << i << " " << k_opNames[c.op] << ":" << operands << ": " << problem;
        }
    }
    EXPECT_EQ(failures, 0);
    // Without this an operation that the tool never produced would look as if it had passed.
    for (size_t op = 0; op < seen.size(); ++op) EXPECT_GT(seen[op], 0) << k_opNames[op];
}

TEST(BigNum, ConversionsOfSmallNumbers) {
    {
        // Five bytes reach into a second 32-bit word, yet the value is 1. The zero bytes at the
        // top must not count towards the length or the test for one.
        Num one(Bytes{1, 0, 0, 0, 0});
        EXPECT_TRUE(SBigIsOne(one));
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
        SBigToBinaryPtr(one, &bytes, &length);
        ASSERT_EQ(length, 1u);
        EXPECT_EQ(bytes[0], 1);
    }
    {
        Num n(0x0100u);
        // 0x0100 keeps its low zero byte, since trimming applies to the most significant end
        // alone.
        EXPECT_EQ(n.Binary(), (Bytes{0x00, 0x01}));
    }
    {
        // A handle fresh from SBigNew holds zero, which prints as "0" but has no bytes and no
        // bits.
        Num zero;
        const char* text = nullptr;
        SBigToStrPtr(zero, &text);
        EXPECT_STREQ(text, "0");
        EXPECT_TRUE(zero.Binary().empty());
        uint32_t bits = 7;
        SBigBitLen(zero, &bits);
        EXPECT_EQ(bits, 0u);
        EXPECT_TRUE(SBigIsEven(zero));
        EXPECT_FALSE(SBigIsOdd(zero));
    }
    {
        Num n;
        // 2^32 is the smallest value that needs a second 32-bit word.
        SBigSet2Exp(n, 32);
        EXPECT_EQ(n.Text(), "4294967296");
    }
    {
        // Equal up to leading zero words.
        Num shortForm(Bytes{5}), longForm(Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(SBigCompare(shortForm, longForm), 0);
    }
    {
        // A smaller minuend keeps the low words of the wrapped difference.
        Num a(1u), b(2u), r;
        SBigSub(r, a, b);
        // 1 - 2 comes out as 2^32 - 1, because both operands take one 32-bit word.
        EXPECT_EQ(r.Binary(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    }
    {
        Num n(Bytes{0x11, 0x22, 0x33});
        Bytes s;
        SBigToStreamArray(n, &s, false);
        // The layout is the length 3, the mark 0xFF, then the three value bytes with the lowest
        // first.
        EXPECT_EQ(s, (Bytes{0x03, 0xFF, 0x11, 0x22, 0x33}));
        // With true the stream is appended to what s already holds: 5 + 5 = 10 bytes. With false
        // the array is replaced.
        SBigToStreamArray(n, &s, true);
        EXPECT_EQ(s.size(), 10u);
    }
    {
        Num a(7u), r;
        SBigPow(r, a, 0);
        EXPECT_TRUE(SBigIsOne(r));
    }
}

// The text size includes the terminator: size 0 writes nothing, size 4 holds "123", and size 8
// just fits the seven digits.
TEST(BigNum, BufferFormsCopyWhatFits) {
    Num n(1234567u);
    char text[8];
    std::memset(text, 'x', sizeof text);
    SBigToStrBuffer(n, text, 0);
    EXPECT_EQ(text[0], 'x');
    SBigToStrBuffer(n, text, 4);
    EXPECT_STREQ(text, "123");
    SBigToStrBuffer(n, text, sizeof text);
    EXPECT_STREQ(text, "1234567");

    uint8_t bytes[8] = {};
    uint32_t length = 9;
    SBigToBinaryBuffer(n, bytes, 2, &length);
    // The reported length is the number of bytes copied, not the three bytes the value has.
    // 1234567 is 0x12D687, so 0x87 and 0xD6 are copied and 0x12 is left out.
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(bytes[0], 0x87);
    EXPECT_EQ(bytes[1], 0xD6);
    EXPECT_EQ(bytes[2], 0);
    SBigToStreamBuffer(n, bytes, sizeof bytes, &length);
    // One length digit, the 0xFF mark and three value bytes.
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[1], 0xFF);
}

// The length digits go most significant first on both sides, so long numbers survive.
TEST(BigNum, StreamLengthDigitsGoMostSignificantFirst) {
    // Lengths are written in base 255, so a digit is at most 254 and 0xFF is free to end them. 254
    // is the last one-digit length, 255 becomes 1 0, 510 becomes 2 0, 65026 becomes 1 0 1 and
    // 70000 becomes 1 19 130.
    for (uint32_t length : {254u, 255u, 256u, 300u, 510u, 65026u, 70000u}) {
        Bytes body(length);
        for (uint32_t i = 0; i < length; ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
        // The top byte must not be zero, or the number would be trimmed and its stream would
        // announce a shorter length.
        body.back() = 0x80;
        Num n(body);
        Bytes s;
        SBigToStreamArray(n, &s, false);
        std::vector<uint8_t> digits;
        // Division yields the lowest digit first, so each is inserted at the front: 300 gives 45,
        // then 1, and ends as {1, 45}.
        for (uint32_t v = length; v; v /= 255) digits.insert(digits.begin(), static_cast<uint8_t>(v % 255));
        ASSERT_GE(s.size(), digits.size() + 1);
        EXPECT_TRUE(std::equal(digits.begin(), digits.end(), s.begin())) << length;
        EXPECT_EQ(s[digits.size()], 0xFF);
        // Followed by more bytes, as inside a larger stream.
        s.push_back(0xAB);
        Num back;
        uint32_t consumed = 0;
        SBigFromStream(back, s.data(), static_cast<uint32_t>(s.size()), &consumed);
        // The extra byte at the end must stay unread.
        EXPECT_EQ(consumed, s.size() - 1) << length;
        EXPECT_EQ(back.Binary(), body) << length;
    }
    // 300 bytes: digits 1 and 45.
    Num n(Bytes(300, 0x77));
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    SBigToStreamPtr(n, &bytes, &size);
    // Two length digits, the mark and 300 value bytes.
    ASSERT_EQ(size, 303u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 45);
    EXPECT_EQ(bytes[2], 0xFF);
}

TEST(BigNum, ShortOrUnterminatedStreamsTakeWhatIsThere) {
    struct Row {
        Bytes stream;
        Bytes value;
        uint32_t consumed;
    };
    // A lone digit with no mark is consumed and gives zero. A stream that promises four bytes but
    // holds two yields those two. Seven 0xFE digits describe a length far beyond 32 bits, and the
    // one byte present is still taken. The last row reads its two zero bytes, leaves 0x33 alone
    // and trims to zero, so 4 of its 5 bytes are consumed.
    const Row rows[] = {
        {{}, {}, 0},
        {{0x05}, {}, 1},
        {{0x00, 0xFF}, {}, 2},
        {{0x04, 0xFF, 0x01, 0x02}, {0x01, 0x02}, 4},
        {{0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF, 0x09}, {0x09}, 9},
        {{0x02, 0xFF, 0x00, 0x00, 0x33}, {}, 4},
    };
    for (const Row& row : rows) {
        // Starts at 99 so that rows expecting zero also show that the old value was cleared.
        Num n(99u);
        uint32_t consumed = 77;
        SBigFromStream(n, row.stream.data(), static_cast<uint32_t>(row.stream.size()), &consumed);
        EXPECT_EQ(n.Binary(), row.value) << Hex(row.stream);
        EXPECT_EQ(consumed, row.consumed) << Hex(row.stream);
    }
}

// r is set to 5 before each call, so a zero afterwards must come from the call and not from the
// one before it.
TEST(BigNum, ZeroDivisorsGiveZero) {
    Num a(12345u), zero, r;
    SBigFromUnsigned(r, 5);
    SBigDiv(r, a, zero);
    EXPECT_TRUE(SBigIsZero(r));
    SBigFromUnsigned(r, 5);
    SBigMod(r, a, zero);
    EXPECT_TRUE(SBigIsZero(r));
    SBigFromUnsigned(r, 5);
    SBigMulMod(r, a, a, zero);
    EXPECT_TRUE(SBigIsZero(r));
    SBigFromUnsigned(r, 5);
    SBigPowMod(r, a, a, zero);
    EXPECT_TRUE(SBigIsZero(r));
    SBigFromUnsigned(r, 5);
    SBigInvMod(r, a, zero);
    EXPECT_TRUE(SBigIsZero(r));
    SBigFromUnsigned(r, 5);
    SBigRand(r, zero, a);
    EXPECT_TRUE(SBigIsZero(r));
}

TEST(BigNum, PrimeVerdicts) {
    struct Row {
        const char* n;
        bool prime;
    };
    // The values are text because the larger ones exceed 64 bits. The row after 2^127 - 1 is 2^127
    // + 1, a multiple of 3. The last two are 2^128 + 51 and 2^128 + 1, which take five 32-bit
    // words.
    const Row rows[] = {
        {"0", false},
        {"1", false},
        {"2", false},  // even numbers are turned away first
        {"3", true},
        {"1021", true},
        {"1040399", false},  // 1021 * 1019, found by trial division
        {"1299709", true},
        {"1024651", false},
        {"3215031751", false},  // strong pseudoprime to the bases 2, 3, 5 and 7
        {"170141183460469231731687303715884105727", true},  // 2^127 - 1
        {"170141183460469231731687303715884105729", false},
        {"340282366920938463463374607431768211507", true},
        {"340282366920938463463374607431768211457", false},  // 2^128 + 1
    };
    for (const Row& row : rows) {
        Num* n = FromText(row.n);
        // EXPECT lets the loop continue after a wrong verdict, so the delete below is still
        // reached.
        EXPECT_EQ(SBigIsPrime(*n), row.prime) << row.n;
        delete n;
    }
}

TEST(BigNum, FindPrimeKeepsItsBitsAndCoprimality) {
    // e1 is 1, which is coprime to everything and so places no condition on the first search.
    Num start(0xDEADBEEFu), e1(1u), e(65537u), r;
    ASSERT_TRUE(SBigFindPrime(r, 16, start, e1));
    uint32_t v = 0;
    SBigToUnsigned(r, &v);
    // 49152 is 0xC000, so the two top bits of a 16-bit result must be set. The product of two such
    // primes then fills 32 bits: 49152 squared is 2415919104, above 2^31.
    EXPECT_GE(v, 49152u);
    EXPECT_LE(v, 65534u);
    EXPECT_TRUE(SBigIsPrime(r));

    Scratch scratch;
    for (uint32_t bits : {64u, 512u, 1024u}) {
        Num seed, state, limit;
        // The limit 2^bits keeps the seed within the wanted width. The state starts from the bit
        // count, so each run repeats the same search.
        SBigSet2Exp(limit, bits);
        SBigFromUnsigned(state, bits);
        SBigRand(seed, limit, state);
        ASSERT_TRUE(SBigFindPrime(r, bits, seed, e));
        uint32_t length = 0;
        SBigBitLen(r, &length);
        EXPECT_EQ(length, bits);
        Num minusOne, g;
        // p - 1 must share no factor with e, otherwise e would have no inverse modulo p - 1.
        SBigDec(minusOne, r);
        SBigGcd(g, minusOne, e);
        EXPECT_TRUE(SBigIsOne(g));
        const std::string text = r.Text();
        const std::string verdict = filetest::CommandOutput("openssl prime " + text);
        // openssl serves as an independent judge. The text "is prime" does not occur in its "is
        // not prime" answer, so the search tells the two apart.
        EXPECT_NE(verdict.find("is prime"), std::string::npos) << verdict;
    }
}

TEST(BigNum, FindPrimeFailsWhereNoPrimeFits) {
    Num start(5u), r, e;
    struct Row {
        uint32_t bits;
        uint32_t e;
    };
    // Below 2 bits, an even or zero e (p - 1 is even), and 3 bits whose only prime, 7, has 7 - 1 = 6.
    for (const Row& row : {Row{0, 1}, Row{1, 1}, Row{64, 2}, Row{64, 0}, Row{3, 3}}) {
        SBigFromUnsigned(e, row.e);
        // Set to 9 so that the zero check shows a failed search clears the result.
        SBigFromUnsigned(r, 9);
        EXPECT_FALSE(SBigFindPrime(r, row.bits, start, e)) << row.bits << " " << row.e;
        EXPECT_TRUE(SBigIsZero(r));
    }
    SBigFromUnsigned(e, 3);
    // With both top bits set, 3 is the sole 2-bit candidate, and 3 - 1 = 2 is coprime to 3. The
    // same rule leaves 6 and 7 at three bits, which is why 5 could not rescue the Row{3, 3}
    // search.
    ASSERT_TRUE(SBigFindPrime(r, 2, start, e));
    uint32_t v = 0;
    SBigToUnsigned(r, &v);
    EXPECT_EQ(v, 3u);
}

TEST(BigNum, RandomNumbersStayBelowTheLimitAndAdvanceTheState) {
    // state starts at zero and is carried through the loop; each draw moves it on for the next
    // one.
    Num limit(1000u), state, r, previous;
    bool varied = false;
    for (int i = 0; i < 200; ++i) {
        SBigRand(r, limit, state);
        EXPECT_LT(SBigCompare(r, limit), 0);
        // Equal neighbours are allowed, so a single difference in the whole run is enough. The
        // first round has no earlier draw to compare with.
        if (i && SBigCompare(r, previous) != 0) varied = true;
        SBigCopy(previous, r);
    }
    EXPECT_TRUE(varied);
}

// Divisions whose first digit guess is one too many or whose divisor's top words are extreme:
// a = q·b + r with r < b.
TEST(BigNum, DivisionsThatNeedTheDigitMended) {
    using Words = std::vector<uint32_t>;
    struct Row {
        Words a, b;
    };
    // Words are listed least significant first. In the fourth row a is 2^95 + 3 and b is 2^93 + 1:
    // the top words suggest 4, but 4b is 2^95 + 4 and exceeds a, so the digit must drop to 3 with
    // remainder 2^93.
    const Row rows[] = {
        // The guess from the top two divisor words is one too many here.
        {{0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u}, {0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFFu}},
        {{0, 0, 0x80000000u, 0x7FFFFFFFu}, {1, 0, 0x80000000u}},
        {{0, 0xFFFFFFFEu, 0, 0x80000000u}, {0xFFFFFFFFu, 0, 0x80000000u}},
        {{3, 0, 0x80000000u}, {1, 0, 0x20000000u}},
        {{0, 0, 0x8000u, 0x7FFFu}, {1, 0, 0x8000u}},
        {{0, 0xFFFEu, 0, 0x8000u}, {0xFFFFu, 0, 0x8000u}},
        {{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}},
        {{0, 0, 0, 0xFFFFFFFFu}, {1, 0xFFFFFFFFu}},
        {{0x00000001u, 0x00000000u, 0x00000000u, 0x80000000u}, {0xFFFFFFFFu, 0x7FFFFFFFu}},
    };
    // Spreads each word into four bytes, lowest first, as the Num constructor expects: 0x80000000
    // becomes 00 00 00 80.
    auto make = [](const Words& w) {
        Bytes b;
        for (uint32_t v : w)
            for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
        return b;
    };
    for (const Row& row : rows) {
        Num a(make(row.a)), b(make(row.b)), q, r, t;
        SBigDiv(q, a, b);
        SBigMod(r, a, b);
        // Together with a = q·b + r below, this bound fixes q and r uniquely, so the rows need no
        // expected results.
        EXPECT_LT(SBigCompare(r, b), 0) << Hex(make(row.a));
        SBigMul(t, q, b);
        SBigAdd(t, t, r);
        EXPECT_EQ(SBigCompare(t, a), 0) << Hex(make(row.a)) << " / " << Hex(make(row.b));
    }
}
