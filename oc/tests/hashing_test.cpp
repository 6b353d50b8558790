/*
 * Checks MD5 and 32-bit Murmur3 against known digests and against a second route to the same
 * value: the md5sum command, a one-call hash, or a length fixed at compile time. Hashers take
 * input through Data or String and give the result through Done; the MD5 split test calls Reset
 * before feeding a finished object again. Random bytes come from fixed seeds, so a failure can be
 * repeated.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "oc/md5.h"
#include "oc/murmur.h"
#include "oc/tochars.h"

namespace {

// Sixteen bytes make 32 hex digits; the 33rd char holds the terminator that the conversion to
// std::string needs.
std::string Hex(const ocHash128& h) {
    char b[33];
    ocToHexString(b, sizeof b, h.bytes, 16);
    return b;
}

std::string Md5Of(const std::string& s) {
    ocMD5 m;
    m.Data(s.data(), s.size());
    ocHash128 h;
    m.Done(h);
    return Hex(h);
}

TEST(MD5, Rfc1321Suite) {
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Md5Of(c.text), c.digest) << c.text;
        ocMD5 m;
        // String gets no length and must leave the terminator out: "abc" hashes as 3 bytes, not 4.
        m.String(c.text);
        ocHash128 h;
        m.Done(h);
        EXPECT_EQ(Hex(h), c.digest);
    }
}

TEST(MD5, AnySplitGivesTheSameDigest) {
    std::string data(300, '\0');
    std::mt19937 rng(7);
    for (char& c : data) c = static_cast<char>(rng());
    const std::string whole = Md5Of(data.substr(0, 128));
    ocMD5 m;
    // The three calls leave a partial block, complete it exactly (1 + 63 = 64), then pass a full
    // 64-byte block with nothing pending.
    m.Data(data.data(), 1);
    m.Data(data.data() + 1, 63);
    m.Data(data.data() + 64, 64);
    ocHash128 h;
    m.Done(h);
    EXPECT_EQ(Hex(h), whole);
    // Random splits, and the lengths around the one-block padding limit (55/56 buffered).
    for (size_t len : {54, 55, 56, 57, 63, 64, 65, 119, 120, 300}) {
        // MD5 padding needs one marker byte and 8 length bytes: 55 + 9 fills one 64-byte block,
        // while 56 spills into a second. 119 and 120 are the same pair after one full block.
        const std::string ref = Md5Of(data.substr(0, len));
        ocMD5 s;
        for (size_t at = 0; at < len;) {
            // A draw is 0 to 69 bytes, so a call may be empty or exceed a block; after an empty
            // one the loop just draws again.
            const size_t n = std::min<size_t>(len - at, rng() % 70);
            s.Data(data.data() + at, n);
            at += n;
        }
        s.Done(h);
        EXPECT_EQ(Hex(h), ref) << len;
    }
    // Reset makes the object reusable.
    m.Reset();
    m.Data("abc", 3);
    m.Done(h);
    EXPECT_EQ(Hex(h), "900150983cd24fb0d6963f7d28e17f72");
}

// Returns "" if the command can't start or prints nothing, which fails the caller's comparison.
// The path is passed to the shell in single quotes, so it must not contain one.
std::string Md5sum(const std::string& path) {
    const std::string cmd = "md5sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[256] = {};
    if (!p || !fgets(line, sizeof line, p)) return "";
    pclose(p);
    return std::string(line, 32);
}

TEST(MD5, FilesAgreeWithMd5sum) {
    char dir[] = "/tmp/oc_md5_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::mt19937 rng(99);
    for (size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{64}, size_t{1000},
                        size_t{65536 + 17}, size_t{3 << 20}}) {
        std::vector<char> bytes(size);
        for (char& c : bytes) c = static_cast<char>(rng());
        const std::string path = std::string(dir) + "/f" + std::to_string(size);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read back.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(size));

        // Read back in odd-sized chunks, as a file reader would.
        std::ifstream in(path, std::ios::binary);
        ocMD5 m;
        // 4099 is 64 * 64 + 3, so block boundaries shift from chunk to chunk. A short final read
        // fails but still delivers bytes, hence the gcount test: the 1000-byte file arrives only
        // that way.
        char chunk[4099];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) m.Data(chunk, size_t(in.gcount()));
        ocHash128 h;
        m.Done(h);
        EXPECT_EQ(Hex(h), Md5sum(path)) << size;
    }
    std::filesystem::remove_all(dir);
}

// The data is a std::string because some inputs contain zero bytes and need an explicit length.
// Lengths 0 to 4 cover empty input, each tail of 1 to 3 bytes and one whole 4-byte word.
struct MurmurCase {
    std::string data;
    uint32_t seed;
    uint32_t hash;
};

// Published MurmurHash3_x86_32 vectors.
const std::vector<MurmurCase> kMurmur = {
    {"", 0, 0},
    {"", 1, 0x514E28B7},
    {"", 0xffffffff, 0x81F16F39},
    {std::string("\xff\xff\xff\xff", 4), 0, 0x76293B50},
    {"!Ce\x87", 0, 0xF55B516B},
    {"!Ce\x87", 0x5082EDEE, 0x2362F9DE},
    {"!Ce", 0, 0x7E4A8634},
    {"!C", 0, 0xA0F7B07A},
    {"!", 0, 0x72661CF4},
    {std::string(4, '\0'), 0, 0x2362F9DE},
    {std::string(3, '\0'), 0, 0x85F0B427},
    {std::string(2, '\0'), 0, 0x30F4C306},
    {std::string(1, '\0'), 0, 0x514E28B7},
    {"aaaa", 0x9747b28c, 0x5A97808A},
    {"aaa", 0x9747b28c, 0x283E0130},
    {"aa", 0x9747b28c, 0x5D211726},
    {"a", 0x9747b28c, 0x7FA09EA6},
    {"abcd", 0x9747b28c, 0xF0478627},
    {"abc", 0x9747b28c, 0xC84A62DD},
    {"ab", 0x9747b28c, 0x74875592},
    {"Hello, world!", 0x9747b28c, 0x24884CBA},
    {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
};

TEST(Murmur3, PublishedVectors) {
    for (const MurmurCase& c : kMurmur)
        EXPECT_EQ(ocMurmurHashData32(c.data.data(), c.data.size(), c.seed), c.hash) << c.data;
}

TEST(Murmur3, IncrementalAgreesForEverySplit) {
    for (const MurmurCase& c : kMurmur) {
        const size_t n = c.data.size();
        // Every split into three parts.
        for (size_t i = 0; i <= n; ++i) {
            // i and j may coincide or sit at either end, so empty parts are covered; 43 bytes give
            // 44 * 45 / 2 = 990 splits.
            for (size_t j = i; j <= n; ++j) {
                ocMurmur32 m(c.seed);
                m.Data(c.data.data(), i);
                m.Data(c.data.data() + i, j - i);
                m.Data(c.data.data() + j, n - j);
                ocHash32 h;
                m.Done(h);
                ASSERT_EQ(h, c.hash) << c.data << " split " << i << "," << j;
            }
        }
    }
    ocMurmur32 s(0x9747b28c);
    // Seven bytes are one 4-byte word plus 3 pending, so the next call has to complete a word
    // begun by this one.
    s.String("Hello, ");
    s.String("world!");
    ocHash32 h;
    s.Done(h);
    EXPECT_EQ(h, 0x24884CBAu);
}

template <size_t N>
void ExpectFixedAgreesOne(const uint8_t* data, uint32_t seed) {
    EXPECT_EQ(_ocMurmurHashFixed32<N>(data, seed), ocMurmurHashData32(data, N, seed)) << N;
}

template <size_t... N>
void ExpectFixedAgrees(const uint8_t* data, uint32_t seed, std::index_sequence<N...>) {
    (ExpectFixedAgreesOne<N>(data, seed), ...);
}

TEST(Murmur3, FixedLengthFormAgrees) {
    // The largest start offset is 1 and the largest N is 17, so at most the first 18 of these 20
    // bytes are needed.
    uint8_t data[20];
    std::mt19937 rng(9);
    for (int round = 0; round < 8; ++round) {
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        // Unaligned as well as aligned starts.
        ExpectFixedAgrees(data + round % 2, 0x9747b28cu * round, std::make_index_sequence<18>{});
    }
}

TEST(Murmur3, ByteAtATimeOverLongInput) {
    std::string data(1001, '\0');
    std::mt19937 rng(3);
    for (char& c : data) c = static_cast<char>(rng());
    ocMurmur32 m(42);
    for (char c : data) m.Data(&c, 1);
    ocHash32 h;
    m.Done(h);
    EXPECT_EQ(h, ocMurmurHashData32(data.data(), data.size(), 42));
    // Unaligned input.
    EXPECT_EQ(ocMurmurHashData32(data.data() + 1, 9, 5),
              ocMurmurHashData32(std::string(data, 1, 9).data(), 9, 5));
}

}  // namespace
