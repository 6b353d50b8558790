/*
 * Exercises the log file's life against real temporary directories: naming, starting, discarding,
 * restarting and pruning. The LogDir fixture gives each of its tests a fresh directory and shuts
 * logging down afterwards, so no sink reaches the next test. File ages are set with touch, and the
 * prune tests compare the names left in the directory. Names holding the current second are
 * checked against a range of times, because the clock may tick during a call.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "CrashHandler/CrashHandler.h"
#include "prl/log/Log.h"
#include "prl/log/LogFile.h"
#include "prl/log/Sink.h"
#include "support/CaptureSink.h"
#include "test_support/process.h"

namespace {

namespace fs = std::filesystem;
using prl::log::Level;

// Must use the same UTC format as FileSink::GenerateNameWithTimestamp, or the expected names will
// not match.
std::string Stamp(time_t t) {
    struct tm fields;
    gmtime_r(&t, &fields);
    char text[32];
    strftime(text, sizeof text, "%Y%m%dT%H%M%S", &fields);
    return text;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sorted set of bare names, so comparisons do not depend on the listing order.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class LogDir : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/prl_logfile_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Closes the log file before its directory is removed; harmless for tests that never
        // started logging or have already shut it down.
        prl::log::ShutdownLogging();
        fs::remove_all(dir);
    }

    // A file whose modification time is `age` seconds before now, set by touch(1).
    void MakeFile(const std::string& name, long age) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "x\n";
        const std::string command = "touch -d @" + std::to_string(time(nullptr) - age) + " '" + path + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // Takes an absolute time, so that several files can share exactly the same second; MakeFile
    // reads the clock anew on each call.
    void MakeFileAt(const std::string& name, time_t when) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "x\n";
        const std::string command = "touch -d @" + std::to_string(when) + " '" + path + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::string dir;
};

// The last dot of the whole path counts, even one in a folder name, and a path without a dot gets
// the stamp at its end.
TEST(LogFileName, TimestampGoesBeforeTheLastDot) {
    struct Case {
        const char* path;
        const char* before;
        const char* after;
    } cases[] = {
        {"parlon-setup.log", "parlon-setup-", ".log"},
        {"/logs/parlon-launcher.log", "/logs/parlon-launcher-", ".log"},
        {"noext", "noext-", ""},
        {"/var/a.d/noext", "/var/a-", ".d/noext"},
        {"/x/a.b.log", "/x/a.b-", ".log"},
        {"", "-", ""},
    };
    for (const auto& c : cases) {
        const time_t before = time(nullptr);
        const std::string name = prl::log::FileSink::GenerateNameWithTimestamp(c.path);
        const time_t after = time(nullptr);
        std::set<std::string> expected;
        // Accepts the stamp of any second from before the call to after it, so a tick in between
        // does not fail the test.
        for (time_t t = before; t <= after; ++t) expected.insert(c.before + Stamp(t) + c.after);
        EXPECT_TRUE(expected.count(name)) << c.path << " -> " << name;
    }
}

TEST_F(LogDir, InitializeLoggingWritesOneTimestampedFileAndAttachesIt) {
    const time_t before = time(nullptr);
    prl::log::InitializeLogging(dir, "parlon-setup.log");
    const time_t after = time(nullptr);
    // PRL_LOG passes no source file, so the line ends with the message, without a "(file:line)"
    // part.
    PRL_LOG(prl::log::g_defaultSource, Level::Info) << "hello " << 1;
    const auto names = Names(dir);
    ASSERT_EQ(names.size(), 1u);
    const std::string name = *names.begin();
    std::set<std::string> expected;
    for (time_t t = before; t <= after; ++t) expected.insert("parlon-setup-" + Stamp(t) + ".log");
    EXPECT_TRUE(expected.count(name)) << name;
    // Looks at the last attachment only, since the handler is shared by the whole process and may
    // hold others.
    EXPECT_EQ(Exception::CrashHandler::Get()->GetAttachments().back(), dir + "/" + name);

    // Lines are in the file as soon as the statement ends.
    const std::string text = ReadFile(dir + "/" + name);
    // No flush is needed first: FileSink keeps the default Push, which commits on the calling
    // thread, and the stream sink flushes after each line.
    EXPECT_TRUE(text.starts_with("I ")) << text;
    EXPECT_TRUE(text.ends_with("[Main] {" + std::string(prl::log::GetCurrentThreadId()) + "} hello 1\n"))
        << text;
    prl::log::ShutdownLogging();
    // The registry is empty by now, so the entry reaches no sink and the file must stay as it was.
    // The statement makes new thread values, which the shutdown in TearDown frees.
    PRL_LOG(prl::log::g_defaultSource, Level::Info) << "after shutdown";
    EXPECT_EQ(ReadFile(dir + "/" + name), text);
}

TEST_F(LogDir, MissingFolderDiscardsWithoutFailing) {
    // The exclusive create fails for a reason other than a taken name, so the path is returned
    // unchanged, and the file sink, unable to open it, falls back to a NullSink.
    prl::log::InitializeLogging(dir + "/missing", "parlon-setup.log");
    PRL_LOG(prl::log::g_defaultSource, Level::Error) << "lost";
    prl::log::ShutdownLogging();
    EXPECT_FALSE(fs::exists(dir + "/missing"));
}

TEST_F(LogDir, RestartInTheSameSecondKeepsTheEarlierFile) {
    // The earlier run's files for this second and the next: whichever second the new run lands in,
    // its name is taken.
    const time_t now = time(nullptr);
    std::set<std::string> earlier;
    for (time_t t = now; t <= now + 1; ++t) {
        const std::string name = "parlon-setup-" + Stamp(t) + ".log";
        std::ofstream(dir + "/" + name) << "earlier run " << t << "\n";
        earlier.insert(name);
    }
    prl::log::InitializeLogging(dir, "parlon-setup.log");
    PRL_LOG(prl::log::g_defaultSource, Level::Info) << "this run";
    prl::log::ShutdownLogging();

    // The earlier files must be intact to the byte: neither emptied nor appended to.
    for (time_t t = now; t <= now + 1; ++t)
        EXPECT_EQ(ReadFile(dir + "/parlon-setup-" + Stamp(t) + ".log"),
                  "earlier run " + std::to_string(t) + "\n");
    std::vector<std::string> fresh;
    for (const auto& n : Names(dir))
        if (!earlier.count(n)) fresh.push_back(n);
    // Stops the test here if the count is wrong, as fresh[0] is read below.
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_TRUE(ReadFile(dir + "/" + fresh[0]).ends_with("} this run\n"));
    const time_t end = time(nullptr);
    // The counter is certain only while the clock is still within the two prepared seconds; a
    // later start finds its plain name free and gets no "-2".
    if (end <= now + 1) {
        EXPECT_TRUE(fresh[0].ends_with("-2.log")) << fresh[0];
    }
}

// Checks that claiming a name is atomic between processes: both children are held at a pipe and
// released together, which makes a start in the same second likely.
TEST_F(LogDir, TwoProcessesStartedTogetherWriteTwoFiles) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    test_support::Process loggers[2];
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(loggers[i].Fork([&] {
            // Each child must drop its inherited write end; otherwise the pipe never reaches its
            // end and the read below blocks forever.
            close(gate[1]);
            char go;
            // Nothing is ever written to the pipe, so a result of 0 means that every write end has
            // been closed; other results end the child with a distinct code.
            if (read(gate[0], &go, 1) != 0) return 3;  // released when the parent closes its end
            prl::log::InitializeLogging(dir, "parlon-setup.log");
            PRL_LOG(prl::log::g_defaultSource, Level::Info) << "child " << getpid();
            prl::log::ShutdownLogging();
            return 0;
        }));
        children[i] = loggers[i].Pid();
    }
    close(gate[0]);
    // Closing the last write end releases both children, so it has to come after both forks and
    // before the waits.
    close(gate[1]);
    for (test_support::Process& logger : loggers) {
        const int status = logger.Wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const auto names = Names(dir);
    ASSERT_EQ(names.size(), 2u);
    std::set<std::string> writers;
    for (const auto& n : names) {
        const std::string text = ReadFile(dir + "/" + n);
        // One line per file shows that the two runs did not share a file.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << n << ": " << text;
        // Keeps what follows the thread text: a line ending in "} child 42" gives "child 42" with
        // its line feed. Collecting the messages in a set leaves open which child got which name.
        writers.insert(text.substr(text.rfind("} ") + 2));
    }
    EXPECT_EQ(writers, (std::set<std::string>{"child " + std::to_string(children[0]) + "\n",
                                              "child " + std::to_string(children[1]) + "\n"}));
}

// In seconds, the unit of MakeFile's age.
constexpr long k_day = 24 * 3600;

// A higher number means a newer file, as each step takes a minute off the age. With this run's
// file the prefix has 21 recent files, so 100 to 105 go, while 106 to 119 and the current file
// make up the 15.
TEST_F(LogDir, PruneKeepsTheFifteenNewestRecentFilesOfEachPrefix) {
    // 20 files three days old (one minute apart) and this run's file.
    for (int i = 0; i < 20; ++i)
        MakeFile("parlon-setup-" + std::to_string(100 + i) + ".log", 3 * k_day - i * 60);
    MakeFile("parlon-setup-now.log", 0);
    // Another prefix with few files is left alone.
    MakeFile("parlon-launcher-a.log", 2 * k_day);
    // In place before the prune, so that it receives the removal messages checked below.
    logtest::ScopedCapture capture;
    prl::log::PruneLoggingPath(dir, {"parlon-setup", "parlon-launcher"});

    std::set<std::string> expected{"parlon-setup-now.log", "parlon-launcher-a.log"};
    for (int i = 6; i < 20; ++i) expected.insert("parlon-setup-" + std::to_string(100 + i) + ".log");
    EXPECT_EQ(Names(dir), expected);
    // Oldest first, the name only.
    std::vector<std::string> messages;
    for (const auto& e : capture.sink.Entries()) {
        EXPECT_EQ(e.level, Level::Debug);
        EXPECT_EQ(e.source, "Main");
        messages.push_back(e.message);
    }
    // Compared as a vector, so the order of removal is checked as well as the names.
    std::vector<std::string> removed;
    for (int i = 0; i < 6; ++i)
        removed.push_back("Removing old/extra log file: parlon-setup-" + std::to_string(100 + i) + ".log");
    EXPECT_EQ(messages, removed);
}

// Every group is far below 15 files, so only age can remove anything here: 15 and 20 days are past
// the 14-day limit, 13 days is not.
TEST_F(LogDir, PruneByAgeCaseAndSuffix) {
    MakeFile("parlon-launcher-old.log", 15 * k_day);  // the only one of its prefix, still too old
    MakeFile("PARLON-SETUP-old.LOG", 20 * k_day);     // case is ignored in prefix and suffix
    MakeFile("Parlon-Setup-recent.Log", 1 * k_day);
    MakeFile("parlon-setup-13days.log", 13 * k_day);
    MakeFile("parlon-setup.txt", 30 * k_day);  // not a log file
    MakeFile("other.log", 30 * k_day);         // no prefix of ours
    // The prefix matches, but the name ends in ".logx", so the suffix check turns it away.
    MakeFile("parlon-setupx.logx", 30 * k_day);
    // An old folder with a log file's name is listed too, but deleting it fails and is skipped.
    fs::create_directory(dir + "/parlon-setup-dir.log");
    ASSERT_EQ(std::system(("touch -d @" + std::to_string(time(nullptr) - 30 * k_day) + " " + dir +
                           "/parlon-setup-dir.log")
                              .c_str()),
              0);
    prl::log::PruneLoggingPath(dir, {"parlon-setup", "parlon-launcher"});
    EXPECT_EQ(Names(dir),
              (std::set<std::string>{"Parlon-Setup-recent.Log", "parlon-setup-13days.log", "parlon-setup.txt",
                                     "other.log", "parlon-setupx.logx", "parlon-setup-dir.log"}));
}

// Sixteen recent files leave one too many, and the two oldest tie at the base time. File b is
// created before a, so the order of creation would not give the expected result by chance.
TEST_F(LogDir, PruneOrdersEqualTimesByName) {
    const time_t base = time(nullptr) - k_day;
    for (int i = 0; i < 14; ++i)
        MakeFileAt("parlon-setup-n" + std::to_string(10 + i) + ".log", base + 100 + i);
    // The two oldest share one second; the one whose name sorts first goes.
    MakeFileAt("parlon-setup-b.log", base);
    MakeFileAt("parlon-setup-a.log", base);
    prl::log::PruneLoggingPath(dir, {"parlon-setup"});
    const auto names = Names(dir);
    EXPECT_EQ(names.size(), 15u);
    EXPECT_FALSE(names.count("parlon-setup-a.log"));
    EXPECT_TRUE(names.count("parlon-setup-b.log"));
}

TEST_F(LogDir, PrunePrefixListEdges) {
    MakeFile("parlon-setup-old.log", 20 * k_day);
    MakeFile("anything-old.log", 20 * k_day);
    MakeFile("anything-old.txt", 20 * k_day);
    // Without prefixes nothing can match, so even expired log files stay.
    prl::log::PruneLoggingPath(dir, {});
    EXPECT_EQ(Names(dir).size(), 3u);
    // The first matching prefix takes the file; an empty prefix matches every ".log" file.
    prl::log::PruneLoggingPath(dir, {"parlon", ""});
    EXPECT_EQ(Names(dir), (std::set<std::string>{"anything-old.txt"}));
    // A folder that cannot be listed prunes nothing.
    prl::log::PruneLoggingPath(dir + "/missing", {""});
}

// Of the 32 files 30 must remain. A single count over both prefixes would keep only 15.
TEST_F(LogDir, PruneCountsGroupsPerPrefix) {
    // 16 recent files of each of two prefixes: the oldest one of each goes.
    for (int i = 0; i < 16; ++i) {
        // The age shrinks as the number grows, so number 10 is the oldest of its prefix, at one
        // day and 16 minutes.
        MakeFile("parlon-setup-" + std::to_string(10 + i) + ".log", k_day + (16 - i) * 60);
        MakeFile("parlon-launcher-" + std::to_string(10 + i) + ".log", k_day + (16 - i) * 60);
    }
    prl::log::PruneLoggingPath(dir, {"parlon-setup", "parlon-launcher"});
    const auto names = Names(dir);
    EXPECT_EQ(names.size(), 30u);
    EXPECT_FALSE(names.count("parlon-setup-10.log"));
    EXPECT_FALSE(names.count("parlon-launcher-10.log"));
}

}  // namespace
