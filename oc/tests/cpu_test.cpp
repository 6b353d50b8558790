/*
 * Compares the library's processor and process queries with what the system reports through
 * /proc/cpuinfo, sysconf and getpid. The processor tests read one shared record, which must be the
 * same object on repeated calls. The process tests use child processes, one to obtain a pid that
 * has ceased to exist and one to see how ocExit ends a process.
 */
#include "oc/cpu.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include "test_support/process.h"

namespace {

// Feature names the kernel lists for the first processor.
std::set<std::string> kernelFlags() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(f, line)) {
        // rfind with position 0 matches at the start of the line only. If no such line turns up
        // the set stays empty, and the feature test skips.
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::string w;
            while (words >> w) flags.insert(w);
            break;
        }
    }
    return flags;
}

TEST(CpuInfo, ProbedOnceAndShared) {
    const ocCpuInfo* a = ocGetCpuInfo();
    EXPECT_EQ(a, ocGetCpuInfo());
    EXPECT_TRUE(a->featuresA & ocCpuFeatureProbed);
    EXPECT_EQ(a->family, ocCpuFamilyX86);
    EXPECT_EQ(a->archCode, ocCpuArchX64);
}

TEST(CpuInfo, CountsMatchTheSystem) {
    const ocCpuInfo* info = ocGetCpuInfo();
    EXPECT_EQ(info->logicalProcessors, uint32_t(sysconf(_SC_NPROCESSORS_ONLN)));
    // Together these bounds say 1 <= packages <= physicalCores <= logicalProcessors.
    EXPECT_GE(info->physicalCores, info->packages);
    EXPECT_LE(info->physicalCores, info->logicalProcessors);
    EXPECT_GE(info->packages, 1u);
}

TEST(CpuInfo, FeaturesAgreeWithTheKernel) {
    const std::set<std::string> flags = kernelFlags();
    if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    const ocCpuInfo* info = ocGetCpuInfo();
    const struct {
        const char* flag;
        bool ours;
    } rows[] = {
        {"sse2", (info->featuresA & ocCpuFeatureSSE2) != 0},
        {"ssse3", (info->featuresA & ocCpuFeatureSSSE3) != 0},
        {"sse4_2", (info->featuresA & ocCpuFeatureSSE42) != 0},
        {"popcnt", (info->featuresA & ocCpuFeaturePOPCNT) != 0},
        {"avx", (info->featuresA & ocCpuFeatureAVX) != 0},
        {"avx2", (info->featuresA & ocCpuFeatureAVX2) != 0},
        {"bmi2", (info->featuresA & ocCpuFeatureBMI2) != 0},
        {"aes", (info->featuresB & ocCpuFeatureAES) != 0},
        {"hypervisor", (info->systemFlags & ocCpuHypervisor) != 0},
    };
    // Both directions count: a feature the kernel lists but the record lacks fails just as the
    // reverse does.
    for (const auto& r : rows) EXPECT_EQ(flags.count(r.flag) == 1, r.ours) << r.flag;
    // Without the AVX state saved, neither AVX, AVX2 nor FMA may be reported.
    if (!(info->featuresA & ocCpuFeatureAVX)) {
        EXPECT_FALSE(info->featuresA & ocCpuFeatureAVX2);
        EXPECT_FALSE(info->featuresB & ocCpuFeatureFMA);
    }
    EXPECT_STRNE(info->vendor, "?");
}

TEST(CpuInfo, NamedFacts) {
    int v = 0;
    EXPECT_TRUE(_ocSysctlByName<int>("hw.logicalcpu", v));
    EXPECT_EQ(v, int(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_FALSE(_ocSysctlByName<int>("no.such.fact", v));
    EXPECT_FALSE(_ocSysctlByNameBool("sysctl.proc_translated"));
    // The Bool form answers an unknown name with plain false and gives no separate sign that the
    // lookup failed.
    EXPECT_FALSE(_ocSysctlByNameBool("no.such.fact"));
}

TEST(Process, PidActive) {
    EXPECT_EQ(ocGetPid(), getpid());
    EXPECT_TRUE(ocIsPidActive(ocGetPid()));
    test_support::Process process;
    ASSERT_TRUE(process.Fork([] { return 0; }));
    const pid_t child = process.Pid();
    // An exited child keeps its pid as a zombie until it is waited for, so the check has to come
    // after Wait.
    process.Wait();
    EXPECT_FALSE(ocIsPidActive(child));  // reaped: no such process
    // To kill(), 0 means the caller's process group and -1 all processes it may signal. Neither
    // names one process, so both are answered with false.
    EXPECT_FALSE(ocIsPidActive(0));
    EXPECT_FALSE(ocIsPidActive(-1));
}

// Writes to standard error because that is the stream EXPECT_EXIT matches its pattern against.
void sayBye() {
    fputs("exit handler ran", stderr);
}

TEST(ProcessDeathTest, ExitRunsExitHandlers) {
    // The block runs in a child process, so the handler registered in it does not stay behind in
    // the test program.
    EXPECT_EXIT(
        {
            atexit(sayBye);
            ocExit(3);
        },
        ::testing::ExitedWithCode(3), "exit handler ran");
}

}  // namespace
