/*
 * Builds one ocCpuInfo record and answers process queries. Features, vendor and brand come from
 * CPUID; core counts, frequency and performance levels come from sysfs, /proc and sysconf, reached
 * through sysctl-style names in _ocSysctlByName. _ocGetCpuInfo sets defaults, runs the CPUID
 * probe, then adds the system's facts. ocGetCpuInfo does this once and hands out the same record
 * afterwards.
 */
#include "oc/cpu.h"

#include <cpuid.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "oc/multitostring.h"

void cpuidex(uint32_t leaf, uint32_t subleaf, uint32_t& eax, uint32_t& ebx, uint32_t& ecx, uint32_t& edx) {
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
#else
    (void)leaf;
    (void)subleaf;
    // Zeros make the highest leaf 0 and the feature bits clear, so the probe finds nothing on
    // other processors.
    eax = ebx = ecx = edx = 0;
#endif
}

// The instruction faults unless the system has enabled XSAVE, so the caller must test bit 27 of
// leaf 1 ECX first.
uint64_t xgetbv(uint32_t reg) {
#if defined(__x86_64__) || defined(__i386__)
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(reg));
    return (uint64_t(hi) << 32) | lo;
#else
    (void)reg;
    return 0;
#endif
}

bool _ocRdRand(uint64_t& value) {
#if defined(__x86_64__)
    for (int i = 0; i < 5; ++i) {
        unsigned char ok;
        uint64_t v;
        // The carry flag tells whether a number was delivered. It can be clear for a moment when
        // the generator is drained, hence the few retries; value is left alone if they run out.
        __asm__ volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
        if (ok) {
            value = v;
            return true;
        }
    }
#else
    (void)value;
#endif
    return false;
}

// Some processors return the same value on every draw; only those fail.
bool _ocRdRandIsOkay() {
    uint64_t first;
    // A failed draw is no evidence of a stuck generator, so it counts as okay here and in the
    // loop. False needs four equal values in a row.
    if (!_ocRdRand(first)) return true;
    for (int i = 0; i < 3; ++i) {
        uint64_t next;
        if (!_ocRdRand(next) || next != first) return true;
    }
    return false;
}

// Writes 12 characters and a terminator, so out needs 13 bytes.
static void copyRegs(char* out, uint32_t a, uint32_t b, uint32_t c) {
    memcpy(out, &a, 4);
    memcpy(out + 4, &b, 4);
    memcpy(out + 8, &c, 4);
    out[12] = 0;
}

static inline bool bit(uint32_t reg, int n) {
    return (reg >> n) & 1;
}

