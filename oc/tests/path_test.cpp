/*
 * Runs path functions that write into a buffer of limited size, and compares the text they leave
 * with the expected one. Most cases sit in one table: each row names an operation, RunCase calls
 * the matching function and checks that it kept within its size, and the test compares the
 * returned string. Further tests cover in-place use, functions that return pointers into their
 * argument, and the checked join, which reports an error where the plain join resolves or cuts.
 * Expected results use '/' throughout, though '\\' is accepted as a separator on input.
 */
#include "oc/path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

enum Op { Normalize, Concat, Dir, Base, Relative, RelativeFromDir, Resolve, SetExt, AppendExt, Escape };

// One row of the table. Operations with a single input leave b null, and Concat and Escape also
// accept null as a real input.
struct Case {
    Op op;
    const char* a;
    const char* b;
    const char* want;
    // The size the function is told, terminator included. It must not exceed the 128 bytes of the
    // buffer in RunCase; rows that test cutting set it small.
    size_t size = 64;
};

// Fills the buffer with '#' first, so that a missing terminator or a write past the given size can
// be seen afterwards. The result is copied into a string, as the buffer ends with the call.
std::string RunCase(const Case& c) {
    char buf[128];
    memset(buf, '#', sizeof buf);
    switch (c.op) {
        case Normalize:
            // ".." removes the component before it, but is kept where there is none: "a/../../b"
            // becomes "../b". Only the final text has to fit: "abc/def/../x" gives "abc/x" in 6
            // bytes, although "abc/def" alone would need 8.
            ocNormalizePath(buf, c.size, c.a);
            break;
        case Concat:
            // A rooted second path replaces the first, so "/a" with "/etc/x" gives "/etc/x".
            // Otherwise the joined text is normalized as well, and cut if too long.
            ocConcatPath(buf, c.size, c.a, c.b);
            break;
        case Dir:
            // Cuts at the last separator and drops it, so "/a/b/" gives "/a/b" and "/a" gives an
            // empty text.
            ocDirName(buf, c.size, c.a);
            break;
        case Base:
            ocBaseName(buf, c.size, c.a);
            break;
        case Relative:
            // The first path names a file, so its last component does not count as a directory:
            // from "/a/b/c" to "/a/b/d" is just "d".
            ocMakeRelativePath(buf, c.size, c.a, c.b);
            break;
        case RelativeFromDir:
            // Here the whole first path is the directory. Shared text counts only up to a
            // separator: "/a/bx" and "/a/b/d" have "/a/b" in common, yet the result is "../b/d".
            ocMakeRelativePathFromDirectory(buf, c.size, c.a, c.b);
            break;
        case Resolve:
            // Relative to the directory that holds the first path: "file.txt" is dropped before
            // "../x" is applied, which gives "/a/x".
            ocResolveRelativePath(buf, c.size, c.a, c.b);
            break;
        case SetExt:
            // Dots leading the new extension are dropped, so "md" and ".md" act alike, and an
            // empty one removes the old. With 5 bytes "abc.txt" becomes "abc", since no dot is
            // left without a letter behind it.
            ocSetExtension(buf, c.size, c.a, c.b);
            break;
        case AppendExt:
            ocAppendExtension(buf, c.size, c.a, c.b);
            break;
        case Escape:
            // The last argument replaces each refused byte, and null drops it. Bytes are counted,
            // not characters, so a two-byte UTF-8 letter becomes "__". A replacement may be cut:
            // "[x]" ends as "[x" in 5 bytes.
            ocEscapePathSegment(buf, c.size, c.a, c.b);
            break;
    }
    EXPECT_NE(memchr(buf, '\0', c.size), nullptr) << "unterminated";
    EXPECT_LT(strlen(buf), c.size);
    // Nothing beyond the size is touched.
    for (size_t i = c.size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#');
    return buf;
}

TEST(Path, NormalizeJoinSplitAndRelativeCases) {
    const Case cases[] = {
        {Normalize, "/a/b/../c/./d/", nullptr, "/a/c/d/"},
        {Normalize, "./a", nullptr, "a"},
        {Normalize, "../a", nullptr, "../a"},
        {Normalize, "a/../../b", nullptr, "../b"},
        {Normalize, "/a/..", nullptr, "/"},
        {Normalize, "/a/../../b", nullptr, "/../b"},
        {Normalize, "/../a", nullptr, "/../a"},
        {Normalize, "a/..", nullptr, ""},
        {Normalize, "a/b/..", nullptr, "a/"},
        {Normalize, ".", nullptr, ""},
        {Normalize, "/.", nullptr, "/"},
        {Normalize, "///a//b", nullptr, "//a/b"},
        {Normalize, "C:\\Foo\\bar", nullptr, "c:/Foo/bar"},
        {Normalize, "a\\b\\c", nullptr, "a/b/c"},
        {Normalize, "", nullptr, ""},
        {Normalize, "//", nullptr, "//"},
        {Normalize, "/", nullptr, "/"},
        {Normalize, "a/b/", nullptr, "a/b/"},
        {Normalize, "../..", nullptr, "../.."},
        {Normalize, "../a/..", nullptr, "../"},
        {Normalize, "abc/def/../x", nullptr, "abc/x", 6},
        {Normalize, "abcdefgh", nullptr, "abc", 4},
        {Normalize, "/abc", nullptr, "", 1},

        {Concat, "/a", "b", "/a/b"},
        {Concat, "/a/", "b/../c", "/a/c"},
        {Concat, "/a\\", "b", "/a/b"},
        {Concat, "/a", "", "/a/"},
        {Concat, "/a", nullptr, "/a/"},
        {Concat, "", "b", "b"},
        {Concat, "/a", "/etc/x", "/etc/x"},
        {Concat, "/a", "C:/x", "c:/x"},
        {Concat, "/a", "ab:/x", "ab:/x"},
        {Concat, "/a", "a/b:/x", "/a/a/b:/x"},
        {Concat, "/base", "../../x", "/../x"},
        {Concat, "/abc", "defgh", "/abc/d", 7},

        {Dir, "/a/b/", nullptr, "/a/b"},
        {Dir, "/a", nullptr, ""},
        {Dir, "a", nullptr, ""},
        {Dir, "a/b\\c", nullptr, "a/b"},
        {Dir, "/abc/d", nullptr, "/a", 3},
        {Base, "/a/b/", nullptr, ""},
        {Base, "/a/b", nullptr, "b"},
        {Base, "a\\b", nullptr, "b"},
        {Base, "name", nullptr, "name"},

        {Resolve, "/a/b/file.txt", "c/d", "/a/b/c/d"},
        {Resolve, "/a/b/file.txt", "../x", "/a/x"},
        {Resolve, "file.txt", "x", "x"},

        {RelativeFromDir, "/a/b", "/a/b/c", "c"},
        {RelativeFromDir, "/a/b", "/a/x/y", "../x/y"},
        {RelativeFromDir, "/a/b", "/a", "../"},
        {RelativeFromDir, "/a/b", "/a/b", ""},
        {RelativeFromDir, "/a/bx", "/a/b/d", "../b/d"},
        {RelativeFromDir, "/", "/x/y", "/x/y"},
        {RelativeFromDir, "/a", "/ab", "..//ab"},
        {RelativeFromDir, "/a\\b", "/a/b/c", "c"},
        {Relative, "/a/b/c", "/a/b/d", "d"},
        {Relative, "/a/b/c", "/a/x/y", "../x/y"},
        {Relative, "/a/b", "/a/b/c/d", "b/c/d"},
        {Relative, "/a/b/c", "/a/b", ""},
        {Relative, "/a/bx/d", "/a/b/d", "../b/d"},
        {Relative, "/x", "/y/z", "y/z"},
        {Relative, "a/b", "c/d", "../c/d"},
        {Relative, "/a/b/c/d", "/x", "../../../x", 11},
        {Relative, "/a/b/c/d", "/x", "../../..", 9},

        {SetExt, "a.txt", "md", "a.md"},
        {SetExt, "a.txt", ".md", "a.md"},
        {SetExt, "a.b.c", "..d", "a.b.d"},
        {SetExt, "a.txt", "", "a"},
        {SetExt, "abc.txt", "md", "abc.m", 6},
        {SetExt, "abc.txt", "md", "abc", 5},
        {SetExt, "dir.x/name", "y", "dir.x/name.y"},
        {AppendExt, "a.txt", "md", "a.txt.md"},
        {AppendExt, ".bashrc", "bak", ".bashrc.bak"},

        {Escape, "a/b:c", nullptr, "abc"},
        {Escape, "a/b:c", "_", "a_b_c"},
        {Escape, "...", nullptr, ""},
        {Escape, "a. . .", nullptr, "a"},
        {Escape, "  a b  ", nullptr, "a b"},
        {Escape, "\xc3\xa9", "_", "__"},
        {Escape, ".", nullptr, "."},
        {Escape, "..", nullptr, ".."},
        {Escape, "a<b>c|d?e*f\"g\\h\ti", "", "abcdefghi"},
        {Escape, "ab/cd", "[x]", "ab[x", 5},
        {Escape, "a/b/c", "--", "a-", 3},
    };
    for (const Case& c : cases) {
        // A null b is swapped for a text, because streaming a null char pointer is undefined.
        EXPECT_EQ(RunCase(c), c.want)
            << "op " << c.op << " \"" << c.a << "\" \"" << (c.b ? c.b : "(null)") << "\" size " << c.size;
    }
}

TEST(Path, NormalizeInPlaceAndJoinOntoTheBuffer) {
    char buf[32] = "/a/./b//../c\\d/";
    // Source and destination are the same buffer, so the text is rewritten while it is being read.
    ocNormalizePath(buf, sizeof buf, buf);
    EXPECT_STREQ(buf, "/a/c/d/");
    char join[32] = "/root";
    // A null base means that the buffer already holds it. The next join passes the buffer itself
    // as the base, which must work the same way.
    ocConcatPath(join, sizeof join, nullptr, "x/y");
    EXPECT_STREQ(join, "/root/x/y");
    ocConcatPath(join, sizeof join, join, "../z");
    EXPECT_STREQ(join, "/root/x/z");
}

TEST(Path, RootsExtensionsAndBaseNames) {
    // A root is a leading separator, or a name, a colon and a separator. "C:x" lacks the
    // separator, ":/x" the name, and in "a/b:/x" a slash comes before the colon.
    EXPECT_TRUE(ocIsRootPath("/x"));
    EXPECT_TRUE(ocIsRootPath("\\x"));
    EXPECT_TRUE(ocIsRootPath("C:/x"));
    EXPECT_TRUE(ocIsRootPath("ab:\\x"));
    EXPECT_FALSE(ocIsRootPath(""));
    EXPECT_FALSE(ocIsRootPath(":/x"));
    EXPECT_FALSE(ocIsRootPath("a/b:/x"));
    EXPECT_FALSE(ocIsRootPath("C:x"));
    EXPECT_FALSE(ocIsRootPath("name"));

    // The result points into the argument. Without an extension it points at the terminator, not
    // null, and a dot in a directory name does not count.
    const char* p = "/x.y/z";
    EXPECT_EQ(ocGetExtension(p), p + strlen(p));
    const char* q = "a..b";
    EXPECT_EQ(ocGetExtension(q), q + 2);
    EXPECT_STREQ(ocGetExtension("a.tar.gz"), ".gz");
    EXPECT_STREQ(ocGetExtension("a."), ".");
    EXPECT_STREQ(ocGetExtension(".bashrc"), "");
    // The extension is removed in place, so this needs a writable array and not a literal. A name
    // whose only dot comes first has no extension and stays whole.
    char bashrc[] = ".bashrc";
    ocRemoveExtension(bashrc);
    EXPECT_STREQ(bashrc, ".bashrc");
    char file[] = "dir/file.txt";
    ocRemoveExtension(file);
    EXPECT_STREQ(file, "dir/file");
    EXPECT_STREQ(ocGetBaseName("a/b\\c"), "c");
    char writable[] = "x/y";
    EXPECT_EQ(ocGetBaseName(writable), writable + 2);
    EXPECT_EQ(ocGetExtension(writable), writable + 3);
}

// Names that come from downloaded lists or archives must stay inside the folder they are joined to.
TEST(Path, CheckedJoinKeepsDownloadedNamesInsideTheBase) {
    struct Checked {
        const char* name;
        ocResult result;
        const char* want;
    } cases[] = {
        {"data/file.bin", ocResult::Success, "/store/data/file.bin"},
        {"./a/./b", ocResult::Success, "/store/a/b"},
        {"a..b/c.", ocResult::Success, "/store/a..b/c."},
        {"..", ocInternalResult(ocInternalCode::InvalidArgument), ""},
        {"../escape", ocInternalResult(ocInternalCode::InvalidArgument), ""},
        {"a/../../escape", ocInternalResult(ocInternalCode::InvalidArgument), ""},
        {"a\\..\\..\\escape", ocInternalResult(ocInternalCode::InvalidArgument), ""},
        {"/etc/passwd", ocInternalResult(ocInternalCode::InvalidArgument), ""},
        {"\\etc\\passwd", ocInternalResult(ocInternalCode::InvalidArgument), ""},
        {"C:/windows", ocInternalResult(ocInternalCode::InvalidArgument), ""},
        {"", ocInternalResult(ocInternalCode::InvalidArgument), ""},
        {"a-name-that-is-far-too-long-for-the-buffer", ocInternalResult(ocInternalCode::ResultTooLarge), ""},
    };
    for (const Checked& c : cases) {
        // The longest name has 42 characters and would need 50 bytes with "/store/" and the
        // terminator.
        char buf[40];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(ocConcatPathChecked(buf, sizeof buf, "/store", c.name), c.result) << c.name;
        // A refused join leaves an empty text, not a partial path. Dots inside a component, as in
        // "a..b", are no step upwards and pass.
        EXPECT_STREQ(buf, c.want) << c.name;
        // The test alone agrees with the join on every name it refuses as leaving the base.
        EXPECT_EQ(ocIsNameInside(c.name), c.result != ocInternalResult(ocInternalCode::InvalidArgument)) << c.name;
    }
    // Null is refused here and by the checked join, whereas ocConcatPath takes a null second path
    // as empty.
    EXPECT_FALSE(ocIsNameInside(nullptr));
    char buf[16];
    EXPECT_EQ(ocConcatPathChecked(buf, sizeof buf, "/s", nullptr),
              ocInternalResult(ocInternalCode::InvalidArgument));
    // Exactly fitting: "/s" + "/" + 12 characters is 15.
    EXPECT_EQ(ocConcatPathChecked(buf, sizeof buf, "/s", "abcdefghijkl"), ocResult::Success);
    EXPECT_STREQ(buf, "/s/abcdefghijkl");
    // One character more needs 17 bytes, and the call reports this where ocConcatPath would cut
    // the path.
    EXPECT_EQ(ocConcatPathChecked(buf, sizeof buf, "/s", "abcdefghijklm"),
              ocInternalResult(ocInternalCode::ResultTooLarge));
    // The unchecked join still resolves ".." and takes absolute names, which callers of their own paths
    // rely on.
    ocConcatPath(buf, sizeof buf, "/store", "../x");
    EXPECT_STREQ(buf, "/x");
    // Escaping keeps "." and ".."; the checked join rejects what comes of a downloaded "..".
    char seg[8];
    ocEscapePathSegment(seg, sizeof seg, "..", "_");
    char out[32];
    EXPECT_EQ(ocConcatPathChecked(out, sizeof out, "/store", seg),
              ocInternalResult(ocInternalCode::InvalidArgument));
}

}  // namespace
