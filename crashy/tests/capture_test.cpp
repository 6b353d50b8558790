// Crash capture end to end: a child program crashes in each way, and its handler's record of the
// crash description and stacks is checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/process.h"

namespace {

const std::string k_child = PARLON_BINARY_DIR "/tools/crash_child/crashy_child";

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/crashy_capture_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        output = dir + "/record.txt";
        stdoutPath = dir + "/stdout.txt";
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    test_support::Process Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> all = {k_child};
        all.insert(all.end(), args.begin(), args.end());
        std::remove(stdoutPath.c_str());
        test_support::SpawnOptions options;
        options.stdoutPath = stdoutPath;
        options.env = env;
        test_support::Process child;
        EXPECT_TRUE(child.Spawn(all, options));
        return child;
    }

    static int Signal(test_support::Process& child, int sig) {
        if (!child.Owned()) {
            ADD_FAILURE() << "no child to signal";
            return -1;
        }
        return child.Signal(sig);
    }

    static int Wait(test_support::Process& child) { return child.Wait(); }
    static int Wait(test_support::Process&& child) { return child.Wait(); }

    int Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return Wait(Start(args, env));
    }

    // Waits until the child has installed capture and said so; for the hang check, also until its
    // main thread waits in the kernel (a read, in the "wait" mode).
    void WaitReady(const test_support::Process& child, bool blocked) {
        ASSERT_TRUE(test_support::WaitForText(stdoutPath, "ready")) << "child never got ready";
        if (!blocked) return;
        const std::string syscall = "/proc/" + std::to_string(child.Pid()) + "/syscall";
        ASSERT_TRUE(test_support::WaitUntil([&] { return Read(syscall).rfind("0 ", 0) == 0; }))
            << "the main thread never reached its wait: " << Read(syscall);
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // The stack part of the record: the reported thread's frames.
    std::string Stack() {
        std::string text = Read(output);
        size_t b = text.find("--stack\n");
        size_t e = text.find("--threads\n");
        if (b == std::string::npos || e == std::string::npos) return {};
        return text.substr(b, e - b);
    }

    std::string dir, output, stdoutPath;
};

