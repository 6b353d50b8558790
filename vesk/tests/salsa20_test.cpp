/*
 * Checks the cipher against known key-stream bytes, against itself one block at a time, and across
 * several calls on one object. Stream runs Process over a zero-filled buffer, so what comes back
 * is the bare key stream, which the tests compare as hex text or as bytes. The key, the nonce and
 * a 64-bit block counter together select each 64-byte block. Process works in place and moves the
 * counter on, so the order and the lengths of the calls on one object decide which bytes are
 * produced.
 */
#include <gtest/gtest.h>
#include <oc/tochars.h>
#include "codec/salsa20.h"

#include <string>
#include <vector>

namespace {
std::string Hex(const unsigned char* p, size_t n) {
    // One character more than the digits need, dropped again by the resize: 64 bytes give 128
    // digits out of a 129-character buffer.
    std::string s(2 * n + 1, 0);
    ocToHexString(s.data(), s.size(), p, n);
    s.resize(2 * n);
    return s;
}

std::vector<unsigned char> Stream(const unsigned char* key, unsigned bits, size_t n,
                                  const unsigned char* nonce, uint64_t counter = 0) {
    std::vector<unsigned char> out(n, 0);
    veskSalsa20 s(key, bits, nonce, counter);
    s.Process(out.data(), out.size());
    return out;
}
}  // namespace

// eSTREAM Salsa20/20 verified vectors, set 1 vector 0 (key 80 00 .., IV 0).
TEST(Salsa20, EstreamVectors) {
    // Only the first byte is set, the other 31 are zero. The 128-bit calls use the first 16 bytes
    // of the same array.
    unsigned char key[32] = {0x80};
    unsigned char iv[8] = {};
    auto s128 = Stream(key, 128, 512, iv);
    EXPECT_EQ(
        "4dfa5e481da23ea09a31022050859936da52fcee218005164f267cb65f5cfd7f"
        "2b4f97e0ff16924a52df269515110a07f9e460bc65ef95da58f740b7d1dbb0aa",
        Hex(s128.data(), 64));
    // Bytes 192 to 255 are block 3 and bytes 256 to 319 are block 4, so these checks also cover
    // the counter's progress inside a single 512-byte call.
    EXPECT_EQ(
        "da9c1581f429e0a00f7d67e23b730676783b262e8eb43a25f55fb90b3e753aef"
        "8c6713ec66c51881111593ccb3e8cb8f8de124080501eeeb389c4bcb6977cf95",
        Hex(s128.data() + 192, 64));
    EXPECT_EQ(
        "7d5789631eb4554400e1e025935dfa7b3e9039d61bdc58a8697d36815bf1985c"
        "efdf7ae112e5bb81e37ecf0616ce7147fc08a93a367e08631f23c03b00a8da2f",
        Hex(s128.data() + 256, 64));
    auto s256 = Stream(key, 256, 64, iv);
    EXPECT_EQ(
        "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
        "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117",
        Hex(s256.data(), 64));
    // The key-object form equals the raw 16-byte form.
    veskEncryptionKey k{{0x80}};
    std::vector<unsigned char> viaKey(64, 0);
    veskSalsa20(k, iv, 0).Process(viaKey.data(), 64);
    EXPECT_EQ(std::vector<unsigned char>(s128.begin(), s128.begin() + 64), viaKey);
}

TEST(Salsa20, WideAndNarrowPathsAgreeOverEveryLength) {
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 3);
    unsigned char nonce[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // Counter near the 32-bit boundary so that the carry into the high word is exercised.
    const uint64_t start = 0xFFFFFFFEull;
    // Blocks 0 and 1 use counters 0xFFFFFFFE and 0xFFFFFFFF; block 2 is the first whose high word
    // is 1.
    auto whole = Stream(key, 256, 64 * 13, nonce, start);
    for (size_t blocks = 0; blocks < 13; ++blocks) {
        std::vector<unsigned char> one(64, 0);
        veskSalsa20(key, 256, nonce, start + blocks).Process(one.data(), 64);
        EXPECT_EQ(0, memcmp(one.data(), whole.data() + 64 * blocks, 64)) << blocks;
    }
}

TEST(Salsa20, SplitsOnBlockBoundariesContinueTheStream) {
    unsigned char key[16] = {1, 2, 3};
    unsigned char nonce[8] = {};
    // 1000 is 15 blocks and 40 bytes. The partial block is harmless at the end, as no call follows
    // it.
    const size_t total = 1000;
    auto whole = Stream(key, 128, total, nonce);
    for (size_t first : {0, 64, 128, 256, 320, 512, 960}) {
        for (size_t second : {0, 64, 192, 256}) {
            // Keeps the third length from wrapping below zero: 960 + 64 is already past 1000, so
            // 960 runs only with a second length of 0.
            if (first + second > total) continue;
            std::vector<unsigned char> buf(total, 0);
            veskSalsa20 s(key, 128, nonce, 0);
            s.Process(buf.data(), first);
            s.Process(buf.data() + first, second);
            s.Process(buf.data() + first + second, total - first - second);
            EXPECT_EQ(whole, buf) << first << "+" << second;
        }
    }
    // A partial block uses a whole key-stream block: 10 then 64 is not 74.
    std::vector<unsigned char> a(74, 0);
    veskSalsa20 s(key, 128, nonce, 0);
    s.Process(a.data(), 10);
    // The 54 unused bytes of block 0 are gone, so these 64 bytes come from block 1 and the counter
    // ends at 2.
    s.Process(a.data() + 10, 64);
    EXPECT_NE(0, memcmp(a.data(), whole.data(), 74));
    EXPECT_EQ(0, memcmp(a.data(), whole.data(), 10));
    EXPECT_EQ(2u, s.Counter());
}

TEST(Salsa20, ProcessTwiceRestoresThePlainText) {
    unsigned char key[16] = {42};
    unsigned char nonce[8] = {1};
    std::vector<unsigned char> plain(777);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i);
    auto buf = plain;
    veskSalsa20(key, 128, nonce, 5).Process(buf.data(), buf.size());
    EXPECT_NE(plain, buf);
    // A new object with the same counter is needed, because the first one has moved on from block
    // 5.
    veskSalsa20(key, 128, nonce, 5).Process(buf.data(), buf.size());
    EXPECT_EQ(plain, buf);
}
