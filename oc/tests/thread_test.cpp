/*
 * Tests thread creation, names, priority, affinity and sleeping, then queries about the host, user
 * and environment. Results are compared with what the system itself reports, through /proc,
 * getpriority, gethostname or the id command. Thread functions get a pointer to an object on the
 * test's stack, so a test must join the thread or wait for its last access before returning.
 */
#include "oc/thread.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "oc/cpu.h"
#include "support/child.h"

namespace {

void* addOne(void* p) {
    ++*static_cast<std::atomic<int>*>(p);
    return nullptr;
}

TEST(Thread, CreateJoinDetach) {
    std::atomic<int> n{0};
    ocThread t;
    EXPECT_FALSE(ocIsThreadAttached(t));
    ASSERT_EQ(ocCreateThread(t, addOne, &n, 0), ocResult::Success);
    EXPECT_TRUE(ocIsThreadAttached(t));
    EXPECT_NE(ocGetThreadId(t), ocGetCurrentThreadId());
    ocJoinThread(t);
    EXPECT_EQ(n.load(), 1);
    // Joining empties the handle, so the same variable can take a new thread.
    EXPECT_FALSE(ocIsThreadAttached(t));

    ASSERT_EQ(ocCreateThread(t, addOne, &n, 256 * 1024), ocResult::Success);
    ocDetachThread(t);
    EXPECT_FALSE(ocIsThreadAttached(t));
    ocDetachThread(t);  // empty: nothing
    while (n.load() != 2) ocYield();
}

TEST(Thread, RefusedStackSizeStartsNothing) {
    std::atomic<int> n{0};
    ocThread t;
    // One byte below the system's minimum stack size is refused with EINVAL.
    EXPECT_EQ(ocCreateThread(t, addOne, &n, PTHREAD_STACK_MIN - 1), ocPosixResult(EINVAL));
    EXPECT_FALSE(ocIsThreadAttached(t));
    // Gives a thread started by mistake time to run and raise n.
    ocSleep(ocMilliseconds(20));
    EXPECT_EQ(n.load(), 0);
}

// Reads the name the kernel holds for a thread, which Linux limits to 15 characters.
std::string kernelName(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

struct NameCheck {
    std::string full, kernel, small;
    ocResult smallResult;
};

// Runs on the thread being named and leaves its findings in NameCheck, which the test reads only
// after the join.
void* nameAndReport(void* p) {
    auto* c = static_cast<NameCheck*>(p);
    const std::string name(100, 'n');
    std::string given = "worker-" + name;
    ocSetCurrentThreadName(given.c_str());
    char buf[128];
    if (ocGetThreadName(buf, sizeof buf, ocGetCurrentThreadId()) == ocResult::Success) c->full = buf;
    c->kernel = kernelName(pid_t(syscall(SYS_gettid)));
    // Room for three characters and the terminator: the name is cut to "wor", yet the call reports
    // success.
    char small[4];
    c->smallResult = ocGetThreadName(small, sizeof small, ocGetCurrentThreadId());
    c->small = small;
    return nullptr;
}

TEST(Thread, NamesKeep63CharactersAndTheKernelSees15) {
    NameCheck c;
    ocThread t;
    ASSERT_EQ(ocCreateThread(t, nameAndReport, &c, 0), ocResult::Success);
    ocJoinThread(t);
    const std::string given = "worker-" + std::string(100, 'n');
    // The name given has 7 + 100 = 107 characters, well past both limits.
    EXPECT_EQ(c.full, given.substr(0, 63));
    EXPECT_EQ(c.kernel, given.substr(0, 15));
    EXPECT_EQ(c.smallResult, ocResult::Success);
    EXPECT_EQ(c.small, "wor");
}

// tid stays 0 until the thread has stored its id, and done keeps the thread alive while its
// priority is inspected.
struct NiceCheck {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
};

void* waitForDone(void* p) {
    auto* c = static_cast<NiceCheck*>(p);
    c->tid = pid_t(syscall(SYS_gettid));
    while (!c->done) ocSleep(ocMilliseconds(1));
    return nullptr;
}

TEST(Thread, PriorityBecomesNiceValue) {
    NiceCheck c;
    ocThread t;
    ASSERT_EQ(ocCreateThread(t, waitForDone, &c, 0), ocResult::Success);
    while (!c.tid) ocYield();
    EXPECT_EQ(ocSetThreadPriority(t, ocThreadPriorityLowest), 0);
    errno = 0;
    // On Linux, PRIO_PROCESS with a thread id reads the nice value of that one thread.
    EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(c.tid.load())), 19);
    // Going from 19 to 10 lowers the nice value, which Linux permits only with privilege or a
    // suitable RLIMIT_NICE.
    EXPECT_EQ(ocSetThreadPriority(t, ocThreadPriorityLow), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(c.tid.load())), 10);
    c.done = true;
    ocJoinThread(t);
    ocThread empty;
    EXPECT_EQ(ocSetThreadPriority(empty, ocThreadPriorityLow), ESRCH);
}

