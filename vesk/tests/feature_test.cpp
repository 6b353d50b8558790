/*
 * Exercises version requirements, which are parsed from text, matched against versions and printed
 * back, and the feature gates that answer for a single version. Text goes through Req into a
 * requirement, which is then matched or handed to Text for its canonical form. The gate table is
 * separate and calls predicates with versions at or near the point where their answer changes.
 */
#include <gtest/gtest.h>
#include "version/feature.h"

#include <cstring>
#include <string>
#include <vector>

namespace {
using V = veskSemanticVersion;

veskSemanticVersionRequirement Req(const char* text, bool* errorOut = nullptr, size_t* consumed = nullptr) {
    // The odd starting values show whether a failed parse really resets the output: Errors expects
    // none of the 7.7.7 bounds or the 0xFF flags to survive. The error flag starts true so that a
    // successful parse has to clear it.
    veskSemanticVersionRequirement r{{7, 7, 7}, {7, 7, 7}, 0xFF};
    bool error = true;
    size_t n = ocFromChars(text, std::strlen(text), r, error);
    if (errorOut) *errorOut = error;
    if (consumed) *consumed = n;
    return r;
}

std::string Text(const veskSemanticVersionRequirement& r) {
    char buf[64];
    size_t n = ocToString(buf, sizeof buf, r);
    // The returned length leaves out the terminator, so it must equal strlen whenever the text
    // fits.
    EXPECT_EQ(n, std::strlen(buf));
    return buf;
}
}  // namespace

TEST(Requirement, ParseMatchAndPrint) {
    struct Case {
        const char* text;
        const char* canonical;
        std::vector<V> in, out;
    } cases[] = {
        {"[,3.0.0)", "[,3.0.0)", {{2, 99, 99}, {0, 0, 0}}, {{3, 0, 0}, {3, 0, 1}}},
        {"3.9.0", "3.9.0", {{3, 9, 0}, {4, 0, 0}}, {{3, 8, 99}}},
        {"3.9.2", "3.9.2", {{3, 9, 2}, {4, 0, 0}}, {{3, 9, 1}}},
        {"[3.8.0, 3.9.0)", "[3.8.0,3.9.0)", {{3, 8, 0}, {3, 8, 99}}, {{3, 9, 0}, {3, 7, 9}}},
        {"[3.0.0]", "[3.0.0]", {{3, 0, 0}}, {{3, 0, 1}, {2, 9, 9}}},
        {"(3.0.0)", "3.0.0", {{3, 0, 1}, {9, 0, 0}}, {{3, 0, 0}}},
        {"[3.0.0,]", "3.0.0", {{3, 0, 0}, {5, 0, 0}}, {{2, 0, 0}}},
        {" ( 1.0.0 , 2.0.0 ] ", "(1.0.0,2.0.0]", {{1, 0, 1}, {2, 0, 0}}, {{1, 0, 0}, {2, 0, 1}}},
    };
    // A lone version is a minimum with no upper end, so 3.9.0 accepts 4.0.0, while [3.0.0] accepts
    // only that version. Printing drops spaces and shortens [3.0.0,] to 3.0.0.
    for (const auto& c : cases) {
        bool error = true;
        auto r = Req(c.text, &error);
        EXPECT_FALSE(error) << c.text;
        EXPECT_EQ(c.canonical, Text(r)) << c.text;
        for (const V& v : c.in) EXPECT_TRUE(veskSemanticVersionMatches(r, v)) << c.text;
        for (const V& v : c.out) EXPECT_FALSE(veskSemanticVersionMatches(r, v)) << c.text;
    }
}

TEST(Requirement, Errors) {
    for (const char* text :
         {"1.0.0,2.0.0,3.0.0", "]3.0.0[", "3.0.0]", "[3.0.0", "[1.0.0,2.0.0", "{1.0.0}", "[x]"}) {
        bool error = false;
        auto r = Req(text, &error);
        EXPECT_TRUE(error) << text;
        EXPECT_EQ((veskSemanticVersionRequirement{}.flags), r.flags) << text;
        EXPECT_EQ(veskInvalidSemanticVersion, r.minimum) << text;
        EXPECT_EQ(veskInvalidSemanticVersion, r.maximum) << text;
        EXPECT_TRUE(veskSemanticVersionMatches(r, V{1, 2, 3})) << text;  // zero-filled matches anything
    }
    veskSemanticVersionRequirement zero{};
    EXPECT_EQ("[,]", Text(zero));
    // Flags alone can rule out a version: with this value and empty bounds, 1.0.0 is refused,
    // though a zero-filled requirement accepts 1.2.3.
    veskSemanticVersionRequirement never{{}, {}, 6};
    EXPECT_FALSE(veskSemanticVersionMatches(never, V{1, 0, 0}));
}

