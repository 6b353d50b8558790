// Client version texts, as the build configuration reads them.
#include <gtest/gtest.h>
#include <vesk/semantic_version.h>

#include <cstring>
#include <string>

namespace {

TEST(SemanticVersion, Parsing) {
    const struct {
        const char* text;
        bool error;
        veskSemanticVersion version;
        size_t consumed;
    } cases[] = {
        {"3.9.0", false, {3, 9, 0}, 5},
        {"3 . 9 . 0", false, {3, 9, 0}, 9},
        {"3.", false, {3, 0, 0}, 2},
        {"3.9", false, {3, 9, 0}, 3},
        {"1.2.3.4", false, {1, 2, 3}, 6},
        {"2.5.0 trailing", false, {2, 5, 0}, 6},
        {"containerless", false, {9, 99, 99}, 13},
        {"CONTainerLESS", false, {9, 99, 99}, 13},
        {"Cont", false, {9, 99, 99}, 4},
        {"containerlessx", true, {0, 0, 0}, 0},
        {"3", true, {0, 0, 0}, 1},
        {"3.x", true, {0, 0, 0}, 2},
        {"4294967296.0.0", true, {0, 0, 0}, 0},
        {"", false, {0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        // Both outputs start with values that no row expects, so a row passes only if the parser
        // writes them, on failure and on empty text too.
        veskSemanticVersion v{7, 7, 7};
        bool error = !c.error;
        const size_t n = ocFromChars(c.text, std::strlen(c.text), v, error);
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(v, c.version) << c.text;
        if (!c.error) {
            EXPECT_EQ(n, c.consumed) << c.text;
        }
    }
}

TEST(SemanticVersion, OrderAndText) {
    EXPECT_LT((veskSemanticVersion{2, 99, 99}), (veskSemanticVersion{3, 0, 0}));
    EXPECT_GT((veskSemanticVersion{3, 10, 0}), (veskSemanticVersion{3, 9, 99}));
    EXPECT_LE((veskSemanticVersion{3, 0, 0}), (veskSemanticVersion{3, 0, 0}));
    char text[16];
    EXPECT_EQ(ocToString(text, sizeof text, veskSemanticVersion{3, 12, 1}), 6u);
    EXPECT_STREQ(text, "3.12.1");
    std::strcpy(text, "keep");
    // "3.12.1" needs 7 bytes with its NUL. With 6 the buffer stays untouched, yet the full length
    // is returned, so a caller must compare the result with the buffer size.
    EXPECT_EQ(ocToString(text, 6, veskSemanticVersion{3, 12, 1}), 6u);  // no room for the NUL
    EXPECT_STREQ(text, "keep");
}

}  // namespace
