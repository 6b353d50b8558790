/*
 * Exercises the process, path, environment and temporary-folder calls of Ostrel::Process on the
 * live system: it reads /proc, starts real children and compares the answers with what libc and
 * the kernel report. The fixture gives its tests a new folder under /tmp, and ScopedEnv points
 * variables such as TMPDIR and HOME into it, so that what the calls create lands there. For the
 * bundle tests a copy of /bin/sleep is put into a made-up .app tree and run, which gives the
 * process lister a program path known in advance. A child counts as started only after its exec,
 * so those tests poll for that before they assert.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/Process.h"
#include "Ostrel/Time.h"
#include "test_support/process.h"

using namespace Ostrel::Process;

namespace {

// Copies until end of file without asking for a size first, which the /proc files need because
// they report a size of zero. A file that can't be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// stat follows symbolic links, so a link to a folder counts as one; a missing path is simply
// false.
bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Points an environment variable elsewhere for one test.
class ScopedEnv {
public:
    // The old value is copied before setenv runs, since the text getenv points to may be gone once
    // the variable changes. The name is kept as a bare pointer and has to outlive the object; the
    // tests pass literals.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (old) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was not set is removed again instead of being left empty. Objects unwind in
    // reverse order, so two for the same variable, as in TemporaryFoldersAreNew, end with the
    // value from before the first.
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    // Tells a variable set to an empty string from one that was not set; old_ is empty in both
    // cases.
    bool had_;
    std::string old_;
};

// Each test gets its own new folder, so files left by one can't change the outcome of another.
class ProcessInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/processinfo_test_XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array, and dir_
        // takes its text only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Also runs when SetUp has failed. dir_ is still empty then, and rm gets an empty name, which
    // removes nothing.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

// The first row is cut back to the folder above Contents/MacOS. The others give just the folder
// that holds the program: one has no bundle at all, one has nothing in front of Contents, and one
// has Other where MacOS would be.
TEST(BundleTest, BundlePathOfAnExecutable) {
    const std::pair<const char*, const char*> cases[] = {
        {"/Apps/Setup.app/Contents/MacOS/Setup", "/Apps/Setup.app"},
        {"/usr/bin/sleep", "/usr/bin"},
        {"/Contents/MacOS/x", "/Contents/MacOS"},
        {"/opt/Tool.app/Contents/Other/x", "/opt/Tool.app/Contents/Other"},
    };
    for (const auto& [exe, bundle] : cases) EXPECT_EQ(System_Process::BundlePathOf(exe), bundle) << exe;
}

// The steps build on each other: first no program, then one named like the bundle, then an
// Info.plist that names another, then that other program too.
TEST_F(ProcessInfoTest, BundleExecutable) {
    const std::string b = dir_ + "/Tool.app";
    std::system(("mkdir -p '" + b + "/Contents/MacOS'").c_str());
    EXPECT_EQ(System_Process::BundleExecutable(b), "");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next call looks for it.
    std::ofstream(b + "/Contents/MacOS/Tool") << "x";
    // The name Tool comes from the folder's name without .app, and the slash at the end of the
    // argument is not doubled in the result.
    EXPECT_EQ(System_Process::BundleExecutable(b + "/"), b + "/Contents/MacOS/Tool");
    std::ofstream(b + "/Contents/Info.plist")
        << "<plist><dict>\n<key>CFBundleExecutable</key>\n<string>tool-bin</string>\n</dict></plist>\n";
    // The plist's name replaces the folder's name and there is no falling back: MacOS/Tool still
    // exists, but tool-bin does not yet, so the result is empty.
    EXPECT_EQ(System_Process::BundleExecutable(b), "");
    std::ofstream(b + "/Contents/MacOS/tool-bin") << "x";
    EXPECT_EQ(System_Process::BundleExecutable(b), b + "/Contents/MacOS/tool-bin");
}

TEST(ArgumentsTest, SplittingAndCollecting) {
    // Newlines separate the arguments. Runs of them, also at the start or the end, make no empty
    // entries, and the space in "two words" is kept.
    const std::pair<const char*, std::vector<std::string>> splits[] = {
        {"", {}},
        {"\n\n", {}},
        {"one", {"one"}},
        {"one\n\ntwo words\n", {"one", "two words"}},
        {"\na\nb\n\n\nc", {"a", "b", "c"}},
    };
    for (const auto& [text, expected] : splits) {
        std::vector<std::string> out;
        System_Process::SplitArguments(text, out);
        EXPECT_EQ(out, expected) << text;
    }

    // The program path and serial-number arguments go; empty ones stay, also at the end.
    const char cmdline[] = "/Apps/Setup.app/Contents/MacOS/Setup\0-psn_0_12345\0--a\0\0b c\0-psn_1\0";
    Arguments args;
    // The size leaves out the terminator that the language adds to a literal, so the data ends
    // with the last written \0, as a real command line does. Of its six strings the program path
    // and the two -psn_ entries go, which leaves three.
    System_Process::CollectArguments(cmdline, sizeof cmdline - 1, args);
    ASSERT_EQ(args.argv.size(), 3u);
    EXPECT_STREQ(args.argv[0], "--a");
    EXPECT_STREQ(args.argv[1], "");
    EXPECT_STREQ(args.argv[2], "b c");
    const char trailing[] = "prog\0x\0\0";
    // The same object is filled again and ends with two entries, so collecting replaces the
    // earlier three instead of adding to them. The second of the two \0 at the end closes an empty
    // argument.
    System_Process::CollectArguments(trailing, sizeof trailing - 1, args);
    ASSERT_EQ(args.argv.size(), 2u);
    EXPECT_STREQ(args.argv[1], "");

    // This program's own arguments.
    const std::string own = ReadFile("/proc/self/cmdline");
    Arguments mine;
    Arguments expected;
    // mine keeps what its constructor found, while expected is overwritten from the kernel's
    // record of the command line; the two have to agree entry by entry.
    System_Process::CollectArguments(own.data(), own.size(), expected);
    ASSERT_EQ(mine.argv.size(), expected.argv.size());
    for (size_t i = 0; i < mine.argv.size(); ++i) EXPECT_STREQ(mine.argv[i], expected.argv[i]);

    char* vector[] = {const_cast<char*>("x"), nullptr};
    Arguments::AddArguments(1, vector);
    EXPECT_EQ(Arguments::envArgc, 1);
    // Comparing char** values compares addresses, not text: the given vector itself is stored, not
    // a copy.
    EXPECT_EQ(Arguments::envArgv, vector);
}

TEST_F(ProcessInfoTest, ProgramPaths) {
    char exe[4096];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    const std::string folder = std::string(exe).substr(0, std::string(exe).rfind('/'));

    char buffer[4096];
    ASSERT_TRUE(GetProcessPath(buffer, sizeof buffer));
    // The result is the folder of the program, without the program's name or a closing slash:
    // /a/b/prog gives /a/b.
    EXPECT_EQ(std::string(buffer), folder);
    std::strcpy(buffer, "untouched");
    // A refused call has to leave the buffer as it was, which the marker text shows after both
    // attempts.
    EXPECT_FALSE(GetProcessPath(buffer, 0));
    EXPECT_FALSE(GetProcessPath(nullptr, 10));
    EXPECT_STREQ(buffer, "untouched");

    // GetProcessDirectory goes one level higher and keeps the slash: for /a/b/prog it gives /a/.
    const std::string parent = folder.substr(0, folder.rfind('/') + 1);
    ASSERT_TRUE(GetProcessDirectory(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), parent);
    // Exactly room for the parent and its terminator, then one byte less: the fetched path loses its
    // end, and the cut falls one folder further up.
    const int32_t exact = static_cast<int32_t>(folder.size() + 1);
    ASSERT_TRUE(GetProcessDirectory(buffer, exact));
    EXPECT_EQ(std::string(buffer), parent);
    // With the program in /a/b/bin the parent is /a/b/, five characters. A size of 5 has room for
    // four of them, so the path is cut to /a/b, and going back to the last slash gives /a/.
    ASSERT_TRUE(GetProcessDirectory(buffer, static_cast<int32_t>(parent.size())));
    const std::string shorter = parent.substr(0, parent.size() - 1);
    EXPECT_EQ(std::string(buffer), shorter.substr(0, shorter.rfind('/') + 1));
}

// None of the folders named here exists beforehand, so each IsDir check shows that the call
// created what it returned.
TEST_F(ProcessInfoTest, StandardFolders) {
    ScopedEnv tmp("TMPDIR", dir_ + "/tmp");
    ScopedEnv data("XDG_DATA_HOME", dir_ + "/data");
    ScopedEnv home("HOME", dir_ + "/home");
    char buffer[1024];
    std::strcpy(buffer, "untouched");
    // 1023 is refused and 1024 accepted although the path is far shorter, so the limit concerns
    // the size of the buffer and not the length of the result.
    EXPECT_FALSE(GetTempPath(buffer, 1023));
    EXPECT_FALSE(GetSharedDataPath(buffer, 1023));
    EXPECT_STREQ(buffer, "untouched");

    ASSERT_TRUE(GetTempPath(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), dir_ + "/tmp");
    EXPECT_TRUE(IsDir(buffer));
    ASSERT_TRUE(GetSharedDataPath(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), dir_ + "/data");
    EXPECT_TRUE(IsDir(buffer));
    // No size is passed, so the caller has to bring enough room. HOME itself is missing too, which
    // means the folders above .local are made along with it.
    ASSERT_TRUE(GetUserSpecificLibraryPath(buffer));
    EXPECT_EQ(std::string(buffer), dir_ + "/home/.local");
    EXPECT_TRUE(IsDir(buffer));
}

TEST_F(ProcessInfoTest, TemporaryFoldersAreNew) {
    ScopedEnv tmp("TMPDIR", dir_);
    char path[1024];
    // A null prefix falls back to Temp. The leaf is Temp_ and eight hex digits, 5 + 8 = 13
    // characters, in an Ostrel folder under TMPDIR.
    ASSERT_TRUE(CreateTempDirectory(nullptr, path, sizeof path));
    const std::string made = path;
    const std::string base = dir_ + "/Ostrel/";
    ASSERT_EQ(made.rfind(base, 0), 0u);
    const std::string leaf = made.substr(base.size());
    ASSERT_EQ(leaf.size(), 13u);
    EXPECT_EQ(leaf.substr(0, 5), "Temp_");
    EXPECT_EQ(leaf.find_first_not_of("0123456789ABCDEF", 5), std::string::npos) << leaf;
    EXPECT_TRUE(IsDir(made));
    // The output path is optional: with null and 0 the folder is still made and the call succeeds.
    EXPECT_TRUE(CreateTempDirectory("Setup", nullptr, 0));

    // Callers racing on the unguarded generator may draw the same name: each folder handed out is
    // still one that its caller made.
    std::vector<std::thread> threads;
    // Each thread appends to its own inner vector, and the outer one keeps its size while they
    // run, so no lock is needed.
    std::vector<std::vector<std::string>> made_by(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &made_by] {
            for (int i = 0; i < 40; ++i) {
                char p[1024];
                // A call that loses its name to another thread may fail, so a failure is passed
                // over instead of asserted.
                if (CreateTempDirectory("Race", p, sizeof p)) made_by[t].push_back(p);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<std::string> all;
    size_t total = 0;
    for (const auto& list : made_by) {
        total += list.size();
        all.insert(list.begin(), list.end());
    }
    // The set drops duplicates, so equal counts mean that no folder went to two callers. The floor
    // of 200 out of 8 * 40 = 320 tries stops the check from passing when hardly any call
    // succeeded.
    EXPECT_EQ(all.size(), total);
    EXPECT_GT(total, 200u);

    // Nowhere to make it.
    ScopedEnv blocked("TMPDIR", dir_ + "/file");
    // A plain file now stands where TMPDIR points. Nothing can be created beneath it, not even by
    // root, whom permission bits would not stop.
    std::ofstream(dir_ + "/file") << "x";
    EXPECT_FALSE(CreateTempDirectory(nullptr, path, sizeof path));
}

TEST_F(ProcessInfoTest, TemporaryFiles) {
    char path[1024];
    // Both spellings of the folder have to lead to the same form of path, with a single slash
    // before the prefix.
    for (const std::string& folder : {dir_, dir_ + "/"}) {
        ASSERT_TRUE(MakeTempFile(folder.c_str(), "pre", path));
        const std::string made = path;
        EXPECT_EQ(made.rfind(dir_ + "/pre", 0), 0u) << made;
        // The folder, one slash, the three letters of the prefix and eight added characters.
        EXPECT_EQ(made.size(), dir_.size() + 1 + 3 + 8);
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0);
        // The file has to exist already, and be empty: the call claims the name instead of only
        // proposing one.
        EXPECT_EQ(st.st_size, 0);
    }
    // A missing folder is a failure here and is not created on demand, unlike the standard folders
    // above.
    EXPECT_FALSE(MakeTempFile((dir_ + "/missing").c_str(), "pre", path));
}

TEST_F(ProcessInfoTest, ProcessFacts) {
    EXPECT_EQ(GetCurrentProcessID(), static_cast<uint32_t>(getpid()));
    EXPECT_TRUE(IsProcessRunning(static_cast<uint64_t>(getpid())));
    // Id 0 is no process. To kill(2) it means the caller's whole process group, so a plain probe
    // with it would succeed.
    EXPECT_FALSE(IsProcessRunning(uint64_t{0}));

    test_support::Process ended;
    ASSERT_TRUE(ended.Fork([] { return 0; }));
    ended.Wait();
    // For a process that has ended the three queries agree: not running, no name, and a start time
    // of 0.
    const pid_t child = ended.Pid();
    EXPECT_FALSE(IsProcessRunning(static_cast<uint64_t>(child)));
    char name[64];
    EXPECT_FALSE(GetProcessNameFromPid(static_cast<uint64_t>(child), name, sizeof name));
    EXPECT_EQ(GetProcessStartTime(static_cast<uint64_t>(child)), 0);

    std::string comm = ReadFile("/proc/self/comm");
    // The kernel ends comm with a newline, which is not part of the name.
    comm.pop_back();
    ASSERT_TRUE(GetProcessNameFromPid(static_cast<uint64_t>(getpid()), name, sizeof name));
    EXPECT_EQ(std::string(name), comm);
    // Without a buffer the call still tells whether the process has a name to give.
    EXPECT_TRUE(GetProcessNameFromPid(static_cast<uint64_t>(getpid()), nullptr, 0));

    const int64_t start = GetProcessStartTime(static_cast<uint64_t>(getpid()));
    const int64_t now = Ostrel::Time::GetTimestamp();
    // The start is a whole number of seconds in nanoseconds, so rounding may put it slightly past
    // now; two seconds of slack allow for that. The lower bound of one hour would expose a wrong
    // unit or epoch.
    EXPECT_LE(start, now + 2'000'000'000LL);
    EXPECT_GT(start, now - 3600LL * 1'000'000'000LL);
    EXPECT_EQ(start % 1'000'000'000LL, 0);

    char host[256] = {};
    // gethostname need not terminate a name that fills the buffer; the zeroed array and the size
    // one short make sure of it.
    gethostname(host, sizeof host - 1);
    char buffer[256];
    EXPECT_EQ(GetComputerName(buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, host);
    char one[1] = {'x'};
    // One byte has room for the terminator alone, so the name is cut to nothing and nothing is
    // written past the end.
    GetComputerName(one, 1);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(GetComputerName(nullptr, 10), nullptr);

    EXPECT_TRUE(Sleep(0));
    EXPECT_TRUE(Sleep(1));
}

// Callback for ListMatchingProcesses. userData has to point to exactly this vector type, as the
// cast checks nothing. The bundle text is copied into a std::string, so it need not outlast the
// call.
void Collect(const char* bundle, uint64_t pid, void* userData) {
    static_cast<std::vector<std::pair<std::string, uint64_t>>*>(userData)->push_back({bundle, pid});
}

TEST_F(ProcessInfoTest, RunningBundles) {
    const std::string bundle = dir_ + "/Helper.app";
    std::system(
        ("mkdir -p '" + bundle + "/Contents/MacOS' && cp /bin/sleep '" + bundle + "/Contents/MacOS/Helper'")
            .c_str());
    test_support::Process helper;
    test_support::SpawnOptions options;
    options.program = bundle + "/Contents/MacOS/Helper";
    // The copy of sleep would run for 300 seconds, well beyond the test; Stop ends it sooner.
    ASSERT_TRUE(helper.Spawn({"Helper", "300"}, options));
    const pid_t child = helper.Pid();
    // The exec has happened once the child's program is the bundle's.
    ASSERT_TRUE(test_support::WaitUntil([&] { return IsProcessRunning(bundle.c_str(), nullptr, false); }));
    struct Case {
        std::string path;
        bool byName;
        bool running;
    };
    // With byName false the text is a path: one inside the bundle counts, letter case doesn't
    // matter, but Helper.appx is another bundle. With byName true the name is compared, again
    // without regard to case and with or without .app. The last row shows that a bare name is not
    // accepted as a path.
    const Case cases[] = {
        {bundle, false, true},
        {bundle + "/Contents/Resources/x", false, true},
        {dir_ + "/HELPER.APP", false, true},
        {bundle + "x", false, false},
        {dir_ + "/Other.app", false, false},
        {"helper", true, true},
        {"Helper.app", true, true},
        {"Helperx", true, false},
        {"helper", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsProcessRunning(c.path.c_str(), nullptr, c.byName), c.running) << c.path;

    std::vector<std::pair<std::string, uint64_t>> found;
    EXPECT_TRUE(ListMatchingProcesses("Helper.app", Collect, &found, false));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, bundle);
    EXPECT_EQ(found[0].second, static_cast<uint64_t>(child));
    // Collect only appends, so the vector has to be emptied before each further listing.
    found.clear();
    // The given text may run on past the bundle's name but may not stop short of it:
    // Helper.app.extra finds Helper.app, Help does not.
    EXPECT_TRUE(ListMatchingProcesses("Helper.app.extra", Collect, &found, false));
    EXPECT_EQ(found.size(), 1u);
    found.clear();
    // Finding nothing is still success. False is what a null name or a null callback gets.
    EXPECT_TRUE(ListMatchingProcesses("Help", Collect, &found, false));
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(ListMatchingProcesses(nullptr, Collect, &found, false));
    EXPECT_FALSE(ListMatchingProcesses("x", nullptr, &found, false));

    helper.Stop();
    EXPECT_FALSE(IsProcessRunning(bundle.c_str(), nullptr, false));
}

// Copies of the same bundle run by this user in this session, in another session and as another
// user: only the first counts as running.
TEST_F(ProcessInfoTest, RunningApplicationsAreThisSessionsOnly) {
    const std::string bundle = dir_ + "/Twin.app";
    // mkdtemp opens the folder to its owner alone, so a+rX is needed for the copy run as nobody to
    // reach the program. The capital X adds the execute bit just to folders and to files that
    // already have it.
    ASSERT_EQ(std::system(("mkdir -p '" + bundle + "/Contents/MacOS' && cp /bin/sleep '" + bundle +
                           "/Contents/MacOS/Twin' && chmod -R a+rX '" + dir_ + "'")
                              .c_str()),
              0);
    const std::string program = bundle + "/Contents/MacOS/Twin";
    const std::string runtime = dir_ + "/run-ours";
    // This process's value decides which session is ours; each child takes its own from the table.
    ScopedEnv session("XDG_RUNTIME_DIR", runtime);
    struct Case {
        const char* what;
        std::vector<std::string> env;  // the child's whole environment
        bool asNobody;
        bool counted;
    };
    // Each later row differs from the first in one respect: the runtime folder, its absence, or
    // the user.
    const Case cases[] = {
        {"this session", {"XDG_RUNTIME_DIR=" + runtime}, false, true},
        {"another runtime folder", {"XDG_RUNTIME_DIR=" + dir_ + "/run-other"}, false, false},
        {"no runtime folder", {"PATH=/usr/bin:/bin"}, false, false},
        {"another user", {"XDG_RUNTIME_DIR=" + runtime}, true, false},
    };
    for (const Case& c : cases) {
        if (c.asNobody && geteuid() != 0) continue;  // only root can start a copy as another user
        test_support::Process copy;
        test_support::SpawnOptions options;
        options.env = c.env;
        // Keeps this process's XDG_RUNTIME_DIR out of the child; otherwise the third row would
        // have one after all.
        options.envOnly = true;
        std::vector<std::string> argv = {program, "300"};
        if (c.asNobody) {
            options.program = "/usr/bin/setpriv";
            // setpriv switches the user and then executes the program in the same process, so the
            // id of the copy stays the right one.
            argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", program, "300"};
        } else {
            options.program = program;
        }
        ASSERT_TRUE(copy.Spawn(argv, options)) << c.what;
        // Running once its program is the bundle's, whoever it belongs to. The exec has ended only
        // when the environment is in place too: the program's link changes before it.
        const std::string proc = "/proc/" + std::to_string(copy.Pid());
        ASSERT_TRUE(test_support::WaitUntil([&] {
            char exe[4096];
            const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
            // Until the exec the link names an earlier program, whose bundle path differs, so
            // polling goes on.
            if (n <= 0 || System_Process::BundlePathOf(std::string(exe, static_cast<size_t>(n))) != bundle)
                return false;
            // environ reads as empty until the exec has recorded where the new environment lies.
            // Without waiting for a first byte, the session check could find no variables and turn
            // the first row down.
            std::ifstream environ(proc + "/environ", std::ios::binary);
            return environ.peek() != std::ifstream::traits_type::eof();
        })) << c.what;
        std::vector<std::pair<std::string, uint64_t>> found;
        EXPECT_TRUE(ListMatchingProcesses("Twin.app", Collect, &found, false));
        EXPECT_EQ(found.size(), c.counted ? 1u : 0u) << c.what;
        EXPECT_EQ(IsProcessRunning(bundle.c_str(), nullptr, false), c.counted) << c.what;
        EXPECT_EQ(System_Process::InThisSession(static_cast<uint64_t>(copy.Pid())), c.counted) << c.what;
        // The first row's copy counts, so if left running it would be found again in the next row,
        // which expects none.
        copy.Stop();
    }
}

TEST_F(ProcessInfoTest, CanonicalPath) {
    // The link points back to the folder that holds it, so going through it twice ends at that
    // same folder.
    ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/link").c_str()), 0);
    char real[4096];
    // /tmp may itself be a link, so the expected path is resolved as well instead of being taken
    // from dir_.
    ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
    EXPECT_EQ(System_ArgumentPassing::MakeCanonicalPath((dir_ + "/link/./link/.").c_str()),
              std::string(real));
    EXPECT_EQ(System_ArgumentPassing::MakeCanonicalPath((dir_ + "/missing").c_str()), "");
    EXPECT_EQ(System_ArgumentPassing::MakeCanonicalPath(""), "");
}

}  // namespace