// Feature bits are ORed into info, so the caller must have cleared the record first.
void _ocGetCpuInfoX86(ocCpuInfo& info) {
    uint32_t a, b, c, d;
    cpuidex(0, 0, a, b, c, d);
    const uint32_t maxLeaf = a;
    // Leaf 0 spells the vendor in the order EBX, EDX, ECX.
    copyRegs(info.vendor, b, d, c);

    uint32_t fa = 0;
    uint16_t fb = 0;
    bool avxState = false, avx512State = false;
    if (maxLeaf > 1) {
        cpuidex(1, 0, a, b, c, d);
        const uint32_t c1 = c, d1 = d;
        if (bit(c1, 27)) {
            const uint64_t xcr0 = xgetbv(0);
            // The processor bits alone are not enough: the system must also save the wide
            // registers on a task switch. Bits 1 and 2 cover SSE and AVX state, bits 5 to 7 the
            // AVX-512 state. An xcr0 of 0x07 allows AVX, 0xE7 allows both.
            avxState = (xcr0 & 0x6) == 0x6;
            avx512State = avxState && (xcr0 & 0xE0) == 0xE0;
        }
        if (bit(d1, 25)) fa |= ocCpuFeatureSSE;
        if (bit(d1, 26)) fa |= ocCpuFeatureSSE2;
        if (bit(c1, 0)) fa |= ocCpuFeatureSSE3;
        if (bit(c1, 9)) fa |= ocCpuFeatureSSSE3;
        if (bit(c1, 19)) fa |= ocCpuFeatureSSE41;
        if (bit(c1, 20)) fa |= ocCpuFeatureSSE42;
        if (bit(c1, 28) && avxState) fa |= ocCpuFeatureAVX;
        if (bit(c1, 22)) fa |= ocCpuFeatureMOVBE;
        if (bit(c1, 23)) fa |= ocCpuFeaturePOPCNT;
        if (bit(c1, 29)) fb |= ocCpuFeatureF16C;
        // Reads the AVX flag from fa, so it must stay below the line that sets it.
        if (bit(c1, 12) && avxState && (fa & ocCpuFeatureAVX)) fb |= ocCpuFeatureFMA;
        if (bit(c1, 25)) fb |= ocCpuFeatureAES;
        if (bit(c1, 1)) fb |= ocCpuFeaturePCLMULQDQ;
        // The trial draws run after the bit test, since RDRAND is an invalid instruction on
        // processors without it.
        if (bit(c1, 30) && _ocRdRandIsOkay()) fb |= ocCpuFeatureRDRAND;
        if (bit(c1, 13)) fb |= ocCpuFeatureCMPXCHG16B;
        if (bit(c1, 31)) info.systemFlags |= ocCpuHypervisor;
    }
    if (maxLeaf >= 7) {
        cpuidex(7, 0, a, b, c, d);
        const uint32_t a7 = a, b7 = b, c7 = c, d7 = d;
        if (bit(b7, 5) && avxState) fa |= ocCpuFeatureAVX2;
        // Each row holds a register copy, a bit number and the feature it stands for. The table is
        // skipped as a whole unless the system saves AVX-512 state.
        struct {
            uint32_t reg;
            int n;
            uint32_t feature;
        } const avx512[] = {
            {b7, 16, ocCpuFeatureAVX512F},         {b7, 17, ocCpuFeatureAVX512DQ},
            {b7, 21, ocCpuFeatureAVX512IFMA},      {b7, 26, ocCpuFeatureAVX512PF},
            {b7, 27, ocCpuFeatureAVX512ER},        {b7, 28, ocCpuFeatureAVX512CD},
            {b7, 30, ocCpuFeatureAVX512BW},        {b7, 31, ocCpuFeatureAVX512VL},
            {c7, 1, ocCpuFeatureAVX512VBMI},       {c7, 6, ocCpuFeatureAVX512VBMI2},
            {c7, 11, ocCpuFeatureAVX512VNNI},      {c7, 12, ocCpuFeatureAVX512BITALG},
            {c7, 14, ocCpuFeatureAVX512VPOPCNTDQ}, {d7, 2, ocCpuFeatureAVX512_4VNNIW},
            {d7, 3, ocCpuFeatureAVX512_4FMAPS},    {d7, 8, ocCpuFeatureAVX512_VP2INTERSECT},
        };
        if (avx512State)
            for (const auto& f : avx512)
                if (bit(f.reg, f.n)) fa |= f.feature;
        // BMI1 and BMI2 work on general registers, so they need no check of saved vector state.
        if (bit(b7, 3)) fa |= ocCpuFeatureBMI1;
        if (bit(b7, 8)) fa |= ocCpuFeatureBMI2;
        if (bit(b7, 19)) fb |= ocCpuFeatureADX;
        if (bit(b7, 29)) fb |= ocCpuFeatureSHA;
        if (bit(c7, 8)) fb |= ocCpuFeatureGFNI;
        if (bit(c7, 9) && avxState) fb |= ocCpuFeatureVAES;
        if (bit(c7, 10) && avxState) fb |= ocCpuFeatureVPCLMULQDQ;
        if (bit(b7, 18)) fb |= ocCpuFeatureRDSEED;
        if (bit(d7, 15)) info.systemFlags |= ocCpuHybrid;
        // EAX of subleaf 0 is the highest subleaf; zero means subleaf 1 does not exist.
        if (a7 != 0) {
            cpuidex(7, 1, a, b, c, d);
            if (bit(a, 4) && avxState) fa |= ocCpuFeatureAVXVNNI;
            if (bit(a, 5) && avx512State) fa |= ocCpuFeatureAVX512_BF16;
        }
    }
    // Extended leaves have their own maximum, which must be checked before reading them.
    cpuidex(0x80000000u, 0, a, b, c, d);
    const uint32_t maxExt = a;
    if (maxExt >= 0x80000001u) {
        cpuidex(0x80000001u, 0, a, b, c, d);
        if (bit(c, 5)) fa |= ocCpuFeatureLZCNT;
        if (bit(c, 0)) fb |= ocCpuFeatureLAHFSAHF;
        if (bit(c, 8)) fb |= ocCpuFeaturePREFETCHW;
    }
    if (maxExt >= 0x80000004u) {
        // Three leaves of four 4-byte registers give 48 characters; the terminator goes to index
        // 48, so brand needs at least 49 bytes.
        uint32_t regs[12];
        for (uint32_t i = 0; i < 3; ++i)
            cpuidex(0x80000002u + i, 0, regs[i * 4], regs[i * 4 + 1], regs[i * 4 + 2], regs[i * 4 + 3]);
        memcpy(info.brand, regs, 48);
        info.brand[48] = 0;
    }
    if (info.systemFlags & ocCpuHypervisor) {
        // This leaf has meaning only under a hypervisor, and its name runs EBX, ECX, EDX, unlike
        // leaf 0.
        cpuidex(0x40000000u, 0, a, b, c, d);
        char name[13];
        copyRegs(name, b, c, d);
        ocStrCopy(info.hypervisorVendor, sizeof(info.hypervisorVendor), name);
    }
    info.featuresA |= fa;
    info.featuresB |= fb;
}