TEST(Requirement, TextIsAllOrNothing) {
    auto r = Req("[3.8.0, 3.9.0)");
    // The text is 13 characters and needs 14 bytes with its terminator. In 13 bytes nothing is
    // written, yet the needed length is returned, so a result not below the buffer size means no
    // text.
    char buf[13];
    std::strcpy(buf, "keep");
    EXPECT_EQ(13u, ocToString(buf, sizeof buf, r));
    EXPECT_STREQ("keep", buf);
    char fit[14];
    EXPECT_EQ(13u, ocToString(fit, sizeof fit, r));
    EXPECT_STREQ("[3.8.0,3.9.0)", fit);
}

TEST(FeatureGates, Table) {
    const V v2_99{2, 99, 99}, v3{3, 0, 0}, v3_8{3, 8, 0}, v3_9{3, 9, 0}, v3_9_2{3, 9, 2}, v3_12_1{3, 12, 1};
    EXPECT_TRUE(veskFeatureIsV2FullFileEncodingEnabled(v2_99));
    EXPECT_FALSE(veskFeatureIsV2FullFileEncodingEnabled(v3));
    // An unknown version counts as old for this gate: on at 2.99.99, off at 3.0.0, on again for
    // the invalid version.
    EXPECT_TRUE(veskFeatureIsV2FullFileEncodingEnabled(veskInvalidSemanticVersion));
    EXPECT_TRUE(veskFeatureIsCDCEncodingEnabled(v3_9));
    EXPECT_FALSE(veskFeatureIsCDCEncodingEnabled(v3_8));
    EXPECT_TRUE(veskFeatureIsEHeaderCHashesEnabled(v3_12_1));
    // The record versions hand over without overlap at the tested points: V1 is on at 3.0.0 and
    // off at 3.8.0, where V2 starts, and V2 is off at 3.9.0, where V3 is on.
    EXPECT_TRUE(veskFeatureIsV1BsDiffRecordEnabled(v3));
    EXPECT_FALSE(veskFeatureIsV1BsDiffRecordEnabled(v3_8));
    EXPECT_TRUE(veskFeatureIsV2BsDiffRecordEnabled(v3_8));
    EXPECT_FALSE(veskFeatureIsV2BsDiffRecordEnabled(v3_9));
    EXPECT_TRUE(veskFeatureIsV3BsDiffRecordEnabled(v3_9));
    EXPECT_TRUE(veskFeatureIsV1BlockDiffRecordEnabled(v2_99));
    EXPECT_TRUE(veskFeatureIsV2BlockDiffRecordEnabled(v3));
    EXPECT_FALSE(veskFeatureIsV2BlockDiffRecordEnabled(v3_9));
    EXPECT_TRUE(veskFeatureIsV3BlockDiffRecordEnabled(v3_9));
    // Patch numbers count here: 3.6.1 turns the gate on and 3.6.0 does not.
    EXPECT_TRUE(veskFeatureIsV1ReencodeRecordEnabled(V{3, 6, 1}));
    EXPECT_FALSE(veskFeatureIsV1ReencodeRecordEnabled(V{3, 6, 0}));
    EXPECT_TRUE(veskFeatureIsV2ReencodeRecordEnabled(v3_9));
    EXPECT_TRUE(veskFeatureIsV2InstallManifestEnabled(v3_9_2));
    EXPECT_FALSE(veskFeatureIsV2InstallManifestEnabled(V{3, 9, 1}));
    EXPECT_TRUE(veskFeatureIsV2SizeManifestEnabled(v3_12_1));
    EXPECT_FALSE(veskFeatureIsV2SizeManifestEnabled(V{3, 12, 0}));
}
