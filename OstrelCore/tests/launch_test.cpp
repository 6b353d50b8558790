#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/Process.h"
#include "Ostrel/Thread.h"
#include "platform/elevation.h"

using namespace Ostrel::Process;

namespace {

// Writes every argument it gets, each ended by a NUL, to the file named by its $0.
constexpr const char* k_recordArgs = "printf '%s\\0' \"$@\" > \"$0\"";

std::vector<std::string> ReadArgs(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\0') {
            out.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), mode);
}

bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void CountExit(void* userData) {
    static_cast<std::atomic<int>*>(userData)->fetch_add(1);
}

// Records what would run elevated and runs it as the same user, or reports a denial.
class RecordingBackend : public platform::elevation::Backend {
public:
    platform::elevation::Outcome Execute(const std::string& program,
                                         const std::vector<std::string>& arguments, bool captureOutput,
                                         platform::elevation::Child& child) override {
        calls.push_back({program, arguments, captureOutput});
        if (deny) return platform::elevation::Outcome::Denied;
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return platform::elevation::Spawn(argv, captureOutput, child) ? platform::elevation::Outcome::Started
                                                                      : platform::elevation::Outcome::Failed;
    }

    struct Call {
        std::string program;
        std::vector<std::string> arguments;
        bool captureOutput;
    };
    std::vector<Call> calls;
    bool deny = false;
};

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/launch_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        previous_ = platform::elevation::Install(&backend_);
    }
    void TearDown() override {
        platform::elevation::Install(previous_ == &backend_ ? nullptr : previous_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Parms for /bin/sh -c <script> <$0 = out> <arguments...>.
    void Shell(LaunchParms& parms, const std::string& script, const std::string& out,
               const std::vector<std::string>& arguments) {
        parms.AddArgument("-c");
        parms.AddArgument(script.c_str());
        parms.AddArgument(out.c_str());
        for (const std::string& a : arguments) parms.AddArgument(a.c_str());
    }

    // A bundle whose executable records its arguments into dir_/bundle.out.
    std::string MakeBundle() {
        const std::string b = dir_ + "/Agent.app";
        std::system(("mkdir -p '" + b + "/Contents/MacOS'").c_str());
        WriteFile(b + "/Contents/Info.plist",
                  "<plist><dict><key>CFBundleExecutable</key><string>agent-bin</string></dict></plist>\n",
                  0644);
        WriteFile(b + "/Contents/MacOS/agent-bin",
                  "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + dir_ + "/bundle.out'\n", 0755);
        return b;
    }

    std::string dir_;
    RecordingBackend backend_;
    platform::elevation::Backend* previous_ = nullptr;
};

const std::vector<std::string> k_tricky = {
    "two words", "it's", "\"quoted\"", "$(touch pwned) `id` ;|&", "", "lines\n\nsplit"};

TEST_F(LaunchTest, ArgumentsReachTheChildIntactOnEveryPath) {
    struct Case {
        const char* what;
        int32_t mode;
        uint32_t options;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // The default path passes every argument whole, newlines included.
        {"default", MODE_NORMAL, 0, k_tricky},
        // Task and elevated launches cut arguments at runs of newlines and drop empty pieces.
        {"task",
         MODE_NORMAL,
         LAUNCH_OPTION_TASK,
         {"two words", "it's", "\"quoted\"", "$(touch pwned) `id` ;|&", "lines", "split"}},
        {"elevated",
         MODE_ELEVATED,
         0,
         {"two words", "it's", "\"quoted\"", "$(touch pwned) `id` ;|&", "lines", "split"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir_ + "/" + c.what + ".out";
        std::atomic<int> exits{0};
        LaunchParms parms;
        Shell(parms, k_recordArgs, out, k_tricky);
        parms.mode = c.mode;
        parms.options = c.options;
        parms.waitForExit = 1;
        parms.onExit = CountExit;
        parms.userData = &exits;
        LaunchHandle handle;
        ASSERT_TRUE(LaunchChildProcess("/bin/sh", &parms, &handle));
        EXPECT_EQ(handle.status, STATUS_ENDED);
        EXPECT_EQ(handle.result, RESULT_NONE);
        EXPECT_GT(handle.pid, 0);
        EXPECT_EQ(exits.load(), 1);
        EXPECT_EQ(ReadArgs(out), c.expected);
        EXPECT_NE(access((dir_ + "/pwned").c_str(), F_OK), 0);
    }
    ASSERT_EQ(backend_.calls.size(), 1u);
    EXPECT_EQ(backend_.calls[0].program, "/bin/sh");
    EXPECT_TRUE(backend_.calls[0].captureOutput);
    EXPECT_EQ(backend_.calls[0].arguments.size(), 3u + 6u);
}

TEST_F(LaunchTest, BundlesAndPaths) {
    const std::string bundle = MakeBundle();
    LaunchParms parms;
    parms.mode = MODE_NORMAL;
    parms.waitForExit = 1;
    parms.AddArgument("--from-setup");
    LaunchHandle handle;
    ASSERT_TRUE(LaunchChildProcess(bundle.c_str(), &parms, &handle));
    EXPECT_EQ(handle.status, STATUS_ENDED);
    EXPECT_EQ(ReadArgs(dir_ + "/bundle.out"), std::vector<std::string>{"--from-setup"});

    // Elevated bundles run their executable too.
    parms.mode = MODE_ELEVATED;
    LaunchHandle elevated;
    ASSERT_TRUE(LaunchChildProcess(bundle.c_str(), &parms, &elevated));
    ASSERT_EQ(backend_.calls.size(), 1u);
    EXPECT_EQ(backend_.calls[0].program, bundle + "/Contents/MacOS/agent-bin");

    // Backslashes are separators.
    std::string backslashed = bundle;
    for (char& ch : backslashed) {
        if (ch == '/') ch = '\\';
    }
    unlink((dir_ + "/bundle.out").c_str());
    parms.mode = MODE_NORMAL;
    LaunchHandle again;
    ASSERT_TRUE(LaunchChildProcess(backslashed.c_str(), &parms, &again));
    EXPECT_TRUE(WaitForFile(dir_ + "/bundle.out"));
}

TEST_F(LaunchTest, FailuresAreReported) {
    LaunchParms parms;
    parms.mode = MODE_NORMAL;
    struct Case {
        const char* what;
        std::string path;
        uint32_t options;
        bool elevated;
        int32_t result;
    };
    const std::string empty = dir_ + "/Empty.app";
    std::system(("mkdir -p '" + empty + "/Contents/MacOS'").c_str());
    const std::string notExecutable = dir_ + "/plain.txt";
    WriteFile(notExecutable, "#!/bin/sh\nexit 0\n", 0644);
    const std::string badInterpreter = dir_ + "/bad.sh";
    WriteFile(badInterpreter, "#!/no/such/interpreter\n", 0755);
    const Case cases[] = {
        {"missing", dir_ + "/missing", 0, false, PATH_DOES_NOT_EXIST},
        {"missing, task", dir_ + "/missing", LAUNCH_OPTION_TASK, false, PATH_DOES_NOT_EXIST},
        {"empty path", "", 0, false, PATH_DOES_NOT_EXIST},
        {"bundle without executable", empty, 0, false, PATH_DOES_NOT_EXIST},
        // A program that cannot be executed fails the launch instead of passing for a child.
        {"not executable, task", notExecutable, LAUNCH_OPTION_TASK, false, FAILED},
        {"bad interpreter, task", badInterpreter, LAUNCH_OPTION_TASK, false, FAILED},
        {"not executable", notExecutable, 0, false, RESULT_NONE},
        {"not executable, elevated", notExecutable, 0, true, FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        parms.options = c.options;
        parms.mode = c.elevated ? MODE_ELEVATED : MODE_NORMAL;
        LaunchHandle handle;
        EXPECT_FALSE(LaunchChildProcess(c.path.c_str(), &parms, &handle));
        EXPECT_EQ(handle.status, STATUS_PENDING);
        EXPECT_EQ(handle.result, c.result);
        EXPECT_EQ(handle.monitorThread, nullptr);
    }
    EXPECT_FALSE(LaunchChildProcess((dir_ + "/missing").c_str(), &parms, nullptr));
}

TEST_F(LaunchTest, ElevatedArgumentLimitAndDenial) {
    const std::string out = dir_ + "/elevated.out";
    for (int count : {49, 50}) {
        LaunchParms parms;
        parms.mode = MODE_ELEVATED;
        parms.waitForExit = 1;
        // -c, the script and $0 count too.
        Shell(parms, k_recordArgs, out, std::vector<std::string>(static_cast<size_t>(count - 3), "x"));
        LaunchHandle handle;
        const bool ok = LaunchChildProcess("/bin/sh", &parms, &handle);
        EXPECT_EQ(ok, count == 49) << count;
        EXPECT_EQ(handle.result, count == 49 ? RESULT_NONE : BAD_ARGUMENT) << count;
    }
    EXPECT_EQ(ReadArgs(out).size(), 46u);

    backend_.deny = true;
    LaunchParms parms;
    parms.mode = MODE_ELEVATED;
    LaunchHandle handle;
    EXPECT_FALSE(LaunchChildProcess("/bin/sh", &parms, &handle));
    EXPECT_EQ(handle.result, AUTHORIZATION_DENIED);
    EXPECT_EQ(handle.status, STATUS_PENDING);

    // Mode 0 is elevated for a process running as root, normal otherwise.
    backend_.calls.clear();
    parms.mode = MODE_DEFAULT;
    LaunchHandle byDefault;
    const bool ok = LaunchChildProcess("/bin/true", &parms, &byDefault);
    EXPECT_EQ(backend_.calls.size(), geteuid() == 0 ? 1u : 0u);
    EXPECT_EQ(ok, geteuid() != 0);
}

TEST_F(LaunchTest, ExitStatusTimeoutAndStop) {
    // The task path reports the termination status.
    LaunchParms exitParms;
    exitParms.mode = MODE_NORMAL;
    exitParms.options = LAUNCH_OPTION_TASK;
    exitParms.waitForExit = 1;
    exitParms.AddArgument("-c");
    exitParms.AddArgument("exit 3");
    exitParms.workingDirectory = dir_.c_str();
    LaunchHandle exited;
    ASSERT_TRUE(LaunchChildProcess("/bin/sh", &exitParms, &exited));
    EXPECT_EQ(exited.status, STATUS_ENDED);
    ASSERT_TRUE(WIFEXITED(exited.exitStatus));
    EXPECT_EQ(WEXITSTATUS(exited.exitStatus), 3);

    // The working directory reaches the task.
    LaunchParms pwdParms;
    pwdParms.mode = MODE_NORMAL;
    pwdParms.options = LAUNCH_OPTION_TASK;
    pwdParms.waitForExit = 1;
    pwdParms.workingDirectory = dir_.c_str();
    pwdParms.AddArgument("-c");
    pwdParms.AddArgument("pwd > here.out");
    LaunchHandle pwd;
    ASSERT_TRUE(LaunchChildProcess("/bin/sh", &pwdParms, &pwd));
    std::ifstream here(dir_ + "/here.out");
    std::string line;
    std::getline(here, line);
    EXPECT_EQ(line, dir_);

    for (uint32_t options : {0u, LAUNCH_OPTION_TASK}) {
        SCOPED_TRACE(options);
        // A time-out ends the monitor without the callback; the child runs on.
        std::atomic<int> exits{0};
        LaunchParms parms;
        parms.mode = MODE_NORMAL;
        parms.options = options;
        parms.AddArgument("-c");
        parms.AddArgument("exec sleep 30");
        parms.timeout = 200 * 1000 * 1000;
        parms.waitForExit = 1;
        parms.onExit = CountExit;
        parms.userData = &exits;
        LaunchHandle timed;
        ASSERT_TRUE(LaunchChildProcess("/bin/sh", &parms, &timed));
        EXPECT_EQ(timed.status, STATUS_RUNNING);
        EXPECT_EQ(timed.result, MONITOR_TIMED_OUT);
        EXPECT_EQ(kill(timed.pid, 0), 0);
        kill(timed.pid, SIGKILL);

        // Stopping ends the monitor with its own result, also without the callback.
        parms.timeout = 0;
        parms.waitForExit = 0;
        LaunchHandle stopped;
        ASSERT_TRUE(LaunchChildProcess("/bin/sh", &parms, &stopped));
        ASSERT_NE(stopped.monitorThread, nullptr);
        stopped.stopMonitoring = 1;
        Ostrel::Thread::WaitForever(stopped.monitorThread);
        EXPECT_EQ(stopped.result, MONITOR_STOPPED);
        EXPECT_EQ(stopped.status, STATUS_RUNNING);
        EXPECT_EQ(stopped.monitorThread->exitCode, 0u);
        kill(stopped.pid, SIGKILL);
        EXPECT_EQ(exits.load(), 0);
    }

    // Without a monitor nothing watches.
    LaunchParms quiet;
    quiet.mode = MODE_NORMAL;
    LaunchHandle none;
    none.monitor = 0;
    ASSERT_TRUE(LaunchChildProcess("/bin/true", &quiet, &none));
    EXPECT_EQ(none.monitorThread, nullptr);
    EXPECT_EQ(none.status, STATUS_RUNNING);
}

TEST_F(LaunchTest, MonitorSleepsWhileTheChildRuns) {
    for (uint32_t options : {0u, LAUNCH_OPTION_TASK}) {
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        LaunchParms parms;
        parms.mode = MODE_NORMAL;
        parms.options = options;
        parms.waitForExit = 1;
        parms.AddArgument("-c");
        parms.AddArgument("sleep 1");
        LaunchHandle handle;
        ASSERT_TRUE(LaunchChildProcess("/bin/sh", &parms, &handle));
        getrusage(RUSAGE_SELF, &after);
        const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                           (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                           ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                            (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) /
                               1e6;
        // A polling loop without pause would burn about the whole second.
        EXPECT_LT(cpu, 0.5) << options;
    }
}

TEST_F(LaunchTest, ConvenienceForms) {
    const std::string out = dir_ + "/convenience.out";
    const std::string script = dir_ + "/record.sh";
    WriteFile(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + out + "'\n", 0755);
    std::atomic<int> exits{0};
    int32_t pid = -1;
    ASSERT_TRUE(LaunchChildProcessWithArguments(script.c_str(), "one\n\ntwo words\n", CountExit, &exits,
                                                false, &pid, true));
    EXPECT_GT(pid, 0);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(ReadArgs(out), (std::vector<std::string>{"one", "two words"}));

    const char* list[] = {"a b", "c"};
    unlink(out.c_str());
    ASSERT_TRUE(
        LaunchChildProcessWithArguments(script.c_str(), 2, list, nullptr, nullptr, false, &pid, true));
    EXPECT_EQ(ReadArgs(out), (std::vector<std::string>{"a b", "c"}));

    unlink(out.c_str());
    ASSERT_TRUE(LaunchChildProcess(script.c_str(), nullptr, nullptr, false, &pid));
    EXPECT_TRUE(WaitForFile(out));
    EXPECT_FALSE(LaunchChildProcess((dir_ + "/missing").c_str(), nullptr, nullptr, false, &pid));
}

}  // namespace

namespace {

void CollectPid(const char*, uint64_t pid, void* userData) {
    static_cast<std::vector<uint64_t>*>(userData)->push_back(pid);
}

TEST_F(LaunchTest, RunningInstanceIsReusedWhenAsked) {
    const std::string bundle = dir_ + "/Viewer.app";
    std::system(
        ("mkdir -p '" + bundle + "/Contents/MacOS' && cp /bin/sleep '" + bundle + "/Contents/MacOS/Viewer'")
            .c_str());
    auto instances = [&] {
        std::vector<uint64_t> pids;
        ListMatchingProcesses("Viewer.app", CollectPid, &pids, false);
        return pids;
    };
    LaunchParms parms;
    parms.mode = MODE_NORMAL;
    parms.reuseRunningInstance = 1;
    parms.AddArgument("30");
    // Nothing runs yet: a new instance starts.
    LaunchHandle first;
    ASSERT_TRUE(LaunchChildProcess(bundle.c_str(), &parms, &first));
    for (int i = 0; i < 500 && instances().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(instances().size(), 1u);

    // Reused: no second copy, and the handle names the running one.
    LaunchHandle reused;
    ASSERT_TRUE(LaunchChildProcess(bundle.c_str(), &parms, &reused));
    EXPECT_EQ(reused.pid, first.pid);
    EXPECT_EQ(reused.status, STATUS_RUNNING);
    EXPECT_EQ(instances().size(), 1u);

    // Forced: a new instance.
    parms.reuseRunningInstance = 0;
    LaunchHandle forced;
    ASSERT_TRUE(LaunchChildProcess(bundle.c_str(), &parms, &forced));
    EXPECT_NE(forced.pid, first.pid);
    for (int i = 0; i < 500 && instances().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(instances().size(), 2u);

    // The monitor of the reused instance sees it end too.
    kill(first.pid, SIGKILL);
    kill(forced.pid, SIGKILL);
    for (int i = 0; i < 500 && reused.status != STATUS_ENDED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(reused.status, STATUS_ENDED);
}

}  // namespace
