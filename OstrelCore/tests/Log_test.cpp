/*
 * Writes through the process-wide logger and checks what ends up on disk. Each LogFolder test
 * points the five built-in classes at a fresh scratch folder, logs by class and key, then reads
 * the files back or lists the process's open descriptors to see which files are held open. Since
 * slots, classes and preferences are shared by the whole process, TearDown closes every file
 * before deleting the folder. Shutdown and the numbering of new classes need an untouched logger,
 * so they are tested in a child process.
 */
#include "Ostrel/Log.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/Time.h"
#include "test_support/process.h"

namespace L = Ostrel::Log;

namespace {

// A file that cannot be opened gives an empty string, so callers see a mismatch instead of an
// error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

std::string Hostname() {
    char name[256] = {};
    FILE* p = popen("hostname", "r");
    if (p) {
        // The output ends in a newline, which is stripped below because the name is placed in the
        // middle of an expected header line.
        if (!fgets(name, sizeof name, p)) name[0] = '\0';
        pclose(p);
    }
    std::string s = name;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The files this process holds open, by path.
std::set<std::string> OpenFiles() {
    std::set<std::string> paths;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return paths;
    while (const dirent* e = readdir(dir)) {
        char target[4096];
        // readlink adds no terminator, so the string is built from the returned length. The
        // entries "." and ".." are not links; the call fails for them and they are skipped.
        const ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) paths.insert(std::string(target, static_cast<size_t>(n)));
    }
    closedir(dir);
    return paths;
}

int OpenUnder(const std::string& dir) {
    int n = 0;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Paths come from a set, so a file opened twice counts once.
    for (const std::string& p : OpenFiles()) n += p.rfind(dir, 0) == 0;
    return n;
}

// Also pasted into regular expressions; neither '#' nor '-' has a special meaning there outside
// brackets.
const char* k_rule = "#-----------------------------------------------------------\n";

class LogFolder : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ostrel_log_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_slashed = m_dir + "/";
        for (int c : {0, 1, 2, 3, 4}) L::SetPref(c, L::LogDir, m_slashed.c_str());
    }
    void TearDown() override {
        // Closes the files while the folder still exists, so the next test starts with no slot
        // holding one open and its descriptor counts are exact.
        L::Flush(0);
        std::system(("rm -rf " + m_dir).c_str());
    }
    std::string Path(int c, const char* key) {
        char out[1024];
        L::Expand(c, key, out, sizeof out, false);
        return out;
    }
    std::string m_dir, m_slashed;
};

std::string StartStamp(bool withTime) {
    Ostrel::Time::TimeRec r{};
    // Uses the logger's start time, not the current time, because that is what the file names
    // carry. A start at 2031-02-03 04:05:06 gives 310203-040506, or just 310203 without the time.
    Ostrel::Time::BreakTime(System_Log::s_LogGlobals->startTime, r);
    char text[32];
    if (withTime)
        std::snprintf(text, sizeof text, "%02d%02d%02d-%02d%02d%02d", r.year % 100, r.month, r.day, r.hour, r.minute,
                      r.second);
    else
        std::snprintf(text, sizeof text, "%02d%02d%02d", r.year % 100, r.month, r.day);
    return text;
}

const std::regex k_stamped(R"re(\d\d:\d\d:\d\d\.\d{4} (.*))re");

}  // namespace

TEST_F(LogFolder, FirstFileOfASlotStartsWithThePreambleThenStampedLines) {
    L::Printf(0, "Logs/t-%T.log", "hello %d\n", 5);
    const std::string path = m_dir + "/Logs/t-" + StartStamp(true) + ".log";
    EXPECT_EQ(Path(0, "Logs/t-%T.log"), path);
    ASSERT_TRUE(Exists(path)) << path;
    const std::string text = ReadFile(path);
    const std::regex preamble("\n" + std::string(k_rule) +
                              "# System started at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{4}\n# system: " +
                              Hostname() + "\n" + k_rule + "\\d\\d:\\d\\d:\\d\\d\\.\\d{4} hello 5\n");
    // regex_match must cover the whole text, so a second header or a stray line would fail as
    // well.
    EXPECT_TRUE(std::regex_match(text, preamble)) << text;
    struct stat st{};
    ASSERT_EQ(stat((m_dir + "/Logs").c_str(), &st), 0);
    // The scratch folder had no Logs directory, so Printf created it; group and others must not
    // have write permission.
    EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << st.st_mode;  // the creation mask holds
}

