/*
 * Checks MD5, SHA-1, ARC4, CRC-32 and Adler-32 against published vectors, the md5sum and sha1sum
 * programs and zlib. A digest context is used in the order Prepare, Process as often as needed,
 * Finish, while the static Hash does the same in one call; the tests require both ways to agree.
 * Random input comes from fixed seeds, so a failure repeats on the next run.
 */
#include "Ostrel/Digest.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

using namespace Ostrel::Util;

namespace {

// Two digits per byte plus the terminator: 33 characters for MD5 and 41 for SHA-1. The digits come
// out in upper case.
template <size_t N>
std::string Hex(const Digest<N>& d) {
    char buf[2 * N + 1];
    EXPECT_TRUE(d.ToAscii(buf, sizeof buf));
    return buf;
}

std::string Upper(std::string s) {
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Md5(const std::string& s) {
    Digest<16> d;
    MD5::Hash(d, s);
    return Hex(d);
}

std::string Sha1(const std::string& s) {
    Digest<20> d;
    SHA1::Hash(d, s.data(), static_cast<uint32_t>(s.size()));
    return Hex(d);
}

// First word of a command's output.
std::string FirstWord(const std::string& cmd) {
    // If the command cannot be started the result is an empty string, which equals no digest, so
    // the comparison fails.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[256] = {};
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    pclose(p);
    // The checksum programs print the digest, then a space and the file name, so the cut at the
    // first space leaves the digest.
    return out.substr(0, out.find(' '));
}

// Gives a test its own directory and removes it afterwards, also when the test has failed.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostrel-digest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string dir;
};

}  // namespace