bool Exited1(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

struct CrashCase {
    const char* mode;
    const char* name;
    const char* reason;  // the reason's start
    const char* frame;   // a routine that the reported stack must show
    bool sanitizerOwns;  // under the sanitizers this fault is theirs
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.mode;
}

class CrashRoutes : public Capture, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashRoutes, OneDescriptionAndTheFaultingRoutine) {
    const CrashCase& c = GetParam();
#ifdef PARLON_SANITIZE
    if (c.sanitizerOwns) GTEST_SKIP() << "the sanitizer runtime takes this fault";
#endif
    int status = Run({c.mode, output});
    EXPECT_TRUE(Exited1(status)) << "status " << status;
    std::string record = Read(output);
    EXPECT_EQ(Count(record, "name: "), 1u) << record;
    EXPECT_EQ(Count(record, "SECOND CALL"), 0u);
    EXPECT_NE(record.find(std::string("name: ") + c.name + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find(std::string("reason: ") + c.reason), std::string::npos) << record;
    EXPECT_NE(Stack().find(c.frame), std::string::npos) << Stack();
    EXPECT_NE(Stack().find(" main"), std::string::npos) << Stack();
    EXPECT_NE(record.find("--end"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, CrashRoutes,
    ::testing::Values(CrashCase{"segv", "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x0000000000000000",
                                "crash_null_write", true},
                      CrashCase{"ill", "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP", "crash_invalid_instruction",
                                false},
                      CrashCase{"fpe", "EXC_ARITHMETIC", "EXC_I386_DIV", "crash_divide", true},
                      CrashCase{"trap", "EXC_BREAKPOINT", "EXC_I386_BPT", "crash_breakpoint", false},
                      CrashCase{"abort", "SIGABRT", "Aborted", "crash_abort", false},
                      CrashCase{"throw", "std::runtime_error", "thrown on purpose", "crash_throw", false},
                      CrashCase{"stack_chk", "System Library Error", "__stack_chk_fail",
                                "stack_chk_fail_replacement", false}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.mode); });

TEST_F(Capture, TwoThreadsCrashingAtOnceGiveOneHandlerCall) {
#ifdef PARLON_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime takes null writes";
#endif
    for (int round = 0; round < 5; ++round) {
        std::remove(output.c_str());
        int status = Run({"race", output});
        EXPECT_TRUE(Exited1(status)) << "status " << status;
        std::string record = Read(output);
        EXPECT_EQ(Count(record, "name: EXC_BAD_ACCESS"), 1u) << record;
        EXPECT_EQ(Count(record, "SECOND CALL"), 0u);
        EXPECT_EQ(Count(record, "--end"), 1u);
    }
}

TEST_F(Capture, ACrashInsideTheHandlerTakesTheDefaultAction) {
    int status = Run({"trap", output}, {"CRASHY_CHILD_CRASH_IN_HANDLER=1"});
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGILL);
}

TEST_F(Capture, TerminationOfAHungMainThreadIsReportedAboutIt) {
    test_support::Process child = Start({"wait", output});
    WaitReady(child, true);
    Signal(child, SIGTERM);
    EXPECT_TRUE(Exited1(Wait(child)));
    std::string record = Read(output);
    EXPECT_NE(record.find("name: SIGTERM [HANG]\n"), std::string::npos) << record;
    EXPECT_NE(record.find("thread: " + std::to_string(child.Pid()) + "\n"), std::string::npos) << record;
    EXPECT_EQ(record.find(" from "), std::string::npos);
    EXPECT_NE(Stack().find(" main"), std::string::npos) << Stack();
}

TEST_F(Capture, TerminationOfAResponsiveProgramIsDroppedOnce) {
    test_support::Process child = Start({"busy", output});
    WaitReady(child, false);
    Signal(child, SIGTERM);
    // The hang check takes half a second; a request judged a hang would end the program soon after.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(child.Running()) << "the first request ended the program";
    Signal(child, SIGTERM);
    int status = Wait(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(Read(output), "");
}

// With the application's quit set, a termination request of a responsive program ends it through
// that quit, armed capture or not, and writes no report. (Unarmed, nothing of capture takes SIGINT:
// the application's own signal handling does.)
TEST_F(Capture, TerminationRequestsGoToTheApplicationsQuit) {
    const std::pair<const char*, int> cases[] = {{"quit", SIGTERM}, {"quit", SIGINT}, {"quit_unarmed", SIGTERM}};
    for (const auto& [mode, sig] : cases) {
        {
            std::remove(output.c_str());
            test_support::Process child = Start({mode, output});
            WaitReady(child, false);
            Signal(child, sig);
            const int status = Wait(child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << " " << sig << " status " << status;
            EXPECT_NE(Read(stdoutPath).find("quit " + std::to_string(sig) + "\n"), std::string::npos)
                << mode << " " << sig << ": " << Read(stdoutPath);
            EXPECT_EQ(Read(output), "") << mode << " " << sig;
        }
    }
}

TEST_F(Capture, AbortSentFromOutsideNamesItsSender) {
    test_support::Process child = Start({"wait", output});
    WaitReady(child, true);
    Signal(child, SIGABRT);
    EXPECT_TRUE(Exited1(Wait(child)));
    std::string record = Read(output);
    char self[1024];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string name = strrchr(self, '/') + 1;
    EXPECT_NE(record.find("name: SIGABRT\n"), std::string::npos) << record;
    EXPECT_NE(record.find(" from " + name + "[" + std::to_string(getpid()) + "]\n"), std::string::npos)
        << record;
    // No thread of the program called abort.
    EXPECT_NE(record.find("thread: 0\n"), std::string::npos) << record;
}

TEST_F(Capture, DisabledByThePreferenceNothingIsInstalled) {
    std::string domainDir = dir + "/config/crashy_child";
    ASSERT_EQ(std::system(("mkdir -p '" + domainDir + "'").c_str()), 0);
    std::ofstream(domainDir + "/preferences") << "DisableExceptionHandler = true\n";
    int status = Run({"ill", output}, {"XDG_CONFIG_HOME=" + dir + "/config"});
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGILL);
    EXPECT_NE(Read(stdoutPath).find("installed 0"), std::string::npos);
    EXPECT_EQ(Read(output), "");

    // Termination requests are not held back for a handler thread that does not exist.
    test_support::Process child = Start({"wait", output}, {"XDG_CONFIG_HOME=" + dir + "/config"});
    WaitReady(child, true);
    Signal(child, SIGTERM);
    status = Wait(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    std::ofstream(domainDir + "/preferences") << "DisableExceptionHandler = false\n";
    EXPECT_TRUE(Exited1(Run({"ill", output}, {"XDG_CONFIG_HOME=" + dir + "/config"})));
}

TEST_F(Capture, ForwardedFaultsEndTheDefaultWay) {
    // A handler result above 0 hands the fault on: the default action ends the process.
    int status = Run({"ill", output, "1"});
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGILL);
    EXPECT_EQ(Count(Read(output), "name: "), 1u);
}

}  // namespace
