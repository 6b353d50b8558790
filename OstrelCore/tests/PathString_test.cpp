/*
 * Checks the path helpers on plain character buffers, mostly with tables of inputs and expected
 * strings. Both slash styles count as separators, and several helpers take the style of the first
 * one they meet. Sizes are whole buffer sizes including the terminator, so many rows use a buffer
 * that is slightly too small, and null or empty input is tried throughout.
 */
#include "Ostrel/PathString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace S = Ostrel::String;

namespace {

TEST(PathString, SeparatorsAndInvalidCharacters) {
    // The first separator in the string decides; '/' is the answer when there is none.
    EXPECT_EQ(S::SeparatorExemplar("a\\b/c"), '\\');
    EXPECT_EQ(S::SeparatorExemplar("a/b\\c"), '/');
    EXPECT_EQ(S::SeparatorExemplar("abc"), '/');
    EXPECT_EQ(S::SeparatorExemplar(nullptr), '/');

    EXPECT_FALSE(S::ContainsInvalidPathCharacters("a\\b"));
    // A backslash is accepted here, while '/' and ':' are among the rejected characters.
    EXPECT_TRUE(S::ContainsInvalidPathCharacters("a:b"));
    for (const char* bad : {"\"", "*", "/", ":", "<", ">", "?", "|"})
        EXPECT_TRUE(S::ContainsInvalidPathCharacters((std::string("x") + bad).c_str())) << bad;
    EXPECT_FALSE(S::ContainsInvalidPathCharacters(""));
    EXPECT_FALSE(S::ContainsInvalidPathCharacters(nullptr));

    const char* p = "a/b\\c";
    EXPECT_EQ(S::FindPathSeparator(p, 10), p + 1);
    EXPECT_EQ(S::FindPathSeparator(p, 1), nullptr);
    EXPECT_EQ(S::FindPathSeparator(p, 0), nullptr);
    EXPECT_EQ(S::FindPathSeparatorReverse(p, 10), p + 3);
    // The second argument limits the search to that many characters. Length 3 covers only "a/b",
    // so the backslash at index 3 is out of reach and index 1 is found; length 10 stops at the
    // terminator.
    EXPECT_EQ(S::FindPathSeparatorReverse(p, 3), p + 1);
    EXPECT_EQ(S::FindPathSeparator(static_cast<const char*>(nullptr), 10), nullptr);
}

TEST(PathString, FileNamesAndExtensions) {
    char path[] = "/usr/lib\\x.tar.gz";
    EXPECT_STREQ(S::FindFilename(path), "x.tar.gz");
    EXPECT_STREQ(S::FindFilename("plain"), "plain");
    EXPECT_STREQ(S::FindFilename(static_cast<char*>(nullptr)), "");

    // Only a dot after the last separator counts, so "dir.old/file" has no extension. A leading
    // dot does count, which makes all of ".profile" an extension.
    struct Case {
        const char* path;
        const char* extension;
        const char* withDot;
    } cases[] = {
        {"archive.tar.gz", "gz", ".gz"},
        {".profile", "profile", ".profile"},
        {"dir.old/file", "", ""},
        {"a\\b.c\\d.e", "e", ".e"},
        {"name.", "", "."},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(S::FindExtension(c.path), c.extension) << c.path;
        EXPECT_STREQ(S::FindExtensionWithLeadingDot(c.path), c.withDot) << c.path;
    }
    const char* noExtension = "dir.old/file";
    // With no extension the result points at the path's own terminator and not at some other empty
    // string, so a caller can still use it as a position in the path.
    EXPECT_EQ(S::FindExtension(noExtension), noExtension + strlen(noExtension));
    EXPECT_STREQ(S::FindExtension(static_cast<const char*>(nullptr)), "");
}

TEST(PathString, ForceAndStripTrailingSeparator) {
    struct Case {
        const char* path;
        int size;
        char separator;
        const char* result;
    } cases[] = {
        {"dir", 16, 0, "dir/"}, {"a\\b", 16, 0, "a\\b\\"}, {"a/b\\", 16, '/', "a/b/"},
        {"x", 2, 0, "/"},       {"a/b/", 16, 0, "a/b/"},   {"", 16, 0, "/"},
        {"abc", 4, 0, "ab/"},   {"abc", 1, 0, "abc"},      {"a\\", 3, '\\', "a\\"},
    };
    for (const Case& c : cases) {
        char buffer[32] = {};
        strcpy(buffer, c.path);
        // The filler makes a write past the given size visible: the bytes from that position on
        // are saved before the call and compared after it.
        memset(buffer + strlen(c.path) + 1, '#', sizeof buffer - strlen(c.path) - 1);
        std::string beyond(buffer + c.size, buffer + sizeof buffer);
        S::ForceTrailingSeparator(buffer, c.size, c.separator);
        EXPECT_STREQ(buffer, c.result) << c.path << " size " << c.size;
        EXPECT_EQ(std::string(buffer + c.size, buffer + sizeof buffer), beyond) << c.path;
    }
    S::ForceTrailingSeparator(nullptr, 10);

    char strip[] = "a//";
    // Only one separator is removed per call.
    S::StripTrailingSeparator(strip);
    EXPECT_STREQ(strip, "a/");
    char back[] = "a\\";
    S::StripTrailingSeparator(back);
    EXPECT_STREQ(back, "a");
    char none[] = "";
    S::StripTrailingSeparator(none);
    S::StripTrailingSeparator(nullptr);
}

TEST(PathString, NativeAndConsistentCopies) {
    char out[16];
    S::MakeNativePath("a\\b\\c/d", out, sizeof out);
    EXPECT_STREQ(out, "a/b/c/d");
    S::MakeUnivPath("a\\b\\c", out, 4);
    // Size 4 leaves room for three characters and the terminator.
    EXPECT_STREQ(out, "a/b");
    S::MakeNativePath(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");

    struct Case {
        const char* source;
        int size;
        const char* result;
    } cases[] = {
        {"a/b\\c/d", 16, "a/b/c/d"},
        {"a\\b/c", 16, "a\\b\\c"},
        {"abc", 16, "abc"},
        {"a\\b/c", 4, "a\\b"},
        {"abc", 1, ""},
        {nullptr, 16, ""},
    };
    for (const Case& c : cases) {
        char buffer[16] = "junk";
        S::MakeConsistentPath(c.source, buffer, c.size);
        EXPECT_STREQ(buffer, c.result) << (c.source ? c.source : "null");
    }
    char untouched[4] = "abc";
    // With size 0 not even a terminator may be written.
    S::MakeConsistentPath("x", untouched, 0);
    EXPECT_STREQ(untouched, "abc");
}

TEST(PathString, SplitPath) {
    struct Case {
        const char* path;
        int directorySize, nameSize;
        const char* directory;
        const char* name;
    } cases[] = {
        {"/usr/lib/x.dylib", 32, 32, "/usr/lib/", "x.dylib"},
        {"name.txt", 32, 32, "", "name.txt"},
        {"c:\\dir\\file", 32, 32, "c:\\dir\\", "file"},
        {"/usr/lib/x.dylib", 5, 3, "/usr", "x."},
        {nullptr, 32, 32, "", ""},
    };
    for (const Case& c : cases) {
        // Filled with text first, so the null path must really write empty strings into both.
        char directory[32] = "junk", name[32] = "junk";
        S::SplitPath(c.path, directory, c.directorySize, name, c.nameSize);
        EXPECT_STREQ(directory, c.directory);
        EXPECT_STREQ(name, c.name);
    }
    char inPlace[] = "/var/log/app.log";
    char name[16];
    // The path is also the directory buffer, so the file name must survive the directory being
    // shortened in place.
    S::SplitPath(inPlace, inPlace, sizeof inPlace, name, sizeof name);
    EXPECT_STREQ(inPlace, "/var/log/");
    EXPECT_STREQ(name, "app.log");
    S::SplitPath("a/b", nullptr, 0, nullptr, 0);
}

TEST(PathString, JoinPath) {
    struct Case {
        const char* first;
        const char* second;
        int size;
        const char* result;
    } cases[] = {
        {"C:\\data", "/logs/x.txt", 64, "C:\\data\\logs\\x.txt"},
        {"", "/a/b", 64, "a/b"},
        {nullptr, "\\x", 64, "x"},
        {"/usr/", "lib", 64, "/usr/lib"},
        {"/usr\\", "//lib", 64, "/usr/lib"},
        {"base", "name", 64, "base/name"},
        {"base", nullptr, 64, "base/"},
        {"/usr", "library", 8, "/usr/li"},
        {"abcdef", "x", 4, "ab/"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        memset(buffer, '#', sizeof buffer);
        S::JoinPath(buffer, c.size, c.first, c.second);
        EXPECT_STREQ(buffer, c.result)
            << (c.first ? c.first : "null") << " + " << (c.second ? c.second : "null");
        // At the full size of 64 this index would lie outside the array, so the guard byte is
        // checked only for the smaller sizes.
        if (c.size < 64) {
            EXPECT_EQ(buffer[c.size], '#');
        }
    }
    char untouched[4] = "abc";
    S::JoinPath(untouched, 0, "x", "y");
    EXPECT_STREQ(untouched, "abc");
    S::JoinPath(nullptr, 10, "x", "y");
}

}  // namespace