TEST_F(LogFolder, RecreatedFileGetsTheDayHeader) {
    L::Printf(0, "day.log", "first\n");
    L::Flush(0);
    // The file is closed first, so the next write has to create a new one by that name. It then
    // gets a header with the date alone instead of the start-up preamble.
    ASSERT_EQ(unlink((m_dir + "/day.log").c_str()), 0);
    L::Printf(0, "day.log", "second\n");
    const std::string text = ReadFile(m_dir + "/day.log");
    const std::regex day("\n" + std::string(k_rule) + "# \\d{4}-\\d\\d-\\d\\d\n# system: " + Hostname() + "\n" +
                         k_rule + "\\d\\d:\\d\\d:\\d\\d\\.\\d{4} second\n");
    EXPECT_TRUE(std::regex_match(text, day)) << text;
}

TEST_F(LogFolder, TextAndRawWritesAlternateOnOneKey) {
    // A class of its own keeps the NoTimestamp setting away from the built-in classes, which later
    // tests share.
    const int c = L::NewClass();
    L::SetPref(c, L::LogDir, m_slashed.c_str());
    L::SetPref(c, L::NoTimestamp, 1);
    L::Write(c, "mix.log", "RAW", 3);
    L::Printf(c, "mix.log", "text\n");
    L::Write(c, "mix.log", "BIN", 3);
    const std::string text = ReadFile(m_dir + "/mix.log");
    ASSERT_GE(text.size(), 11u);
    // Only the last 3 + 5 + 3 = 11 characters are compared, because a header may come before them.
    // Their order shows that neither kind of write overtakes the other.
    EXPECT_EQ(text.substr(text.size() - 11), "RAWtext\nBIN") << text;
}

TEST_F(LogFolder, IdleFilesCloseAndAForcedFlushClosesEveryFile) {
    L::Printf(1, "brief.log", "class 1 keeps its files open 1 ms\n");
    L::Printf(0, "steady.log", "class 0 keeps them 30 s\n");
    const int lasting = L::NewClass();
    L::SetPref(lasting, L::LogDir, m_slashed.c_str());
    // The largest 32-bit value must act as a very long time and not wrap round to a short one.
    L::SetPref(lasting, L::KeepOpenTime, 0xFFFFFFFFu);
    L::SetPref(lasting, L::KeepActiveTime, 0xFFFFFFFFu);
    L::Printf(lasting, "lasting.log", "never idle enough\n");
    EXPECT_EQ(OpenUnder(m_dir), 3);
    // Far beyond the 1 ms of class 1 and far below the 30 s of class 0, so Service may close just
    // the first file.
    usleep(20 * 1000);
    L::Service();
    const std::set<std::string> open = OpenFiles();
    EXPECT_EQ(open.count(m_dir + "/brief.log"), 0u);
    EXPECT_EQ(open.count(m_dir + "/steady.log"), 1u);
    EXPECT_EQ(open.count(m_dir + "/lasting.log"), 1u);
    L::Flush(0);
    EXPECT_EQ(OpenUnder(m_dir), 0);
}

TEST_F(LogFolder, ClassThreeIsSilentAndClassFourGoesToTheCallback) {
    // Static because a lambda converts to a plain function pointer only if it captures nothing. It
    // is cleared in case the test is repeated in one process.
    static std::vector<std::pair<std::string, std::string>> received;
    received.clear();
    L::Printf(3, "silent.log", "never\n");
    L::Printf(4, "app.log", "dropped without a callback\n");
    L::SetAppLogCallback([](const char* key, const char* text) { received.emplace_back(key, text); });
    L::Printf(4, "app.log", "to the app %d\n", 4);
    // Removes the callback so that later tests cannot reach it.
    L::SetAppLogCallback(nullptr);
    EXPECT_FALSE(Exists(m_dir + "/silent.log"));
    EXPECT_FALSE(Exists(m_dir + "/app.log"));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, "app.log");
    // The callback gets the formatted text without a timestamp, and nothing is written to disk for
    // this class.
    EXPECT_EQ(received[0].second, "to the app 4\n");
}

