// The content-defined chunker: its tables, limits and cut rule, against a python version of the rule.
#include <gtest/gtest.h>
#include "codec/cdc.h"

#include "support/fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <numeric>
#include <set>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

#ifdef PARLON_SANITIZE
constexpr size_t kLarge = 4u << 20;
#else
constexpr size_t kLarge = 64u << 20;
#endif

struct Cdc {
    explicit Cdc(uint32_t average) : s(veskCdcStreamCreate(average)) {}
    ~Cdc() { veskCdcStreamDestroy(s); }
    veskCdcStream* s;
};

std::vector<uint32_t> Cuts(const Bytes& data, uint32_t average) {
    Cdc cdc(average);
    std::vector<uint32_t> sizes;
    size_t at = 0;
    while (at < data.size()) {
        uint32_t cut = 0;
        const veskResult r = veskCdcStreamRead(cdc.s, data.data() + at, data.size() - at, cut);
        if (r == veskTruncated) cut = uint32_t(data.size() - at);
        EXPECT_GT(cut, 0u);
        sizes.push_back(cut);
        at += cut;
    }
    return sizes;
}

Bytes Random(size_t size, uint32_t seed) {
    std::mt19937_64 rng(seed);
    Bytes d(size);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t v = rng();
        std::memcpy(&d[i], &v, 8);
    }
    return d;
}

Bytes Text(size_t size, uint32_t seed) {
    static const char* words[] = {"quarry ", "fennel ", "drizzle ", "pylon\n", "osprey ", "cobalt ", "wick, ", "the "};
    std::mt19937 rng(seed);
    Bytes d;
    d.reserve(size + 16);
    while (d.size() < size)
        for (const char* w = words[rng() % 8]; *w; ++w) d.push_back(static_cast<unsigned char>(*w));
    d.resize(size);
    return d;
}

std::vector<uint32_t> PythonCuts(const Bytes& data, uint32_t average) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path =
        std::string(tmp ? tmp : "/tmp") + "/vesk_cdc_" + std::to_string(getpid()) + "_" + std::to_string(average);
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    const std::string cmd = std::string("/usr/bin/python3 ") + PARLON_SOURCE_DIR +
                            "/tools/krne_fixtures/krne_fixtures.py cuts " + std::to_string(average) + " " + path;
    std::vector<uint32_t> sizes;
    FILE* p = popen(cmd.c_str(), "r");
    unsigned long v;
    while (p && std::fscanf(p, "%lu", &v) == 1) sizes.push_back(uint32_t(v));
    EXPECT_EQ(0, p ? pclose(p) : -1);
    std::remove(path.c_str());
    return sizes;
}

}  // namespace

TEST(Cdc, GearTables) {
    const uint64_t* g = veskCdcGearMask();
    const uint64_t* l = veskCdcGearMaskL();
    const struct {
        int index;
        uint64_t gear, gearL;
    } rows[] = {
        {0, 0xDC377E207D3C5D43, 0xB86EFC40FA78BA86},   {1, 0x626790B237A4AB52, 0xC4CF21646F4956A4},
        {2, 0xFAD9BF3A472CFE4D, 0xF5B37E748E59FC9A},   {3, 0xA2A6BC5395BBCE52, 0x454D78A72B779CA4},
        {253, 0x2EE724F1AD94F68E, 0x5DCE49E35B29ED1C}, {254, 0x0A4491E380C5CF7B, 0x148923C7018B9EF6},
        {255, 0xEB48A728AAF18D2E, 0x5DCE49E35B29ED1C},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.gear, g[r.index]) << r.index;
        EXPECT_EQ(r.gearL, l[r.index]) << r.index;
    }
    for (int i = 0; i < 255; ++i) EXPECT_EQ(g[i] << 1, l[i]) << i;
    EXPECT_EQ(g[253] << 1, l[255]);
    EXPECT_EQ(256u, std::set<uint64_t>(g, g + 256).size());
}

