/*
 * Tests the directory walks, the emptiness check, tree removal and glob matching, mostly on real
 * trees built in a scratch directory. A walk passes each entry to a callback along with the
 * caller's userData; a callback that returns false ends the walk and makes it return false as
 * well. Collect records what it is given so that tests can compare listings, while CopyEntry
 * starts a further walk for each subdirectory and so copies a whole tree.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "FileTestUtil.h"
#include "Ostrel/File.h"

using namespace Ostrel::File;

namespace {

class Walk : public filetest::ScratchDir {};

// Filled by Collect through userData. Each entry is a name and whether it was reported as a
// directory; dir keeps the directory given with the latest entry, and stopAt names the entry at
// which to end the walk.
struct Listing {
    std::vector<std::pair<std::string, bool>> entries;
    std::string dir;
    std::string stopAt;
};

// Records the entry before testing for the stop, so the entry that ends the walk is in the listing
// too.
bool Collect(const ProcessDirParms& entry) {
    auto* listing = static_cast<Listing*>(entry.userData);
    listing->dir = entry.dir;
    listing->entries.emplace_back(entry.name, entry.isDirectory != 0);
    return listing->stopAt != entry.name;
}

// Directory order is up to the file system, so listings are compared as sets.
std::set<std::pair<std::string, bool>> AsSet(const Listing& l) {
    return {l.entries.begin(), l.entries.end()};
}

// A recursive copy through the directory walk and Copy.
struct CopyJob {
    // The destination that matches the directory being walked. It must exist before the walk
    // starts, since CopyEntry creates only the directories below it.
    std::string to;
    bool ok = true;
};

// With "to" set to /dst, the entry a of /src goes to /dst/a; if it is a directory, a nested walk
// with its own job then copies its entries to /dst/a/b and so on. The first failure clears ok, and
// returning it stops the walk at every level above.
bool CopyEntry(const ProcessDirParms& entry) {
    auto* job = static_cast<CopyJob*>(entry.userData);
    const std::string from = std::string(entry.dir) + "/" + entry.name;
    const std::string to = job->to + "/" + entry.name;
    if (entry.isDirectory) {
        CopyJob sub{to};
        // The order of the conditions matters: the directory has to be there before the nested
        // walk copies anything into it.
        if (!CreateDirectory(to.c_str(), false) || !ProcessDir(from.c_str(), &sub, CopyEntry, true) ||
            !sub.ok) {
            job->ok = false;
        }
    } else if (!Copy(from.c_str(), to.c_str(), false)) {
        job->ok = false;
    }
    return job->ok;
}

}  // namespace

TEST_F(Walk, ListsEntriesOnceWithoutDotEntries) {
    mkdir(Path("d").c_str(), 0755);
    mkdir(Path("d/sub").c_str(), 0755);
    WriteText(Path("d/file"), "x");
    Listing listing;
    EXPECT_TRUE(ProcessDirFast(Path("d").c_str(), &listing, Collect, false));
    EXPECT_EQ(listing.dir, Path("d"));
    EXPECT_EQ(AsSet(listing), (std::set<std::pair<std::string, bool>>{{"file", false}, {"sub", true}}));

    Listing stopped;
    // Which entry comes first isn't known in advance, so the stop is set from the first walk; the
    // unchanged directory is expected to list in the same order again.
    stopped.stopAt = listing.entries[0].first;
    EXPECT_FALSE(ProcessDirFast(Path("d").c_str(), &stopped, Collect, false));
    EXPECT_EQ(stopped.entries.size(), 1u);
}

TEST_F(Walk, EmptinessCountsLinksButNotPipes) {
    mkdir(Path("empty").c_str(), 0755);
    Listing listing;
    EXPECT_TRUE(ProcessDirFast(Path("empty").c_str(), &listing, Collect, true));
    EXPECT_TRUE(listing.entries.empty());
    EXPECT_TRUE(IsDirectoryEmpty(Path("empty").c_str()));

    mkdir(Path("pipe").c_str(), 0755);
    // The walk reports files and directories only, so a directory that holds nothing but a pipe
    // counts as empty.
    ASSERT_EQ(mkfifo(Path("pipe/fifo").c_str(), 0644), 0);
    EXPECT_TRUE(IsDirectoryEmpty(Path("pipe").c_str()));

    mkdir(Path("link").c_str(), 0755);
    // The link itself is an entry, even though its target doesn't exist.
    ASSERT_EQ(symlink("/nowhere", Path("link/dangling").c_str()), 0);
    EXPECT_FALSE(IsDirectoryEmpty(Path("link").c_str()));

    // False can also mean that the directory could not be read; the error tells the two apart.
    // System errors are stored as 100 plus errno, so ENOENT, 2 on Linux, becomes 102.
    EXPECT_FALSE(IsDirectoryEmpty(Path("missing").c_str()));
    EXPECT_EQ(GetLastError(), 100 + ENOENT);
}

TEST_F(Walk, LinksFollowedOrReportedAsFiles) {
    mkdir(Path("d").c_str(), 0755);
    mkdir(Path("target").c_str(), 0755);
    symlink(Path("target").c_str(), Path("d/todir").c_str());
    symlink("/nowhere/at/all", Path("d/dangling").c_str());
    Listing followed;
    // With false as the last argument links are followed: the one to a directory counts as a
    // directory, and the dangling one is left out because it leads nowhere.
    EXPECT_TRUE(ProcessDirFast(Path("d").c_str(), &followed, Collect, false));
    EXPECT_EQ(AsSet(followed), (std::set<std::pair<std::string, bool>>{{"todir", true}}));
    Listing unfollowed;
    // With true the links themselves are reported, both as files, whatever they point to.
    EXPECT_TRUE(ProcessDirFast(Path("d").c_str(), &unfollowed, Collect, true));
    EXPECT_EQ(AsSet(unfollowed),
              (std::set<std::pair<std::string, bool>>{{"todir", false}, {"dangling", false}}));
}

// Some file systems give DT_UNKNOWN instead of a type, and the entry must then be looked up by
// path. The result is 1 for a directory, 0 for a file, -1 for a type the walk passes over and -2
// for an entry that could not be examined.
TEST_F(Walk, UnreportedTypesAreExaminedWithoutFollowingLinksWhenAsked) {
    mkdir(Path("target").c_str(), 0755);
    symlink(Path("target").c_str(), Path("link").c_str());
    WriteText(Path("file"), "");
    using System_File::Stacked::ClassifyEntry;
    EXPECT_EQ(ClassifyEntry(Path("link").c_str(), false, DT_UNKNOWN, true), 0);
    EXPECT_EQ(ClassifyEntry(Path("link").c_str(), false, DT_UNKNOWN, false), 1);
    EXPECT_EQ(ClassifyEntry(Path("target").c_str(), false, DT_UNKNOWN, true), 1);
    EXPECT_EQ(ClassifyEntry(Path("file").c_str(), false, DT_UNKNOWN, true), 0);
    EXPECT_EQ(ClassifyEntry(Path("missing").c_str(), false, DT_UNKNOWN, true), -2);
    // The target exists and is a directory, yet the flag for a cut path rules out the lookup,
    // since such a path could name some other entry.
    EXPECT_EQ(ClassifyEntry(Path("target").c_str(), true, DT_UNKNOWN, true), -2);  // cut: not examined
    EXPECT_EQ(ClassifyEntry("", false, DT_FIFO, true), -1);
}

TEST_F(Walk, ProcessDirReportsFilesFirst) {
    mkdir(Path("d").c_str(), 0755);
    mkdir(Path("d/b").c_str(), 0755);
    mkdir(Path("d/c").c_str(), 0755);
    WriteText(Path("d/a"), "");
    WriteText(Path("d/e"), "");
    Listing listing;
    EXPECT_TRUE(ProcessDir(Path("d").c_str(), &listing, Collect, true));
    ASSERT_EQ(listing.entries.size(), 4u);
    // Only the grouping is fixed, not the order within each group, so the test looks at the flags
    // and not at the names.
    EXPECT_FALSE(listing.entries[0].second);
    EXPECT_FALSE(listing.entries[1].second);
    EXPECT_TRUE(listing.entries[2].second);
    EXPECT_TRUE(listing.entries[3].second);
    EXPECT_EQ(listing.dir, Path("d"));

    Listing stopped;
    stopped.stopAt = listing.entries[0].first;
    EXPECT_FALSE(ProcessDir(Path("d").c_str(), &stopped, Collect, true));
    // The stop comes at a file, and directories wait until the files are done, so none may have
    // been reported.
    for (const auto& e : stopped.entries) EXPECT_FALSE(e.second);
}

TEST_F(Walk, TreeCopiedThroughTheWalkEqualsTheSource) {
    const std::string src = Path("src");
    // The tree covers nesting, an empty directory, a large binary file, an empty file and one
    // without a final newline.
    ASSERT_EQ(Run("mkdir -p '" + src + "/a/b/c' '" + src + "/empty' && head -c 300000 /dev/urandom > '" +
                  src + "/a/big' && echo hi > '" + src + "/a/b/c/small' && : > '" + src +
                  "/zero' && printf x > '" + src + "/a/b/one'"),
              0);
    const std::string dst = Path("dst");
    ASSERT_TRUE(CreateDirectory(dst.c_str(), false));
    CopyJob job{dst};
    EXPECT_TRUE(ProcessDir(src.c_str(), &job, CopyEntry, true));
    EXPECT_TRUE(job.ok);
    // diff -r returns 0 only if both trees have the same names and contents, so missing and
    // surplus entries fail as well.
    EXPECT_EQ(Run("diff -r '" + src + "' '" + dst + "'"), 0);
}

TEST_F(Walk, RemoveContentsNeverFollowsLinksIntoTheirTargets) {
    const std::string outside = Path("outside");
    ASSERT_EQ(Run("mkdir -p '" + outside + "/keep' && echo keep > '" + outside + "/keep/file'"), 0);
    const std::string victim = Path("victim");
    ASSERT_EQ(Run("mkdir -p '" + victim + "/sub/deeper' && echo a > '" + victim +
                  "/sub/deeper/f' && echo b > '" + victim + "/ro' && chmod 444 '" + victim + "/ro'"),
              0);
    // One link at the top and one a level down, so both the first directory and the recursion meet
    // one. Following either would delete keep/file outside the tree.
    ASSERT_EQ(symlink(outside.c_str(), (victim + "/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (victim + "/sub/link2").c_str()), 0);

    EXPECT_TRUE(RemoveDirectoryContents(victim.c_str(), true));  // no trailing separator: one is added
    EXPECT_TRUE(IsDirectory(victim.c_str()));
    EXPECT_TRUE(IsDirectoryEmpty(victim.c_str()));
    EXPECT_EQ(ReadText(outside + "/keep/file"), "keep\n");

    mkdir((victim + "/again").c_str(), 0755);
    // Unlike the call above, this one removes the directory itself too, and it accepts a trailing
    // separator.
    EXPECT_TRUE(RemoveDirectoryAndContents((victim + "/").c_str(), false));
    EXPECT_EQ(Exists(victim.c_str()), 0);
    EXPECT_FALSE(RemoveDirectoryContents(Path("missing").c_str(), false));
}

TEST_F(Walk, PathsThatDoNotFitAreNeverRemoved) {
    // A tree deeper than 1023 characters: the part below the limit must stay, and nothing that a
    // cut path would name instead may go.
    std::string deep = Path("deep");
    mkdir(deep.c_str(), 0755);
    const std::string component(100, 'd');
    // Each round adds 101 characters, so the final path has between 1100 and 1200, past the 1023
    // limit but still short enough for the system calls here.
    while (deep.size() < 1100) {
        deep += "/" + component;
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    WriteText(deep + "/file", "x");
    // What a cut path would name.
    const std::string cut = deep.substr(0, 1023);
    const std::string cutParent = cut.substr(0, cut.rfind('/'));
    // Joins back into the cut path. Where the cut falls inside a component, this is a sibling
    // directory with fewer than 100 d's in its name, just what a removal working on the cut path
    // would hit.
    const std::string decoy = cutParent + "/" + cut.substr(cut.rfind('/') + 1);
    mkdir(decoy.c_str(), 0755);
    WriteText(decoy + "/decoy", "keep");

    EXPECT_FALSE(RemoveDirectoryContents(Path("deep").c_str(), false));
    EXPECT_EQ(ReadText(deep + "/file"), "x");
    EXPECT_EQ(ReadText(decoy + "/decoy"), "keep");

    const std::string tooLong(1100, 'p');
    EXPECT_FALSE(RemoveDirectoryContents(("/" + tooLong).c_str(), false));
    EXPECT_FALSE(RemoveDirectory(("/" + tooLong).c_str()));
}

// Matching ignores case and must use up the whole text. A star takes any run, even an empty one,
// and a question mark exactly one character: for "abcd" against "*?d" the star takes "ab" and the
// question mark "c". A backslash makes the next character literal, and at the end of the pattern
// it stands for itself.
TEST(Glob, Patterns) {
    const struct {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"Data.001", "data.0??", true},
        {"", "*", true},
        {"anything", "*", true},
        {"a*c", "a\\*c", true},
        {"abc", "a\\*c", false},
        {"", "?", false},
        {"ab", "a", false},
        {"abc", "*?d", false},
        {"abcd", "*?d", true},
        {"x.TXT", "*.txt", true},
        {"a\\", "a\\", true},
        {"aXbXc", "a*b*c", true},
        {"abc", "a*c*", true},
        {"ab", "a*c", false},
        {"abc", "???", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SimpleGlob(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}