namespace {

// Reads one unsigned number from a small text file; false when it is missing or holds no number.
bool readNumberFile(const char* path, uint64_t& value) {
    FILE* f = fopen(path, "re");
    if (!f) return false;
    unsigned long long v;
    const bool ok = fscanf(f, "%llu", &v) == 1;
    fclose(f);
    // value keeps its old content on failure.
    if (ok) value = v;
    return ok;
}

// Packages and physical cores from the topology of every present processor.
bool countTopology(uint32_t& packages, uint32_t& cores) {
    DIR* dir = opendir("/sys/devices/system/cpu");
    if (!dir) return false;
    std::set<uint64_t> pkgs;
    // Core numbers can repeat in another package, so the pair is the key: two packages with cores
    // 0 to 3 give 8, not 4. Hardware threads of one core share a pair and count once.
    std::set<std::pair<uint64_t, uint64_t>> coreIds;
    while (dirent* e = readdir(dir)) {
        unsigned n;
        char tail;
        // The %c catches trailing text: "cpu12" converts one item and passes, "cpu12x" converts
        // two, "cpufreq" none.
        if (sscanf(e->d_name, "cpu%u%c", &n, &tail) != 1) continue;
        char path[128];
        uint64_t pkg = 0, core = 0;
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/topology/physical_package_id", n);
        // A processor without readable topology files is left out instead of failing the count.
        if (!readNumberFile(path, pkg)) continue;
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/topology/core_id", n);
        if (!readNumberFile(path, core)) continue;
        pkgs.insert(pkg);
        coreIds.insert({pkg, core});
    }
    closedir(dir);
    if (pkgs.empty()) return false;
    packages = uint32_t(pkgs.size());
    cores = uint32_t(coreIds.size());
    return true;
}

// Performance levels: hybrid x86 parts list their core kinds as separate PMUs (cpu_core, cpu_atom); other
// systems give each core a capacity.
int countPerfLevels() {
    if (access("/sys/devices/cpu_core", F_OK) == 0 && access("/sys/devices/cpu_atom", F_OK) == 0) return 2;
    std::set<uint64_t> capacities;
    for (unsigned n = 0; n < 4096; ++n) {
        char path[128];
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%u/cpu_capacity", n);
        uint64_t cap;
        // Processors are numbered from 0, so the first missing file ends the scan.
        if (!readNumberFile(path, cap)) break;
        capacities.insert(cap);
    }
    // Distinct values are counted: capacities 446 and 1024 make 2 levels. Without capacity files
    // there is one level.
    return capacities.empty() ? 1 : int(capacities.size());
}

bool readFrequency(uint64_t& hertz) {
    uint64_t khz;
    // cpufreq reports kHz. A missing file or a zero falls through to /proc/cpuinfo, where the
    // first positive "cpu MHz" line wins.
    if (readNumberFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", khz) && khz) {
        hertz = khz * 1000;
        return true;
    }
    FILE* f = fopen("/proc/cpuinfo", "re");
    if (!f) return false;
    char line[512];
    bool ok = false;
    while (fgets(line, sizeof line, f)) {
        double mhz;
        // A blank in the format matches any run of white space, including the tabs before the
        // colon.
        if (sscanf(line, "cpu MHz : %lf", &mhz) == 1 && mhz > 0) {
            hertz = uint64_t(mhz * 1e6);
            ok = true;
            break;
        }
    }
    fclose(f);
    return ok;
}

}  // namespace