TEST(Cdc, LimitsAndMasks) {
    const struct {
        uint32_t average, minimum, maximum;
        int maskSBits, maskLBits;
    } rows[] = {
        {65536, 16384, 262144, 18, 14}, {65532, 16383, 262128, 17, 13}, {8, 2, 32, 5, 1},
        {1, 0, 4, 2, 0},                 {1u << 30, 1u << 28, UINT32_MAX, 32, 28},
        {UINT32_MAX, UINT32_MAX / 4, UINT32_MAX, 33, 29},
    };
    for (const auto& r : rows) {
        Cdc c(r.average);
        ASSERT_NE(nullptr, c.s);
        EXPECT_EQ(r.minimum, veskCdcStreamGetMinBlockSize(c.s)) << r.average;
        EXPECT_EQ(r.maximum, veskCdcStreamGetMaxBlockSize(c.s)) << r.average;
        EXPECT_EQ(r.maskSBits, __builtin_popcountll(c.s->maskS)) << r.average;
        EXPECT_EQ(r.maskLBits, __builtin_popcountll(c.s->maskL)) << r.average;
        EXPECT_EQ(c.s->maskS << 1, c.s->maskSShifted);
        EXPECT_EQ(c.s->maskL << 1, c.s->maskLShifted);
    }
    EXPECT_EQ(nullptr, veskCdcStreamCreate(0));
    uint32_t cut;
    Cdc c(65536);
    const Bytes d = Random(16384, 1);
    EXPECT_EQ(veskTruncated, veskCdcStreamRead(c.s, d.data(), d.size(), cut));
    EXPECT_EQ(veskInvalidParameter, veskCdcStreamRead(nullptr, d.data(), d.size(), cut));
    EXPECT_EQ(veskInvalidParameter, veskCdcStreamRead(c.s, nullptr, 100000, cut));
}

TEST(Cdc, CutRuleEdges) {
    Cdc c(65536);
    uint32_t cut;
    // Bytes whose hash never meets a mask: a repeated value whose hash settles on a non-zero top.
    int quiet = -1;
    for (int b = 0; b < 256 && quiet < 0; ++b) {
        const Bytes d(300000, static_cast<unsigned char>(b));
        if (veskCdcStreamRead(c.s, d.data(), d.size(), cut) == veskSuccess && cut == 262144) quiet = b;
    }
    ASSERT_GE(quiet, 0);
    const Bytes two(200000, static_cast<unsigned char>(quiet));
    EXPECT_EQ(veskTruncated, veskCdcStreamRead(c.s, two.data(), two.size(), cut));

    // The first minimum bytes (rounded down to even) are never hashed.
    for (uint32_t average : {65536u, 65532u}) {
        Cdc a(average);
        const uint32_t skipped = 2 * (veskCdcStreamGetMinBlockSize(a.s) / 2);
        for (uint32_t seed = 0; seed < 20; ++seed) {
            Bytes d = Random(300000, seed);
            uint32_t before = 0, after = 0;
            ASSERT_EQ(veskSuccess, veskCdcStreamRead(a.s, d.data(), d.size(), before));
            for (uint32_t i = 0; i < skipped; ++i) d[i] ^= 0x5a;
            ASSERT_EQ(veskSuccess, veskCdcStreamRead(a.s, d.data(), d.size(), after));
            EXPECT_EQ(before, after);
        }
    }

    // Average 8: no loose mask left, so without a strict cut among bytes 2 to 7 the cut is 8.
    Cdc eight(8);
    std::mt19937 rng(3);
    int at8 = 0;
    for (int i = 0; i < 2000; ++i) {
        Bytes d(40);
        for (auto& b : d) b = static_cast<unsigned char>(rng());
        ASSERT_EQ(veskSuccess, veskCdcStreamRead(eight.s, d.data(), d.size(), cut));
        EXPECT_GE(cut, 2u);
        EXPECT_LE(cut, 8u);
        at8 += cut == 8;
    }
    EXPECT_GT(at8, 1000);

    // Below an average of 8 the scan starts at 0, where a cut would give an empty block.
    for (uint32_t average = 1; average < 8; ++average) {
        const auto sizes = Cuts(Random(5000, average), average);
        EXPECT_EQ(5000u, std::accumulate(sizes.begin(), sizes.end(), 0u));
        for (uint32_t s : sizes) EXPECT_LE(s, 4 * average);
    }

    // The same bytes cut the same; a cut found in fewer bytes stays when more arrive.
    const Bytes d = Random(1 << 20, 9);
    EXPECT_EQ(Cuts(d, 4096), Cuts(d, 4096));
    ASSERT_EQ(veskSuccess, veskCdcStreamRead(c.s, d.data(), d.size(), cut));
    // A cut at i needs the pair (i, i + 1) in range.
    for (uint32_t more = cut + 2; more < cut + 3000; more += 97) {
        uint32_t again = 0;
        ASSERT_EQ(veskSuccess, veskCdcStreamRead(c.s, d.data(), more, again));
        EXPECT_EQ(cut, again);
    }
}