TEST(Thread, AffinityFacts) {
    const uint32_t n = ocGetCpuInfo()->logicalProcessors;
    // Shifting a 64-bit value by 64 is undefined, so large machines get all ones directly. With 8
    // processors the mask is 256 - 1 = 255.
    const uint64_t expected = n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    EXPECT_EQ(ocGetValidThreadAffinities(), expected);
    ocThread t;
    EXPECT_EQ(ocSetThreadAffinity(t, 1), ocPosixResult(ENOTSUP));
    EXPECT_EQ(ocSetCurrentThreadAffinity(1), ocPosixResult(ENOTSUP));
}

TEST(Thread, SleepWaitsAtLeastTheDuration) {
    const int64_t start = ocReadMonotonicClock();
    ocSleep(ocMilliseconds(30));
    EXPECT_GE(ocReadMonotonicClock() - start, 30000000);
    ocSleep(ocDuration(-5));  // nothing to wait for
}

TEST(SystemFacts, ComputerName) {
    char expected[256];
    ASSERT_EQ(gethostname(expected, sizeof expected), 0);
    char buf[256];
    ASSERT_EQ(ocGetComputerName(buf, sizeof buf), ocResult::Success);
    EXPECT_STREQ(buf, expected);
    const size_t len = strlen(expected);
    char small[256];
    memset(small, 'x', sizeof small);
    // A buffer of len bytes has no room for the terminator; the call fails and leaves the buffer
    // untouched. One byte more is enough.
    EXPECT_EQ(ocGetComputerName(small, len), ocPosixResult(ERANGE));
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(ocGetComputerName(small, len + 1), ocResult::Success);
}

TEST(SystemFacts, UserNameMatchesId) {
    // The command ends its output with a newline, which has to go before the comparison.
    std::string expected = RunCommand("id -un");
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    char buf[256];
    ASSERT_EQ(ocGetUserName(buf, sizeof buf), ocResult::Success);
    EXPECT_EQ(buf, expected);
    EXPECT_EQ(ocGetUserName(buf, expected.size()), ocPosixResult(ERANGE));
}

TEST(SystemFacts, EnvironmentVariables) {
    ASSERT_EQ(ocSetEnvironmentVariable("OC_TEST_VAR", "0123456789"), 0);
    // Ten characters need 11 bytes. A smaller buffer yields ERANGE but still receives the leading
    // part, terminated, unlike the computer name above.
    const struct {
        size_t size;
        ocResult result;
        const char* text;
    } cases[] = {
        {11, ocResult::Success, "0123456789"},
        {10, ocPosixResult(ERANGE), "012345678"},
        {1, ocPosixResult(ERANGE), ""},
    };
    for (const auto& c : cases) {
        char buf[32];
        EXPECT_EQ(ocGetEnvironmentVariable(buf, c.size, "OC_TEST_VAR"), c.result) << c.size;
        EXPECT_STREQ(buf, c.text) << c.size;
    }
    // A null value removes the variable; reading it then gives EINVAL and leaves the buffer alone.
    ASSERT_EQ(ocSetEnvironmentVariable("OC_TEST_VAR", nullptr), 0);
    char buf[8] = "keep";
    EXPECT_EQ(ocGetEnvironmentVariable(buf, sizeof buf, "OC_TEST_VAR"), ocPosixResult(EINVAL));
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(ocGetAllocationGranularity(), 4096u);
    EXPECT_FALSE(ocIsRemoteDesktopSession());
}

}  // namespace
