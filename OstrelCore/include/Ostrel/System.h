// Facts about the operating system and the hardware, and opening a URL in the user's browser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace OS_API {

struct OSInfo {
    uint32_t major;  // each 0 when the system does not report it
    uint32_t minor;
    uint32_t patch;
    uint8_t reserved[8];      // set to 0
    char buildVersion[32];    // the kernel release
    char productName[128];    // the distribution's name
    uint8_t versionSelector;  // no defined answer on this platform: always 0
};

// Nothing happens for null.
void GetOSInfo(OSInfo* info);

}  // namespace OS_API

namespace System_OSInfo {
// GetOSInfo with the distribution's files named: an os-release file and an optional file of the
// full version ("12.5"), which refines VERSION_ID when that gives only the major number.
void GetOSInfoFrom(OS_API::OSInfo* info, const char* osReleasePath, const char* fullVersionPath);
}  // namespace System_OSInfo

namespace Ostrel::Hardware {

struct ProcessorFeatures {
    int32_t model;  // the displayed model, extended bits included
    int32_t extendedModel;
    int32_t family;  // the displayed family, extended bits included
    int32_t extendedFamily;
    int32_t stepping;
    int32_t signature;  // the processor identification value rebuilt from the fields above
    int32_t reserved;   // stays 0
    int32_t features;
    int32_t cores;
    int32_t threads;
    int32_t packages;
};

enum FeatureBits : int32_t {
    kMMX = 0x2,
    kSSE = 0x4,
    kSSE2 = 0x10,
    kAltiVec = 0x20,
    kSSE3 = 0x80,
    kSSE4 = 0x100,
};

int32_t NumHWThreads();
int32_t NumCores();
// 1 when the package count cannot be read.
int32_t NumProcessors();
int32_t GetProcessorFeatures();
bool ExtendedProcessorFeatures(ProcessorFeatures& features);
// Hertz; 0 when unavailable.
uint64_t CpuSpeed();
// These clear the whole buffer when the value cannot be read.
void GetProcessorVendorString(char* buffer, size_t size);
void GetProcessorBrandString(char* buffer, size_t size);
void GetSystemModel(char* buffer, size_t size);
void GetSystemManufacturer(char* buffer, size_t size);
// Nothing to report on this platform.
void GetProcessorVendor();

}  // namespace Ostrel::Hardware

namespace System_Hardware {
// The value of the first "key : value" line of a /proc/cpuinfo-style file; false when none.
bool ReadCpuInfoField(const char* path, const char* key, std::string& value);
// The feature bits named by a cpuinfo "flags" value.
int32_t FeaturesFromFlags(const std::string& flags);
// Fills family, model, stepping and the values derived from them.
void FillIdentification(Ostrel::Hardware::ProcessorFeatures& features, int32_t family, int32_t model,
                        int32_t stepping);
}  // namespace System_Hardware

namespace Ostrel::URL {

// The default user agent of the older core's web client.
extern std::string s_userAgent;

// Opens the URL with the user's default handler for its scheme. False for a text that is not an
// absolute URL, or when no handler could be started.
bool LaunchURL(const char* url);
// The same; once the handler has ended, finished gets its exit status (0 when it opened the URL,
// -1 when it ended by a signal), on a thread of its own. Not called when false is returned.
bool LaunchURL(const char* url, std::function<void(int status)> finished);

// The web client's server list is in Ostrel/Web.h.


}  // namespace Ostrel::URL
