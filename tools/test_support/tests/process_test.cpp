/*
 * Checks that Process reports exit statuses faithfully and leaves nothing running behind it. The
 * Guard tests start short shell commands and look their pids up in the system afterwards. For
 * endings that would fail or kill the test itself, GuardExits reruns this same program on one
 * GuardChild body, which records its peer's pid in a shared directory for the outer test to check.
 */
#include "test_support/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

using namespace test_support;

namespace {

// Carries the outer test's directory to the child run, and by being set tells GuardChild to run at
// all.
const char* k_childVariable = "TEST_SUPPORT_GUARD_CHILD";

// mkdtemp fills in the pattern in place; an empty result means failure, which SetUp asserts on.
std::string TempDir() {
    char pattern[] = "/tmp/test_support_XXXXXX";
    return mkdtemp(pattern) ? pattern : "";
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool Gone(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the pid can be signalled.
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name sits in parentheses and may itself contain some, so the state is sought
    // after the last one: "42 (a) b) Z 1" gives " Z ". An empty line means that the process
    // vanished after the kill check.
    const size_t close = line.rfind(')');
    return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0;
}

// Gives 0 while the file is missing or still empty, so callers take only a positive value as a
// pid.
pid_t ReadPid(const std::string& path) {
    return static_cast<pid_t>(std::atol(ReadFile(path).c_str()));
}

class Guard : public ::testing::Test {
protected:
    void SetUp() override {
        dir = TempDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { Capture({"rm", "-rf", dir}); }

    // Runs one of the GuardChild bodies in a fresh copy of this program; gives its status.
    int RunChild(const std::string& body) {
        SpawnOptions options;
        options.stdoutPath = dir + "/child.out";
        options.env = {std::string(k_childVariable) + "=" + dir};
        Process child;
        // EXPECT rather than ASSERT, because a fatal assertion can't return from a function that
        // gives an int.
        EXPECT_TRUE(child.Spawn({"/proc/self/exe", "--gtest_filter=GuardChild." + body}, options));
        return child.Wait();
    }

    std::string dir;
};

TEST_F(Guard, StatusesAsWaitpidGivesThem) {
    Process p;
    ASSERT_TRUE(p.Spawn({"sh", "-c", "exit 3"}));
    const int status = p.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_FALSE(p.Running());
    EXPECT_FALSE(p.Owned()) << "reaped at once";
    EXPECT_EQ(WEXITSTATUS(p.Status()), 3);
    EXPECT_TRUE(Gone(p.Pid()));

    // A program that can't be found shows up as exit status 127, as in a shell, and not as a
    // failed Spawn.
    ASSERT_TRUE(p.Spawn({"no-such-program-of-the-tests"}));
    EXPECT_EQ(WEXITSTATUS(p.Wait()), 127);

    ASSERT_TRUE(p.Fork([] { return 9; }));
    EXPECT_EQ(WEXITSTATUS(p.Wait()), 9);
}

TEST_F(Guard, WaitPastTheDeadlineKillsAndReaps) {
    Process p;
    ASSERT_TRUE(p.Spawn({"sleep", "300"}));
    EXPECT_TRUE(p.Running());
    // Copied before the wait, which is expected to kill and reap the child.
    const pid_t pid = p.Pid();
    const int status = p.Wait(std::chrono::milliseconds(100));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(Gone(pid));
}

TEST_F(Guard, StopEndsWhatTheChildStartedToo) {
    const std::string pidFile = dir + "/grandchild";
    pid_t grandchild = 0;
    {
        Process p;
        // The trailing wait keeps the shell alive, so parent and grandchild are both running when
        // p goes out of scope.
        ASSERT_TRUE(p.Spawn({"sh", "-c", "sleep 300 & echo $! > '" + pidFile + "'; wait"}));
        ASSERT_TRUE(WaitUntil([&] { return ReadPid(pidFile) > 0; }));
        grandchild = ReadPid(pidFile);
        EXPECT_FALSE(Gone(grandchild));
    }
    // Reparented on its parent's death, the grandchild is reaped by whoever adopts it.
    EXPECT_TRUE(WaitUntil([&] { return Gone(grandchild); }));

    // Also when the child itself has ended first, leaving the grandchild running, when the exit is
    // held until Stop.
    std::remove(pidFile.c_str());
    {
        SpawnOptions options;
        options.holdUntilStop = true;
        Process p;
        ASSERT_TRUE(p.Spawn({"sh", "-c", "sleep 300 & echo $! > '" + pidFile + "'"}, options));
        // No polling for the pid file here: the shell has written it by the time it exits.
        EXPECT_EQ(WEXITSTATUS(p.Wait()), 0);
        EXPECT_FALSE(p.Running());
        // The child has ended, so even the empty signal must be refused, although its exit is
        // still held.
        EXPECT_NE(p.Signal(0), 0);
        grandchild = ReadPid(pidFile);
        ASSERT_GT(grandchild, 0);
        EXPECT_FALSE(Gone(grandchild));
    }
    EXPECT_TRUE(WaitUntil([&] { return Gone(grandchild); }));
}

TEST_F(Guard, StandardStreamsGoWhereTheyAreSent) {
    const std::string in = dir + "/in", out = dir + "/out";
    std::ofstream(in) << "through cat\n";
    SpawnOptions options;
    options.stdinPath = in;
    options.stdoutPath = out;
    Process p;
    ASSERT_TRUE(p.Spawn({"cat"}, options));
    EXPECT_EQ(WEXITSTATUS(p.Wait()), 0);
    EXPECT_EQ(ReadFile(out), "through cat\n");

    int status = -1;
    SpawnOptions greeting;
    greeting.env = {"GREETING=hello there"};
    // The space in the value shows that an environment entry arrives whole.
    EXPECT_EQ(Capture({"sh", "-c", "printf \"$GREETING\""}, &status, greeting), "hello there");
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct Exit {
    // Must equal the name of a GuardChild test, since RunChild builds its filter from it.
    const char* body;
    bool killed;  // the child test process dies without unwinding
};

// Found by googletest through the argument's type, so reports show the body's name instead of raw
// bytes.
void PrintTo(const Exit& e, std::ostream* os) {
    *os << e.body;
}

class GuardExits : public Guard, public ::testing::WithParamInterface<Exit> {};

// A test that fails its first assertion, throws or is killed while its peer runs leaves no peer.
TEST_P(GuardExits, LeaveNoPeerBehind) {
    const int status = RunChild(GetParam().body);
    if (GetParam().killed) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // A skipped body would exit with 0, so this also shows that the child really ran its test.
        EXPECT_NE(WEXITSTATUS(status), 0) << "the child's test did not fail";
    }
    const pid_t peer = ReadPid(dir + "/peer");
    ASSERT_GT(peer, 0) << ReadFile(dir + "/child.out");
    EXPECT_TRUE(WaitUntil([&] { return Gone(peer); })) << "peer " << peer << " outlived its test";
}

INSTANTIATE_TEST_SUITE_P(Bodies, GuardExits,
                         ::testing::Values(Exit{"FailsItsFirstAssertion", false}, Exit{"Throws", false},
                                           Exit{"IsKilled", true}),
                         [](const ::testing::TestParamInfo<Exit>& info) { return std::string(info.param.body); });

// The bodies that GuardExits runs in a child process; elsewhere they skip.
class GuardChild : public ::testing::Test {
protected:
    void SetUp() override {
        const char* d = std::getenv(k_childVariable);
        // Skipping in SetUp keeps the body from running, without which IsKilled would kill an
        // ordinary run of this program.
        if (!d) GTEST_SKIP() << "runs in a child process";
        dir = d;
    }
    void StartPeer(Process& peer) {
        ASSERT_TRUE(peer.Spawn({"sleep", "300"}));
        // The temporary stream closes at the end of the statement, so the pid is in the file
        // before the body fails or is killed.
        std::ofstream(dir + "/peer") << peer.Pid();
    }
    std::string dir;
};

TEST_F(GuardChild, FailsItsFirstAssertion) {
    Process peer;
    StartPeer(peer);
    // Nothing creates this path, so the wait fails after 10 ms and the assertion returns from the
    // body, destroying peer on the way.
    ASSERT_TRUE(WaitForPath(dir + "/never", std::chrono::milliseconds(10)));
}

TEST_F(GuardChild, Throws) {
    Process peer;
    StartPeer(peer);
    throw std::runtime_error("thrown while the peer runs");
}

TEST_F(GuardChild, IsKilled) {
    Process peer;
    StartPeer(peer);
    // SIGKILL can't be caught and no destructor runs, so the peer's end can't depend on cleanup in
    // this process.
    raise(SIGKILL);
}

}  // namespace