TEST_F(LogFolder, KeysExpandAgainstTheClassFolders) {
    // A relative class folder is placed below the folder of class 0, so "sub/logs/" ends up inside
    // the scratch folder. An absolute folder replaces it, and an absolute key ignores both.
    const int relative = L::NewClass();
    L::SetPref(relative, L::LogDir, "sub\\logs/");
    EXPECT_STREQ(System_Log::s_Prefs[relative].logDir, "sub/logs/");
    const int absolute = L::NewClass();
    L::SetPref(absolute, L::LogDir, "/var/tmp/other/");
    struct Case {
        int logClass;
        const char* key;
        std::string expected;
    };
    // In "p%%-%x%q.log" the doubled percent sign becomes one and the two unknown codes vanish,
    // which leaves "p%-.log".
    const Case cases[] = {
        {0, "plain.log", m_slashed + "plain.log"},
        {0, "a\\b\\c.log", m_slashed + "a/b/c.log"},
        {0, "d-%Y.log", m_slashed + "d-" + StartStamp(false) + ".log"},
        {0, "p%%-%x%q.log", m_slashed + "p%-.log"},
        {0, "/abs/key.log", "/abs/key.log"},
        {relative, "r.log", m_slashed + "sub/logs/r.log"},
        {absolute, "x/y.log", "/var/tmp/other/x/y.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Path(c.logClass, c.key), c.expected);
    }
    char small[24];
    L::Expand(0, "a-very-long-file-name-indeed.log", small, sizeof small, false);
    // A path too long for the buffer is cut but still terminated within its 24 bytes.
    EXPECT_LT(std::strlen(small), sizeof small);
}

TEST_F(LogFolder, SeventeenthKeyClosesTheFirstFile) {
    std::vector<std::string> keys;
    for (int i = 1; i <= 17; ++i) keys.push_back("many/" + std::to_string(i) + ".log");
    for (int i = 0; i < 16; ++i) {
        L::Printf(0, keys[i].c_str(), "line\n");
        usleep(2000);  // distinct write times decide which slot is oldest
    }
    EXPECT_EQ(OpenUnder(m_dir), 16);
    EXPECT_EQ(OpenFiles().count(m_dir + "/many/1.log"), 1u);
    L::Printf(0, keys[16].c_str(), "line\n");
    EXPECT_EQ(OpenUnder(m_dir), 16);
    // Sixteen files fit. The seventeenth key pushes out the one written longest ago, so the count
    // stays at 16 and file 1 is closed.
    EXPECT_EQ(OpenFiles().count(m_dir + "/many/1.log"), 0u);
    EXPECT_EQ(OpenFiles().count(m_dir + "/many/17.log"), 1u);
    // Written again, the first key takes the oldest slot back; its file is appended to.
    L::Printf(0, keys[0].c_str(), "again\n");
    const std::string text = ReadFile(m_dir + "/many/1.log");
    EXPECT_NE(text.find(" line\n"), std::string::npos);
    EXPECT_NE(text.find(" again\n"), std::string::npos);
}

// The parent only starts the child and checks how it ended; a child killed by a signal fails at
// WIFEXITED before its exit code is looked at.
TEST(Log, FreshProcessNumbersClassesAndShutsDownOnce) {
    test_support::SpawnOptions options;
    options.env = {"OSTREL_LOG_CHILD=1"};
    const int status = test_support::RunThisProgram("LogChild.*", options);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LogChild, NewClassFirstThenShutdownRacingWriters) {
    if (!std::getenv("OSTREL_LOG_CHILD")) GTEST_SKIP() << "runs in a child process";
    // Classes 0 to 4 are built in, so the first new one is 5. This holds only if nothing in the
    // process has asked for a class before.
    EXPECT_EQ(L::NewClass(), 5);
    EXPECT_EQ(L::NewClass(), 6);
    char dir[] = "/tmp/ostrel_logchild_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = std::string(dir) + "/";
    L::SetPref(0, L::LogDir, folder.c_str());
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            const std::string key = "w" + std::to_string(t) + ".log";
            while (!stop.load()) L::Printf(0, key.c_str(), "racing\n");
        });
    }
    usleep(50 * 1000);
    // Called while the four writers are still logging, and stop is set only afterwards, so their
    // calls overlap the shutdown and go on after it.
    System_Log::ShutdownProc();
    stop = true;
    for (auto& w : writers) w.join();
    EXPECT_FALSE(System_Log::Acquire(0));
    L::Printf(0, "after.log", "refused\n");
    EXPECT_FALSE(Exists(folder + "after.log"));
    // No late writer may have opened its file again after the shutdown.
    EXPECT_EQ(OpenUnder(dir), 0);
    System_Log::ShutdownProc();  // a second time changes nothing
    std::system((std::string("rm -rf ") + dir).c_str());
}
