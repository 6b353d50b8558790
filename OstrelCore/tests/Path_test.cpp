/*
 * Checks which paths count as absolute, how long a root prefix is, and how a path is turned into
 * an absolute one with or without following links. The fixture moves the process into directory
 * "w" under a scratch directory, so expected results are built from Path("w"). The working
 * directory belongs to the whole process, so it is put back before the base class tears down.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "FileTestUtil.h"
#include "Ostrel/File.h"

using namespace Ostrel::File;

namespace {

// The answer comes back in p.offset. EXPECT does not stop the function, so a failed request is
// recorded and the offset is still returned.
int64_t RootChars(const char* path) {
    System_File::Stacked::FileParms p = System_File::Stacked::MakeParms(System_File::Stacked::kGetRootChars);
    p.name = path;
    EXPECT_TRUE(System_File::Stacked::Execute(System_File::Stacked::GetDefault(), &p));
    return p.offset;
}

// Runs with the working directory set to a scratch directory, and puts it back afterwards.
class Paths : public filetest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        // Must come before SetWorkingDirectory, because TearDown returns to the directory saved
        // here.
        ASSERT_NE(getcwd(m_saved, sizeof m_saved), nullptr);
        ASSERT_EQ(mkdir(Path("w").c_str(), 0755), 0);
        ASSERT_TRUE(SetWorkingDirectory(Path("w").c_str()));
    }
    void TearDown() override {
        ASSERT_EQ(chdir(m_saved), 0);
        ScratchDir::TearDown();
    }
    std::string Absolute(const char* path, bool resolve = false, int size = 1024) {
        std::string out(static_cast<size_t>(size), '\0');
        MakeAbsolutePath(path, out.data(), size, resolve);
        // Building the result from c_str() stops at the first zero byte, so the zero padding of
        // the buffer does not take part in comparisons.
        return out.c_str();
    }
    char m_saved[4096];
};

}  // namespace

TEST(PathFacts, AbsoluteAndRootCharacters) {
    EXPECT_TRUE(IsAbsolutePath("/x"));
    EXPECT_TRUE(IsAbsolutePath("\\x"));
    EXPECT_FALSE(IsAbsolutePath(""));
    EXPECT_FALSE(IsAbsolutePath("x/y"));

    // The root of "/volumes/Disk/x" is "/volumes/" (9), "Disk" (4) and the slash (1), which makes
    // 14. "/Volumes/Disk" also gives 14 though it has 13 characters, so the count can pass the end
    // of the text by one.
    const struct {
        const char* path;
        int64_t root;
    } cases[] = {
        {"relative/x", 0},     {"/Users/x", 1},    {"/volumes/Disk/x", 14},
        {"/Volumes/Disk", 14}, {"/Volumesx/y", 1}, {"\\Volumes\\Disk\\x", 14},
    };
    for (const auto& c : cases) EXPECT_EQ(RootChars(c.path), c.root) << c.path;
}

TEST_F(Paths, WorkingDirectory) {
    char buffer[1024];
    ASSERT_TRUE(GetWorkingDirectory(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), Path("w"));
    EXPECT_FALSE(GetWorkingDirectory(buffer, 0));
    EXPECT_EQ(GetLastError(), 8);
    EXPECT_FALSE(GetWorkingDirectory(buffer, 4));  // too small for the path
    EXPECT_FALSE(SetWorkingDirectory(nullptr));
    EXPECT_EQ(GetLastError(), 8);
    EXPECT_FALSE(SetWorkingDirectory(Path("missing").c_str()));
}

TEST_F(Paths, MakeAbsoluteRemovesDotSegments) {
    const std::string w = Path("w");
    // A ".." removes the segment before it when a slash follows, but "/../x" and a final ".." stay
    // as they are. Double slashes shrink to one, a trailing slash is kept, and backslashes become
    // slashes.
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"a/./b/../c", w + "/a/c"}, {"/x//y/", "/x/y/"},  {"/x/y/.", "/x/y/"}, {"/../x", "/../x"},
        {"/a/b/..", "/a/b/.."},     {"a\\b", w + "/a/b"}, {"", w + "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(Absolute(c.in), c.out) << c.in;
    // Size 8 leaves room for seven characters and the terminator.
    EXPECT_EQ(Absolute("/abcdefghijkl", false, 8), "/abcdef");
    EXPECT_EQ(std::string(System_File::GetLocalPath("").c_str()), w + "/");
    EXPECT_EQ(std::string(System_File::GetLocalPath("q\\r").c_str()), w + "/q/r");
}

TEST_F(Paths, ResolveLinksFollowsExistingPrefixesOnly) {
    ASSERT_EQ(mkdir(Path("target").c_str(), 0755), 0);
    ASSERT_EQ(symlink(Path("target").c_str(), Path("w/link").c_str()), 0);
    // "new/file" does not exist, yet the link before it is resolved and the rest is appended
    // unchanged.
    EXPECT_EQ(Absolute("link/new/file", true), Path("target") + "/new/file");
    EXPECT_EQ(Absolute("link/", true), Path("target") + "/");
    EXPECT_EQ(Absolute("link", false), Path("w/link"));
    EXPECT_EQ(Absolute("missing", true), Path("w/missing"));
}

TEST(PassthroughText, HoldsShortAndLongTexts) {
    Ostrel::StringConversion_Passthrough::ToNative empty(nullptr);
    EXPECT_STREQ(empty.c_str(), "");
    Ostrel::StringConversion_Passthrough::ToNative shortText("a\\b");
    EXPECT_STREQ(shortText.c_str(), "a\\b");
    const std::string longText(1000, 'z');
    Ostrel::StringConversion_Passthrough::ToNative heap(longText.c_str());
    EXPECT_EQ(std::string(heap.c_str()), longText);
}