TEST(Cdc, PythonVersionCutsTheSame) {
    const Bytes random = Random(kLarge, 21), text = Text(kLarge, 22);
    for (const Bytes* d : {&random, &text}) EXPECT_EQ(Cuts(*d, 65536), PythonCuts(*d, 65536));
    const Bytes small = Random(300000, 23);
    for (uint32_t average : {5u, 16u, 1000u, 4096u}) EXPECT_EQ(Cuts(small, average), PythonCuts(small, average));
}

TEST(Cdc, EditsMoveOnlyTheBlocksAroundThem) {
    const Bytes original = Random(kLarge, 31);
    const auto before = Cuts(original, 65536);
    std::mt19937 rng(32);
    struct Edit {
        size_t at;
        long delta;
    };
    std::vector<Edit> edits;
    for (int i = 0; i < 100; ++i)
        edits.push_back({rng() % original.size(), long(1 + rng() % 100) * (rng() % 2 ? 1 : -1)});
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
    // Apply them back to front so that earlier positions stay valid; deletions stop at the next edit.
    Bytes edited = original;
    for (size_t i = edits.size(); i-- > 0;) {
        Edit& e = edits[i];
        const size_t limit = (i + 1 < edits.size() ? edits[i + 1].at : original.size()) - e.at;
        if (e.delta < 0) {
            e.delta = -long(std::min<size_t>(size_t(-e.delta), limit));
            edited.erase(edited.begin() + long(e.at), edited.begin() + long(e.at) - e.delta);
        } else {
            Bytes ins(size_t(e.delta));
            for (auto& b : ins) b = static_cast<unsigned char>(rng());
            edited.insert(edited.begin() + long(e.at), ins.begin(), ins.end());
        }
    }
    const auto after = Cuts(edited, 65536);
    // Block ends of the edited data, in the original's offsets.
    std::set<uint64_t> ends;
    uint64_t pos = 0;
    size_t next = 0;
    long shift = 0;
    for (uint32_t s : after) {
        pos += s;
        while (next < edits.size() && long(edits[next].at) + shift + std::max(0L, edits[next].delta) <= long(pos))
            shift += edits[next++].delta;
        ends.insert(uint64_t(long(pos) - shift));
    }
    // From the block of an edit on, cuts differ until one lands on an old cut again; from there on
    // every cut is the old one, shifted by the edits, up to the next edit's block. Cuts are found on
    // byte pairs counted from the block start, so a start moved by an odd count needs a few blocks.
    std::vector<uint64_t> oldEnds;
    uint64_t end = 0;
    for (uint32_t s : before) oldEnds.push_back(end += s);
    std::vector<bool> changed(oldEnds.size(), false);
    size_t changedBlocks = 0;
    for (size_t i = 0; i < edits.size(); ++i) {
        size_t b = size_t(std::upper_bound(oldEnds.begin(), oldEnds.end(), uint64_t(edits[i].at)) - oldEnds.begin());
        if (b > 0 && oldEnds[b - 1] == edits[i].at) --b;  // an edit at a cut moves that cut
        while (b < oldEnds.size() && !ends.count(oldEnds[b])) {
            if (!changed[b]) ++changedBlocks;
            changed[b] = true;
            ++b;
        }
    }
    for (size_t b = 0; b < oldEnds.size(); ++b)
        if (!changed[b]) {
            EXPECT_TRUE(ends.count(oldEnds[b])) << "block ending at " << oldEnds[b];
        }
    EXPECT_LT(changedBlocks, 4 * edits.size()) << "of " << oldEnds.size();
}
