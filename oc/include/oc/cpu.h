// Processor facts (probed once per process) and process identifiers.
#pragma once

#include <sys/types.h>

#include <cstdint>

enum : uint32_t {
    ocCpuFamilyX86 = 1,
    ocCpuFamilyArm = 2,
    ocCpuFamilyWasm = 3,
};

enum : uint32_t {
    ocCpuArchX64 = 2,
    ocCpuArchX64Translated = 4,
};

// Feature word A.
enum : uint32_t {
    ocCpuFeatureProbed = 1u << 0,
    ocCpuFeatureSSE = 1u << 1,
    ocCpuFeatureSSE2 = 1u << 2,
    ocCpuFeatureSSE3 = 1u << 3,
    ocCpuFeatureSSSE3 = 1u << 4,
    ocCpuFeatureSSE41 = 1u << 5,
    ocCpuFeatureSSE42 = 1u << 6,
    ocCpuFeatureAVX = 1u << 7,
    ocCpuFeatureAVX2 = 1u << 8,
    ocCpuFeatureAVXVNNI = 1u << 9,
    ocCpuFeatureAVX512F = 1u << 10,
    ocCpuFeatureAVX512DQ = 1u << 11,
    ocCpuFeatureAVX512IFMA = 1u << 12,
    ocCpuFeatureAVX512PF = 1u << 13,
    ocCpuFeatureAVX512ER = 1u << 14,
    ocCpuFeatureAVX512CD = 1u << 15,
    ocCpuFeatureAVX512BW = 1u << 16,
    ocCpuFeatureAVX512VL = 1u << 17,
    ocCpuFeatureAVX512VBMI = 1u << 18,
    ocCpuFeatureAVX512VBMI2 = 1u << 19,
    ocCpuFeatureAVX512VNNI = 1u << 20,
    ocCpuFeatureAVX512BITALG = 1u << 21,
    ocCpuFeatureAVX512VPOPCNTDQ = 1u << 22,
    ocCpuFeatureAVX512_4VNNIW = 1u << 23,
    ocCpuFeatureAVX512_4FMAPS = 1u << 24,
    ocCpuFeatureAVX512_VP2INTERSECT = 1u << 25,
    ocCpuFeatureAVX512_BF16 = 1u << 26,
    ocCpuFeatureMOVBE = 1u << 27,
    ocCpuFeaturePOPCNT = 1u << 28,
    ocCpuFeatureBMI1 = 1u << 29,
    ocCpuFeatureBMI2 = 1u << 30,
    ocCpuFeatureLZCNT = 1u << 31,
};

// Feature word B.
enum : uint16_t {
    ocCpuFeatureADX = 1u << 0,
    ocCpuFeatureF16C = 1u << 1,
    ocCpuFeatureFMA = 1u << 2,
    ocCpuFeatureAES = 1u << 3,
    ocCpuFeaturePCLMULQDQ = 1u << 4,
    ocCpuFeatureSHA = 1u << 5,
    ocCpuFeatureGFNI = 1u << 6,
    ocCpuFeatureVAES = 1u << 7,
    ocCpuFeatureVPCLMULQDQ = 1u << 8,
    ocCpuFeatureRDRAND = 1u << 9,
    ocCpuFeatureRDSEED = 1u << 10,
    ocCpuFeatureCMPXCHG16B = 1u << 11,
    ocCpuFeatureLAHFSAHF = 1u << 12,
    ocCpuFeaturePREFETCHW = 1u << 13,
};

// System flags.
enum : uint8_t {
    ocCpuHypervisor = 1u << 0,
    ocCpuHybrid = 1u << 1,
};

struct ocCpuInfo {
    uint32_t packages;
    uint32_t physicalCores;
    uint32_t logicalProcessors;
    uint64_t frequency;  // hertz, 0 when unknown
    uint32_t family;
    uint32_t archCode;
    uint32_t featuresA;
    uint16_t featuresB;
    uint8_t systemFlags;
    char vendor[13];
    char brand[49];
    char hypervisorVendor[16];
};

const ocCpuInfo* ocGetCpuInfo();

ocCpuInfo _ocGetCpuInfo();
void _ocGetCpuInfoX86(ocCpuInfo& info);
void _ocSetCpuOsInfo(ocCpuInfo& info);
void _ocSetCpuTopology(ocCpuInfo& info);

void cpuidex(uint32_t leaf, uint32_t subleaf, uint32_t& eax, uint32_t& ebx, uint32_t& ecx, uint32_t& edx);
uint64_t xgetbv(uint32_t reg);
bool _ocRdRand(uint64_t& value);
bool _ocRdRandIsOkay();

// Named system facts ("hw.logicalcpu", "hw.physicalcpu", "hw.packages", "hw.cpufrequency",
// "hw.nperflevels", "kern.hv_vmm_present", "sysctl.proc_translated"), answered from /proc, /sys and
// sysconf. Unknown names fail.
template <class T>
bool _ocSysctlByName(const char* name, T& value);
template <>
bool _ocSysctlByName<int>(const char* name, int& value);
template <>
bool _ocSysctlByName<uint64_t>(const char* name, uint64_t& value);
bool _ocSysctlByNameBool(const char* name);

pid_t ocGetPid();
bool ocIsPidActive(pid_t pid);
[[noreturn]] void ocExit(int code);