template <>
bool _ocSysctlByName<uint64_t>(const char* name, uint64_t& value) {
    if (!name) return false;
    if (strcmp(name, "hw.logicalcpu") == 0) {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n < 1) return false;
        value = uint64_t(n);
        return true;
    }
    if (strcmp(name, "hw.physicalcpu") == 0 || strcmp(name, "hw.packages") == 0) {
        uint32_t packages, cores;
        if (!countTopology(packages, cores)) return false;
        // Both names start with "hw.p"; the next letter is 'h' in "hw.physicalcpu" and 'a' in
        // "hw.packages".
        value = name[3] == 'p' && name[4] == 'h' ? cores : packages;
        return true;
    }
    if (strcmp(name, "hw.cpufrequency") == 0) return readFrequency(value);
    if (strcmp(name, "hw.nperflevels") == 0) {
        value = uint64_t(countPerfLevels());
        return true;
    }
    if (strcmp(name, "sysctl.proc_translated") == 0) {
        // Linux runs no x86 process translated.
        value = 0;
        return true;
    }
    return false;
}

template <>
bool _ocSysctlByName<int>(const char* name, int& value) {
    uint64_t v;
    // A number above the int range is refused rather than cut, and value stays unchanged.
    if (!_ocSysctlByName<uint64_t>(name, v) || v > 0x7fffffff) return false;
    value = int(v);
    return true;
}

// An unknown name or a failed read also gives false.
bool _ocSysctlByNameBool(const char* name) {
    int v;
    return _ocSysctlByName<int>(name, v) && v != 0;
}

void _ocSetCpuOsInfo(ocCpuInfo& info) {
    if (_ocSysctlByNameBool("sysctl.proc_translated")) {
        info.family = ocCpuFamilyArm;
        info.archCode = ocCpuArchX64Translated;
    } else {
        info.family = ocCpuFamilyX86;
        info.archCode = ocCpuArchX64;
    }
    // Hypervisor presence comes from the processor probe on Linux.
}

// Counts that cannot be read fall back to 1 and the frequency to 0.
void _ocSetCpuTopology(ocCpuInfo& info) {
    int v;
    info.packages = _ocSysctlByName<int>("hw.packages", v) ? uint32_t(v) : 1;
    info.physicalCores = _ocSysctlByName<int>("hw.physicalcpu", v) ? uint32_t(v) : 1;
    info.logicalProcessors = _ocSysctlByName<int>("hw.logicalcpu", v) ? uint32_t(v) : 1;
    uint64_t hz;
    info.frequency = _ocSysctlByName<uint64_t>("hw.cpufrequency", hz) ? hz : 0;
    // Adds to the flag from the CPUID probe and never clears it, so either source can mark the
    // processor as hybrid.
    if (_ocSysctlByName<int>("hw.nperflevels", v) && v > 1) info.systemFlags |= ocCpuHybrid;
}

ocCpuInfo _ocGetCpuInfo() {
    ocCpuInfo info;
    // Must come first, as the later steps OR into the feature and flag fields.
    memset(&info, 0, sizeof info);
    info.packages = info.physicalCores = info.logicalProcessors = 1;
    info.family = ocCpuFamilyX86;
    info.archCode = ocCpuArchX64;
    ocStrCopy(info.vendor, sizeof(info.vendor), "?");
    // Stays "?" when the processor lacks the brand leaves.
    ocStrCopy(info.brand, sizeof(info.brand), "?");
    _ocGetCpuInfoX86(info);
    info.featuresA |= ocCpuFeatureProbed;
    _ocSetCpuOsInfo(info);
    _ocSetCpuTopology(info);
    return info;
}

const ocCpuInfo* ocGetCpuInfo() {
    // A local static is initialised once even when several threads arrive together, and the
    // pointer stays valid until the process ends.
    static const ocCpuInfo s_info = _ocGetCpuInfo();
    return &s_info;
}

pid_t ocGetPid() {
    return getpid();
}

// 0 and negative identifiers name process groups, never one process.
bool ocIsPidActive(pid_t pid) {
    // Signal 0 delivers nothing and just checks the target. An error such as EPERM still proves
    // that the process exists; ESRCH alone means it is gone.
    return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
}

void ocExit(int code) {
    // Runs atexit handlers and static destructors before the process ends.
    exit(code);
}
