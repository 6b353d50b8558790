// Inode numbers of manifest files and of the names they are asked for by.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Ostrel/Streaming.h"

using Ostrel::Streaming::InodeTracker;

TEST(InodeIdentifier, HashIsCaseBlindFnv1a) {
    // With no bytes to fold in, the hash stays at the FNV-1a 64 offset basis; a null name counts
    // as an empty one.
    EXPECT_EQ(InodeTracker::InodeIdentifier("").hash, 0xcbf29ce484222325ull);
    EXPECT_EQ(InodeTracker::InodeIdentifier(static_cast<const char*>(nullptr)).hash, 0xcbf29ce484222325ull);
    // FNV-1a 64 of "A": the upper-cased byte.
    EXPECT_EQ(InodeTracker::InodeIdentifier("a").hash, 0xaf63fc4c860222ecull);
    EXPECT_EQ(InodeTracker::InodeIdentifier("Data/File").hash, InodeTracker::InodeIdentifier("DATA/file").hash);
    // Only case is folded by the hash: the two separators are different bytes and give different
    // values.
    EXPECT_NE(InodeTracker::InodeIdentifier("Data/File").hash, InodeTracker::InodeIdentifier("Data\\File").hash);
}

TEST(InodeTracker, Numbers) {
    char cwd[1024];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    const std::string root = cwd;
    // The two paths share 7 + 1100 + 1 = 1108 characters, so a cut at 1,023 drops the part where
    // they differ.
    const std::string longA = "/vault/" + std::string(1100, 'a') + "/one";
    const std::string longB = "/vault/" + std::string(1100, 'a') + "/two";

    struct Step {
        const char* what;
        std::string name;
        std::string local;  // empty: a look-up by name alone
        bool freezeFirst;
        int32_t expected;
    };
    // The steps share one tracker and depend on their order: new files take 0, 1, 2, 3 as they
    // first appear, and a refused step answers -1 without using up a number. A step added in
    // between that brings a new file shifts the later expectations.
    const Step steps[] = {
        {"first declared file", "Maps\\Moor.dat", root + "/Maps/Moor.dat", false, 0},
        {"second local file", "Maps\\Fen.dat", root + "\\Maps\\Fen.dat", false, 1},
        {"another name for the first file", "maps/moor.dat", root + "/maps/MOOR.dat", false, 0},
        {"a name declared again for another file", "Maps\\Moor.dat", root + "/Maps/Fen.dat", false, -1},
        {"the absolute path, other case and separators", root + "/MAPS/moor.DAT", "", false, 0},
        {"the declared name itself", "Maps\\Fen.dat", "", false, 1},
        {"an undeclared file before freezing", "Maps/Heath.dat", "", false, 2},
        {"the same, relative in other case", "maps/HEATH.dat", "", false, 2},
        {"an undeclared file once frozen", "Maps/Dale.dat", "", true, -1},
        {"a known file once frozen", root + "/maps/heath.dat/", "", true, 2},
        {"an empty name", "", "", false, -1},
        {"long local paths cut before hashing", "long-one", longA, false, 3},
        {"agreeing in their first 1,023 characters", "long-two", longB, false, 3},
    };
    InodeTracker tracker;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Set on every step, so a false also thaws the tracker again: long-one can still get the
        // new number 3 after the frozen steps.
        tracker.SetFrozen(s.freezeFirst);
        const size_t names = tracker.NameCount(), inodes = tracker.InodeCount();
        const int32_t got =
            s.local.empty() ? tracker.GetInode(s.name.c_str()) : tracker.GetInode(s.name.c_str(), s.local.c_str());
        EXPECT_EQ(got, s.expected);
        // Refusals while not frozen, such as the empty name, are checked by their result alone.
        if (s.freezeFirst && s.expected == -1) {
            EXPECT_EQ(tracker.NameCount(), names);  // nothing recorded
            EXPECT_EQ(tracker.InodeCount(), inodes);
        }
    }
}
