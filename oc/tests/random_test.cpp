#include "oc/random.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(XorShift32, Steps) {
    ocXorShift32 g;
    ocRandomInit(g, 1);
    EXPECT_EQ(ocRandomBits32(g), 270370u);
    EXPECT_EQ(g.state, 270369u);

    ocXorShift32 zero;
    ocRandomInit(zero, 0);
    EXPECT_EQ(zero.state, 1u);

    ocXorShift32 a, b;
    ocRandomInit(a, 12345);
    ocRandomInit(b, 12345);
    const uint32_t s0 = a.state;
    const uint32_t r1 = ocRandomBits32(a);
    const uint32_t s1 = a.state;
    const uint32_t r2 = ocRandomBits32(a);
    const uint64_t both = ocRandomBits64(b);
    EXPECT_EQ(both >> 32, r1);
    EXPECT_EQ(uint32_t(both), r2);
    EXPECT_EQ(b.state, a.state);  // two steps
    EXPECT_EQ(r1, s0 + s1);
}

TEST(XorShift64, SeedZeroIsSeedOne) {
    ocXorShift128 a, b;
    ocRandomInit(a, 0);
    ocRandomInit(b, 1);
    ocXorShift1024 c, d;
    ocRandomInit(c, 0);
    ocRandomInit(d, 1);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ocRandomBits64(a), ocRandomBits64(b));
        EXPECT_EQ(ocRandomBits64(c), ocRandomBits64(d));
    }
}

TEST(XorShift64, ExpansionsAgree) {
    for (uint64_t seed : {uint64_t{1}, uint64_t{42}, ~uint64_t{0}}) {
        ocXorShift128 a;
        ocXorShift1024 b;
        ocRandomInit(a, seed);
        ocRandomInit(b, seed);
        EXPECT_EQ(a.s0, b.s[0]);
        EXPECT_EQ(a.s1, b.s[1]);
        EXPECT_EQ(b.p, 0u);
    }
}

// A second implementation of the same definitions in python3, as an independent check.
const char* kPython = R"(
M = (1 << 64) - 1
C1, C2, K, MUL = 0xff51afd7ed558ccd, 0xc4ceb9fe1a85ec53, 0xed77e7f1c90aa277, 0x9e3779b97f4a7c13
def expand(seed, n):
    seed = seed or 1
    t = ((seed ^ (seed >> 33)) * C1) & M
    t ^= t >> 33
    out = []
    for i in range(n):
        if i:
            t = (t * K) & M
            t ^= t >> 33
        y = (t * C2) & M
        out.append(y ^ (y >> 33))
    return out
rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & M
s0, s1 = expand(SEED, 2)
r128 = []
for _ in range(5):
    r128.append((s0 + s1) & M)
    s1 ^= s0
    s0 = rotl(s0, 55) ^ s1 ^ ((s1 << 14) & M)
    s1 = rotl(s1, 36)
s = expand(SEED, 16); p = 0
r1024 = []
for _ in range(20):
    a = s[p]; p = (p + 1) % 16; b = s[p]
    b ^= (b << 31) & M
    s[p] = b ^ a ^ (b >> 11) ^ (a >> 30)
    r1024.append((s[p] * MUL) & M)
x = SEED32 or 1
r32 = []
for _ in range(5):
    o = x
    x ^= (x << 13) & 0xffffffff; x ^= x >> 17; x ^= (x << 5) & 0xffffffff
    r32.append((o + x) & 0xffffffff)
print(' '.join(map(str, r128 + r1024 + r32)))
)";

std::vector<uint64_t> PythonReference(uint64_t seed, uint32_t seed32) {
    const std::string script =
        "SEED = " + std::to_string(seed) + "\nSEED32 = " + std::to_string(seed32) + kPython;
    char path[] = "/tmp/oc_random_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    fputs(script.c_str(), f);
    fclose(f);
    FILE* p = popen((std::string("python3 ") + path).c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    remove(path);
    std::istringstream in(out);
    std::vector<uint64_t> v;
    for (uint64_t x; in >> x;) v.push_back(x);
    return v;
}

TEST(Random, AgreesWithAnIndependentImplementation) {
    for (uint64_t seed : {uint64_t{0}, uint64_t{7}, uint64_t{0x123456789abcdef0}}) {
        const uint32_t seed32 = uint32_t(seed * 31 + 5);
        const std::vector<uint64_t> ref = PythonReference(seed, seed32);
        ASSERT_EQ(ref.size(), 30u);
        ocXorShift128 a;
        ocRandomInit(a, seed);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(ocRandomBits64(a), ref[size_t(i)]) << i;
        ocXorShift1024 b;
        ocRandomInit(b, seed);
        for (int i = 0; i < 20; ++i) {
            if (i % 2)
                EXPECT_EQ(ocRandomBits64(b), ref[size_t(5 + i)]) << i;
            else
                EXPECT_EQ(ocRandomBits32(b), uint32_t(ref[size_t(5 + i)])) << i;
        }
        ocXorShift32 c;
        ocRandomInit(c, seed32);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(ocRandomBits32(c), ref[size_t(25 + i)]) << i;
    }
}

}  // namespace