TEST(MD5Test, RFC1321Suite) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (auto& [in, want] : cases) {
        EXPECT_EQ(Md5(in), want) << in;
        Digest<16> d;
        // Passes a C string and so takes another overload than Md5, which hands over a
        // std::string.
        MD5::Hash(d, in);
        EXPECT_EQ(Hex(d), want) << in;
    }
    Digest<16> empty;
    // The cast picks the C-string overload; a null pointer there must count as empty input.
    MD5::Hash(empty, static_cast<const char*>(nullptr));
    EXPECT_EQ(Hex(empty), "D41D8CD98F00B204E9800998ECF8427E");
    MD5 ctx;
    // Finishing straight after Prepare must also give the digest of empty input.
    ctx.Prepare();
    ctx.Finish(empty);
    EXPECT_EQ(Hex(empty), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(SHA1Test, FIPS180Suite) {
    EXPECT_EQ(Sha1(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(Sha1("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
    SHA1 ctx;
    ctx.Prepare();
    const std::string chunk(1000, 'a');
    // One million letters in pieces of 1000. As 1000 is 15 blocks of 64 and 40 bytes more, the
    // pieces keep crossing block borders.
    for (int i = 0; i < 1000; ++i) ctx.Process(chunk.data(), 1000);
    Digest<20> d;
    ctx.Finish(d);
    EXPECT_EQ(Hex(d), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
    SHA1::Hash(d, static_cast<const char*>(nullptr));
    EXPECT_EQ(Hex(d), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

// Feeding in pieces of every split gives the one-shot digest; covers the block buffer paths and the
// 55/56/63/64-byte padding boundaries.
TEST(DigestFeedTest, PiecesMatchOneShot) {
    std::mt19937 rng(7);
    std::string data(300, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    // Padding adds one byte and an eight-byte length. 55 + 9 = 64 still fits one block, while 56
    // spills into a second; 119 and 120 do the same one block later.
    for (size_t len : {0, 1, 3, 55, 56, 63, 64, 65, 119, 120, 128, 300}) {
        const std::string s = data.substr(0, len);
        const std::string md5 = Md5(s), sha = Sha1(s);
        for (size_t step : {1, 7, 64}) {
            MD5 m;
            SHA1 h;
            m.Prepare();
            h.Prepare();
            for (size_t off = 0; off < len; off += step) {
                // The last piece may be shorter: 65 bytes in steps of 64 go in as 64 and 1.
                const uint32_t n = static_cast<uint32_t>(std::min(step, len - off));
                m.Process(s.data() + off, n);
                h.Process(s.data() + off, n);
                // An empty piece between the others must leave the state as it was. It goes to MD5
                // only.
                m.Process(s.data(), 0);
            }
            Digest<16> dm;
            Digest<20> dh;
            m.Finish(dm);
            h.Finish(dh);
            EXPECT_EQ(Hex(dm), md5) << len << "/" << step;
            EXPECT_EQ(Hex(dh), sha) << len << "/" << step;
        }
    }
}

TEST_F(TempDir, MatchesMd5sumAndSha1sumOnRealFiles) {
    std::mt19937 rng(42);
    // Adds sizes beyond the block borders; 1000003 is 15625 full blocks and 3 bytes.
    for (size_t size : {0, 1, 55, 56, 63, 64, 65, 4096, 1000003}) {
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        const std::string path = dir + "/f" + std::to_string(size);
        // The temporary stream closes at the end of the statement, so the commands below see the
        // complete file.
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        EXPECT_EQ(Md5(data), Upper(FirstWord("md5sum " + path))) << size;
        EXPECT_EQ(Sha1(data), Upper(FirstWord("sha1sum " + path))) << size;
    }
}

TEST(DigestTextTest, ToAsciiNeedsRoomForTerminator) {
    Digest<16> d;
    for (int i = 0; i < 16; ++i) d.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    char buf[40];
    std::memset(buf, 'x', sizeof buf);
    // 32 digits need 33 characters. One short must fail without writing, which the untouched first
    // character shows; with 33 the write must stop at the terminator and leave buf[33] alone.
    EXPECT_FALSE(d.ToAscii(buf, 32));
    EXPECT_EQ(buf[0], 'x');
    EXPECT_TRUE(d.ToAscii(buf, 33));
    EXPECT_STREQ(buf, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    EXPECT_EQ(buf[33], 'x');
    // k_invalid is all zeros, as the last check shows through its text, so it sorts before d.
    Digest<16> zero = Digest<16>::k_invalid;
    EXPECT_TRUE(zero == Digest<16>::k_invalid);
    EXPECT_TRUE(zero < d);
    EXPECT_FALSE(d < zero);
    EXPECT_EQ(Hex(Digest<20>::k_invalid), std::string(40, '0'));
}

namespace {
std::vector<uint8_t> FromHex(const char* h) {
    std::vector<uint8_t> out;
    // Testing h[0] first keeps h[1] from being read past the terminator. A single digit left at
    // the end is dropped, so "abc" gives the one byte 0xAB.
    for (; h[0] && h[1]; h += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(h, 2), nullptr, 16)));
    return out;
}
}  // namespace

// RFC 6229 key streams at several offsets.
TEST(ARC4Test, RFC6229Vectors) {
    struct Case {
        const char* key;
        size_t offset;
        const char* stream;
    };
    const Case cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 1536, "d8729db41882259bee4f825325f5a130"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> key = FromHex(c.key);
        ARC4 rc4;
        rc4.Prepare(key.data(), static_cast<uint32_t>(key.size()));
        // ARC4 combines data and key stream by exclusive or, so zero bytes turn into the key
        // stream itself. The buffer ends 16 bytes after the offset, and those last 16 are
        // compared.
        std::vector<uint8_t> buf(c.offset + 16, 0);
        // Two calls continue one key stream.
        rc4.Process(buf.data(), static_cast<uint32_t>(c.offset / 2));
        // For offset 4096 the calls take 2048 and 2064 bytes; for offset 0 the first call is empty
        // and must not move the stream.
        rc4.Process(buf.data() + c.offset / 2, static_cast<uint32_t>(buf.size() - c.offset / 2));
        EXPECT_EQ(std::vector<uint8_t>(buf.end() - 16, buf.end()), FromHex(c.stream))
            << c.key << "@" << c.offset;
    }
}

TEST(ARC4Test, TwiceRestoresAndEmptyKeyIsSafe) {
    std::string text = "attack at dawn, bring the digests";
    const std::string orig = text;
    const char key[] = "secret";
    for (int round = 0; round < 2; ++round) {
        // A new context each round restarts the key stream. The first round must change the text
        // and the second must bring it back.
        ARC4 rc4;
        rc4.Prepare(key, 6);
        rc4.Process(text.data(), static_cast<uint32_t>(text.size()));
        EXPECT_EQ(text != orig, round == 0);
    }
    ARC4 rc4;
    // No result is compared from here on: with an empty key, and then with null data, the calls
    // just have to return.
    rc4.Prepare(nullptr, 0);
    rc4.Process(text.data(), static_cast<uint32_t>(text.size()));
    rc4.Process(nullptr, 10);
}

TEST(ChecksumTest, EqualsZlib) {
    const char digits[] = "123456789";
    // CRC-32 starts from 0 and Adler-32 from 1, the initial values zlib uses.
    EXPECT_EQ(CRC32(digits, 9, 0), 0xCBF43926u);
    EXPECT_EQ(Adler32(digits, 9, 1), 0x091E01DEu);

    std::mt19937 rng(3);
    std::string data(100000, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
    // The start value is a running checksum, so values other than the usual ones must match zlib
    // as well.
    for (uint32_t start : {0u, 1u, 0xDEADBEEFu}) {
        EXPECT_EQ(CRC32(data.data(), 100000, start), crc32(start, bytes, 100000));
        EXPECT_EQ(Adler32(data.data(), 100000, start), adler32(start, bytes, 100000));
    }
    // Continuing from a previous result equals one pass.
    EXPECT_EQ(CRC32(data.data() + 500, 99500, CRC32(data.data(), 500, 0)), crc32(0, bytes, 100000));
    // 0 and 100000 leave one part empty. 5552 is the longest run zlib adds up before it reduces
    // its sums modulo 65521.
    for (uint32_t split : {0u, 1u, 5552u, 77777u, 100000u}) {
        // Both parts start from 1 as if independent. Combining them needs the length of the second
        // part, and must give the checksum of one pass over the whole.
        const uint32_t a = Adler32(data.data(), split, 1);
        const uint32_t b = Adler32(data.data() + split, 100000 - split, 1);
        EXPECT_EQ(Adler32Combine(a, b, 100000 - split), adler32_combine(a, b, 100000 - split));
        EXPECT_EQ(Adler32Combine(a, b, 100000 - split), adler32(1, bytes, 100000)) << split;
    }
}
