/*
 * Runs the permission repair and its helper functions on real trees in a temporary folder, then
 * compares modes, owners and log lines with what is expected. The fixture builds each tree from a
 * table of names and modes and reads modes back without following a final link. Other tests cover
 * exclusions, links that change during the walk, the user registry folder and access checks. The
 * last two need root and skip themselves otherwise. PKEXEC_UID influences ownership, so it is
 * cleared before and after each test.
 */
#include "Bootstrapper/PermissionRepair.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "../../logging/tests/support/CaptureSink.h"
#include "Permissions/Permissions.h"

using Bootstrapper::RepairFileOrFolderPermissions;

namespace {

class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/permtree_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // mkdtemp creates the folder with mode 0700; the tests start from one that others can
        // enter.
        chmod(root.c_str(), 0755);
        unsetenv("PKEXEC_UID");
    }
    void TearDown() override {
        unsetenv("PKEXEC_UID");
        // Owner rights are restored first, because a folder without write or search permission
        // could not be emptied by an ordinary user.
        std::system(("chmod -R u+rwx '" + root + "' 2>/dev/null; rm -rf '" + root + "'").c_str());
    }
    // Folders end in "/"; modes are set after everything exists.
    void Make(const std::map<std::string, mode_t>& entries) {
        // The map is sorted by name, so "t/" comes before "t/a" and the folder exists when the
        // file is written.
        for (const auto& [name, mode] : entries) {
            const std::string p = root + "/" + name;
            if (name.back() == '/') std::system(("mkdir -p '" + p + "'").c_str());
            else std::ofstream(p) << "x";
        }
        // Going backwards sets children before their parents, so a parent that loses its search
        // permission cannot block changing a child. The explicit chmod also makes the result
        // independent of the umask.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            chmod((root + "/" + it->first).c_str(), it->second);
    }
    // Returns the permission bits with setuid, setgid and sticky. A path that does not exist gives
    // 0, which looks the same as a mode of 0000.
    mode_t Mode(const std::string& name) {
        struct stat st;
        return lstat((root + "/" + name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // args goes to the shell unquoted, so a caller can add its own pipe, as the immutable test
    // does with grep. An empty result means nothing matched.
    std::string Find(const std::string& args) {
        std::string out;
        if (FILE* p = popen(("find '" + root + "' " + args + " | sort").c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
            pclose(p);
        }
        return out;
    }
    std::string root;
};

TEST_F(Tree, ModesDepthsForceAndExclusions) {
    struct Case {
        const char* what;
        // -1 walks everything and 0 looks at the top alone, but an entry that needed repair has
        // its whole subtree walked regardless of the limit.
        int depth;
        // Without force, entries that are accessible enough are left alone, even at 0777. With
        // force, every entry is brought to 0755 or 0644.
        bool force;
        std::map<std::string, mode_t> before;
        std::map<std::string, mode_t> after;
    };
    // Folders end at 0755. Files end at 0644, or at 0755 if they were executable, so 0600 becomes
    // 0644 and 0700 becomes 0755. In the depth 1 case t/sub is fine, so its file keeps 0600, while
    // t/bad needed repair and its file becomes 0644. Only a MacOS folder inside a bundle's
    // Contents makes its files executable; the plain t/MacOS does not.
    const Case cases[] = {
        {"whole tree",
         -1,
         false,
         {{"t/", 0700},
          {"t/sub/", 0700},
          {"t/a", 0600},
          {"t/b", 0755},
          {"t/client.log", 0600},
          {"t/.DS_Store", 0600},
          {"t/data.LOCK", 0600},
          {"t/ro", 0444},
          {"t/sub/x", 0400},
          {"t/sub/y", 0700}},
         {{"t/", 0755},
          {"t/sub/", 0755},
          {"t/a", 0644},
          {"t/b", 0755},
          {"t/client.log", 0600},
          {"t/.DS_Store", 0600},
          {"t/data.LOCK", 0644},
          {"t/ro", 0644},
          {"t/sub/x", 0644},
          {"t/sub/y", 0755}}},
        {"depth 0, nothing to repair at the top",
         0,
         false,
         {{"t/", 0755}, {"t/a", 0600}, {"t/sub/", 0700}},
         {{"t/", 0755}, {"t/a", 0600}, {"t/sub/", 0700}}},
        {"depth 0, the top needed repair",
         0,
         false,
         {{"t/", 0711}, {"t/a", 0600}, {"t/sub/", 0700}, {"t/sub/deep/", 0700}, {"t/sub/deep/f", 0600}},
         {{"t/", 0755}, {"t/a", 0644}, {"t/sub/", 0755}, {"t/sub/deep/", 0755}, {"t/sub/deep/f", 0644}}},
        {"depth 1",
         1,
         false,
         {{"t/", 0755}, {"t/a", 0600}, {"t/sub/", 0755}, {"t/sub/f", 0600}, {"t/bad/", 0700}, {"t/bad/f", 0600}},
         {{"t/", 0755}, {"t/a", 0644}, {"t/sub/", 0755}, {"t/sub/f", 0600}, {"t/bad/", 0755}, {"t/bad/f", 0644}}},
        {"force",
         -1,
         true,
         {{"t/", 0777}, {"t/open", 0777}, {"t/shared", 0666}, {"t/plain", 0644}, {"t/run", 0750}},
         {{"t/", 0755}, {"t/open", 0755}, {"t/shared", 0644}, {"t/plain", 0644}, {"t/run", 0755}}},
        {"a downloaded bundle: its programs become executable, nothing else",
         -1,
         false,
         {{"t/", 0755},
          {"t/A.app/", 0755},
          {"t/A.app/Contents/", 0755},
          {"t/A.app/Contents/MacOS/", 0755},
          {"t/A.app/Contents/MacOS/A", 0644},
          {"t/A.app/Contents/Info.plist", 0644},
          {"t/MacOS/", 0755},
          {"t/MacOS/x", 0644}},
         {{"t/", 0755},
          {"t/A.app/", 0755},
          {"t/A.app/Contents/", 0755},
          {"t/A.app/Contents/MacOS/", 0755},
          {"t/A.app/Contents/MacOS/A", 0755},
          {"t/A.app/Contents/Info.plist", 0644},
          {"t/MacOS/", 0755},
          {"t/MacOS/x", 0644}}},
        {"accessible entries stay as they are",
         -1,
         false,
         {{"t/", 0777}, {"t/open", 0777}, {"t/shared", 0666}},
         {{"t/", 0777}, {"t/open", 0777}, {"t/shared", 0666}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The tree of the previous case has to go, or its leftover entries would be walked again.
        std::system(("rm -rf '" + root + "/t'").c_str());
        Make(c.before);
        EXPECT_TRUE(RepairFileOrFolderPermissions(root + "/t", c.depth, c.force));
        for (const auto& [name, mode] : c.after) EXPECT_EQ(Mode(name), mode) << name;
    }
    // After a forced repair nobody but the owner may write anything the walk reached.
    std::system(("rm -rf '" + root + "/t'").c_str());
    Make({{"t/", 0777}, {"t/d/", 0777}, {"t/d/f", 0666}, {"t/g", 0664}});
    EXPECT_TRUE(RepairFileOrFolderPermissions(root + "/t", -1, true));
    // "/022" matches if either the group or the others may write, so empty output means neither
    // can anywhere in the tree.
    EXPECT_EQ(Find("-perm /022"), "");
}

TEST_F(Tree, LogsExclusionFunctionAndMissingPaths) {
    Make({{"t/", 0700}, {"t/keep.me", 0600}, {"t/other", 0600}, {"t/x.log", 0600}});
    logtest::ScopedCapture capture;
    EXPECT_TRUE(RepairFileOrFolderPermissions(root + "/t", -1, false,
                                              [](const char* name) { return std::string(name) == "keep.me"; }));
    EXPECT_EQ(Mode("t/keep.me"), 0600u);
    EXPECT_EQ(Mode("t/x.log"), 0644u);  // the default exclusion is replaced
    EXPECT_EQ(Mode("t/other"), 0644u);
    int folders = 0, files = 0;
    for (const std::string& line : capture.sink.Lines()) {
        // The closing quote after the path limits this to the top folder. The file search ends in
        // a slash and so matches files below it.
        folders += line.find("Successfully repaired the folder permissions of '" + root + "/t'") != std::string::npos;
        files += line.find("Successfully repaired the file permissions of '" + root + "/t/") != std::string::npos;
    }
    EXPECT_EQ(folders, 1);
    // x.log and other were repaired; keep.me was excluded and therefore logs nothing.
    EXPECT_EQ(files, 2);
    // A path that does not exist counts as success, so a caller cannot tell it from a finished
    // repair.
    EXPECT_TRUE(RepairFileOrFolderPermissions(root + "/missing", -1, true));
    EXPECT_TRUE(Bootstrapper::ShouldFileBeExcluded("client.log"));
    EXPECT_TRUE(Bootstrapper::ShouldFileBeExcluded(".DS_Store"));
    // The ".log" ending is compared without regard to case and needs its dot, so plain "log" is
    // not excluded.
    EXPECT_TRUE(Bootstrapper::ShouldFileBeExcluded("A.LOG"));
    EXPECT_FALSE(Bootstrapper::ShouldFileBeExcluded("data.LOCK"));
    EXPECT_FALSE(Bootstrapper::ShouldFileBeExcluded("log"));
}

TEST_F(Tree, AccessChecks) {
    Make({{"f", 0644}, {"g", 0777}, {"d/", 0700}});
    const std::string f = root + "/f", g = root + "/g", d = root + "/d";
    using namespace Permissions;
    EXPECT_TRUE(CurrentProcessHasAccessToPath(f.c_str(), ACCESS_READ | ACCESS_WRITE));
    EXPECT_FALSE(CurrentProcessHasAccessToPath(f.c_str(), ACCESS_EXECUTE));
    // Mode 0644 lets others read but not write. The check for everyone fails here although the
    // current process passed the same right above.
    EXPECT_FALSE(EveryoneHasAccessToPath(f.c_str(), ACCESS_WRITE));
    EXPECT_TRUE(EveryoneHasAccessToPath(g.c_str(), ACCESS_READ | ACCESS_WRITE | ACCESS_EXECUTE));
    EXPECT_TRUE(CurrentProcessHasAccessToPath(d.c_str(), ACCESS_READ | ACCESS_WRITE | ACCESS_EXECUTE));
    EXPECT_FALSE(EveryoneHasAccessToPath(d.c_str(), ACCESS_READ));
    EXPECT_FALSE(CurrentProcessHasAccessToPath((root + "/none").c_str(), ACCESS_READ));
    // Succeeds on a file with nothing to repair.
    EXPECT_TRUE(RepairAttributes(f.c_str()));
    EXPECT_TRUE(RepairPermissions(d.c_str(), 0755, ACCESS_READ | ACCESS_EXECUTE));
    EXPECT_EQ(Mode("d/"), 0755u);
}

TEST_F(Tree, UserRegistryFolder) {
    setenv("XDG_CONFIG_HOME", (root + "/cfg/sub").c_str(), 1);
    // Asking for the path does not create it: the folder is still missing and the next access
    // check fails.
    EXPECT_EQ(Permissions::GetRegistryPath(true), root + "/cfg/sub");
    EXPECT_FALSE(Permissions::CurrentProcessHasAccessToRegistry(true, "", Permissions::ACCESS_READ));
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToRegistry(true, ""));  // created
    EXPECT_EQ(Mode("cfg/sub/"), 0755u);
    EXPECT_TRUE(Permissions::CurrentProcessHasAccessToRegistry(true, "", Permissions::ACCESS_READ));
    chmod((root + "/cfg/sub").c_str(), 0700);
    EXPECT_TRUE(Permissions::GrantAllUsersAccessToRegistry(true, ""));  // repaired
    EXPECT_EQ(Mode("cfg/sub/"), 0755u);
    // The path for all users is fixed and ignores XDG_CONFIG_HOME.
    EXPECT_EQ(Permissions::GetRegistryPath(false), "/home/Shared/Ostrel");
    unsetenv("XDG_CONFIG_HOME");
}

// Links in the tree: their outside targets keep their modes, also while a folder is swapped for a
// link during the walk.
TEST_F(Tree, LinksAreNeitherRepairedNorFollowed) {
    // The outside entries start at 0700 and 0600, modes the repair would widen, so any touch
    // through a link would show.
    Make({{"outside/", 0700}, {"outside/secret", 0600}, {"outside/dir/", 0700}, {"outside/dir/f", 0600},
          {"t/", 0700}, {"t/swap/", 0700}, {"t/swap/f", 0600}});
    ASSERT_EQ(symlink((root + "/outside/secret").c_str(), (root + "/t/file-link").c_str()), 0);
    ASSERT_EQ(symlink((root + "/outside/dir").c_str(), (root + "/t/dir-link").c_str()), 0);
    ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/t/swap-link").c_str()), 0);
    std::atomic<bool> stop{false};
    // Each pass puts the link in place of the folder and then undoes it. The yield in between
    // gives the walk a chance to meet the link under a name it may already have seen as a folder.
    std::thread swapper([&] {
        const std::string swap = root + "/t/swap", held = root + "/t/swap-held", link = root + "/t/swap-link";
        while (!stop.load()) {
            // swap becomes a link to the outside folder, then a folder again.
            if (rename(swap.c_str(), held.c_str()) == 0) {
                rename(link.c_str(), swap.c_str());
                std::this_thread::yield();
                rename(swap.c_str(), link.c_str());
                rename(held.c_str(), swap.c_str());
            }
        }
    });
    // The results are not checked, because a path may vanish between two renames. Force makes the
    // walk act on every entry it reaches, and 300 rounds give many chances to hit the swap.
    for (int round = 0; round < 300; ++round) RepairFileOrFolderPermissions(root + "/t", -1, true);
    // The flag is read only between passes, so the swapper finishes its last one and leaves the
    // folder back in its place.
    stop = true;
    swapper.join();
    EXPECT_EQ(Mode("outside/"), 0700u);
    EXPECT_EQ(Mode("outside/secret"), 0600u);
    EXPECT_EQ(Mode("outside/dir/"), 0700u);
    EXPECT_EQ(Mode("outside/dir/f"), 0600u);
    EXPECT_EQ(Mode("t/"), 0755u);
    struct stat st;
    // lstat looks at the link itself, which shows that it was not replaced by a file.
    ASSERT_EQ(lstat((root + "/t/file-link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The top itself may be a link: it is resolved once.
    ASSERT_EQ(symlink((root + "/t").c_str(), (root + "/top-link").c_str()), 0);
    chmod((root + "/t").c_str(), 0700);
    // The target was set back to 0700, so 0755 afterwards means the repair worked on the resolved
    // folder.
    EXPECT_TRUE(RepairFileOrFolderPermissions(root + "/top-link", -1, false));
    EXPECT_EQ(Mode("t/"), 0755u);
}

// The immutable attribute counts as not writable and is cleared by the repair (needs root and a
// file system with the attribute).
TEST_F(Tree, ImmutableEntriesAreRepaired) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    Make({{"t/", 0755}, {"t/frozen", 0644}, {"t/cold/", 0755}, {"t/plain", 0644}});
    if (std::system(("chattr +i '" + root + "/t/frozen' '" + root + "/t/cold' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no immutable attribute here";
    // Even root may not write to an immutable file, although mode 0644 alone would allow it.
    EXPECT_FALSE(Permissions::CurrentProcessHasAccessToPath((root + "/t/frozen").c_str(), Permissions::ACCESS_WRITE));
    logtest::ScopedCapture capture;
    EXPECT_TRUE(RepairFileOrFolderPermissions(root + "/t", -1, false));
    // -d lists folders themselves instead of their contents, and grep prints the number of entries
    // still carrying the flag, so "0" means all are cleared.
    EXPECT_EQ(Find("-exec lsattr -d {} + 2>/dev/null | grep -c -- '-i-'"), "0\n");
    EXPECT_TRUE(Permissions::CurrentProcessHasAccessToPath((root + "/t/frozen").c_str(), Permissions::ACCESS_WRITE));
    int repaired = 0;
    for (const std::string& line : capture.sink.Lines())
        repaired += line.find("Successfully repaired") != std::string::npos;
    EXPECT_EQ(repaired, 2);  // frozen and cold; plain needed nothing
    // A real write confirms the access check: "written" is 7 bytes and replaces the single "x".
    std::ofstream(root + "/t/frozen") << "written";
    struct stat st;
    ASSERT_EQ(stat((root + "/t/frozen").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 7);
}

// An elevated run hands what it changed back to the invoking user.
TEST_F(Tree, ElevatedRunHandsEntriesBackToTheInvokingUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // t/sub and t/sub/b already have the right modes, yet they are expected to change owner as
    // well, so the handover does not depend on a mode repair.
    Make({{"t/", 0700}, {"t/a", 0600}, {"t/sub/", 0755}, {"t/sub/b", 0644}});
    setenv("PKEXEC_UID", "65534", 1);
    EXPECT_TRUE(RepairFileOrFolderPermissions(root + "/t", -1, false));
    for (const char* name : {"t", "t/a", "t/sub", "t/sub/b"}) {
        // lstat reports the owner of the entry itself.
        struct stat st;
        ASSERT_EQ(lstat((root + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << name;
    }
    EXPECT_EQ(Mode("t/a"), 0644u);
    // A value that is no number yields -1 converted to uid_t, which chown understands as leaving
    // the owner unchanged.
    setenv("PKEXEC_UID", "not a number", 1);
    EXPECT_EQ(Permissions::InvokingUser(), static_cast<uid_t>(-1));
}

}  // namespace
