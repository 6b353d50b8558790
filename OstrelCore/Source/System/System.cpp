/*
 * Reads operating system and processor facts from /proc, /sys, os-release and uname, and starts
 * the desktop's URL opener. Small readers for first lines, key=value files and cpuinfo fields turn
 * text into values, which the public functions convert or replace by a fallback. Thread, core,
 * package and feature values stay in file-level statics once found, so a processor going offline
 * later isn't noticed. ExtendedProcessorFeatures gathers them into one cached record. LaunchURL
 * spawns the opener and leaves the waiting to a detached thread.
 */
#include "Ostrel/System.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "Ostrel/Lock.h"
#include "Ostrel/String.h"

extern char** environ;

namespace {

// An empty first line still counts as read, so callers that need text must check for it; a missing
// or empty file fails.
bool ReadFirstLine(const char* path, std::string& line) {
    std::ifstream in(path);
    if (!in || !std::getline(in, line)) return false;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return true;
}

// An os-release value: unquoted, or in single or double quotes with backslash escapes.
std::string Unquote(const std::string& raw) {
    if (raw.empty() || (raw[0] != '"' && raw[0] != '\'')) return raw;
    const char quote = raw[0];
    std::string out;
    for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
        // Only double quotes honour the backslash; inside single quotes it is an ordinary
        // character.
        if (raw[i] == '\\' && quote == '"' && i + 1 < raw.size()) ++i;
        out += raw[i];
    }
    return out;
}

bool ReadOsRelease(const char* path, const char* key, std::string& value) {
    std::ifstream in(path);
    std::string line;
    const size_t keyLength = std::strlen(key);
    while (in && std::getline(in, line)) {
        // Matching from the line's start, with '=' right after the key, keeps "NAME" from matching
        // "PRETTY_NAME=".
        if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == '=') {
            value = Unquote(line.substr(keyLength + 1));
            return true;
        }
    }
    return false;
}

// Up to three dot-separated numbers; returns how many were read.
int ParseVersion(const std::string& text, uint32_t (&numbers)[3]) {
    int n = 0;
    const char* p = text.c_str();
    // Asking for a digit first stops strtoul from accepting spaces or a sign. "22.04" stores 22
    // and 4 and returns 2, "12." returns 1, and text without a leading digit returns 0 and leaves
    // numbers as they were.
    while (n < 3 && std::isdigit(static_cast<unsigned char>(*p))) {
        numbers[n++] = static_cast<uint32_t>(std::strtoul(p, const_cast<char**>(&p), 10));
        if (*p != '.') break;
        ++p;
    }
    return n;
}

}  // namespace

namespace System_OSInfo {

void GetOSInfoFrom(OS_API::OSInfo* info, const char* osReleasePath, const char* fullVersionPath) {
    if (!info) return;
    // Fields whose source can't be read stay zero or empty because of this.
    std::memset(info, 0, sizeof *info);
    std::string value;
    uint32_t numbers[3] = {0, 0, 0};
    int count = 0;
    if (osReleasePath && ReadOsRelease(osReleasePath, "VERSION_ID", value))
        count = ParseVersion(value, numbers);
    std::string full;
    uint32_t fullNumbers[3] = {0, 0, 0};
    // A bare major such as "12" is refined from the second file only if that has a minor and the
    // same major: "12.5" gives 12, 5, 0. A codename there yields no numbers and is ignored.
    if (count == 1 && fullVersionPath && ReadFirstLine(fullVersionPath, full) &&
        ParseVersion(full, fullNumbers) > 1 && fullNumbers[0] == numbers[0]) {
        std::memcpy(numbers, fullNumbers, sizeof numbers);
    }
    info->major = numbers[0];
    info->minor = numbers[1];
    info->patch = numbers[2];
    struct utsname names;
    if (uname(&names) == 0)
        Ostrel::String::Copy(info->buildVersion, names.release, sizeof info->buildVersion);
    if (osReleasePath && ReadOsRelease(osReleasePath, "NAME", value)) {
        Ostrel::String::Copy(info->productName, value.c_str(), sizeof info->productName);
    }
}

}  // namespace System_OSInfo

namespace OS_API {

void GetOSInfo(OSInfo* info) {
    // The copy in /etc takes precedence; the one in /usr/lib is the standard fallback.
    const char* osRelease = access("/etc/os-release", R_OK) == 0 ? "/etc/os-release" : "/usr/lib/os-release";
    System_OSInfo::GetOSInfoFrom(info, osRelease, "/etc/debian_version");
}

}  // namespace OS_API

namespace System_Hardware {

using Ostrel::Hardware::ProcessorFeatures;

bool ReadCpuInfoField(const char* path, const char* key, std::string& value) {
    std::ifstream in(path);
    std::string line;
    const size_t keyLength = std::strlen(key);
    while (in && std::getline(in, line)) {
        if (line.compare(0, keyLength, key) != 0) continue;
        size_t i = keyLength;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Only blanks may stand between key and colon, so the key "model" passes over the "model
        // name" line.
        if (i >= line.size() || line[i] != ':') continue;
        ++i;
        while (i < line.size() && line[i] == ' ') ++i;
        value = line.substr(i);
        // The kernel repeats these fields for each processor; the first match answers for all.
        return true;
    }
    return false;
}

int32_t FeaturesFromFlags(const std::string& flags) {
    std::set<std::string> names;
    size_t i = 0;
    while (i < flags.size()) {
        const size_t end = flags.find_first_of(" \t", i);
        const std::string word = flags.substr(i, end == std::string::npos ? std::string::npos : end - i);
        // Whole words go into the set, so "sse" isn't found inside "sse2". Repeated blanks produce
        // empty words, which are dropped.
        if (!word.empty()) names.insert(word);
        if (end == std::string::npos) break;
        i = end + 1;
    }
    // The kernel calls SSE3 "pni".
    const std::pair<const char*, int32_t> table[] = {
        {"mmx", Ostrel::Hardware::kMMX},     {"sse", Ostrel::Hardware::kSSE},
        {"sse2", Ostrel::Hardware::kSSE2},   {"pni", Ostrel::Hardware::kSSE3},
        {"sse4_1", Ostrel::Hardware::kSSE4}, {"altivec", Ostrel::Hardware::kAltiVec},
    };
    int32_t bits = 0;
    for (const auto& [name, bit] : table) {
        if (names.count(name)) bits |= bit;
    }
    return bits;
}

void FillIdentification(ProcessorFeatures& f, int32_t family, int32_t model, int32_t stepping) {
    f.family = family;
    f.model = model;
    f.stepping = stepping;
    // The displayed family and model fold in the extended fields of the identification value.
    const int32_t baseFamily = family >= 15 ? 15 : family;
    f.extendedFamily = family >= 15 ? family - 15 : 0;
    const bool extendedModel = baseFamily == 6 || baseFamily == 15;
    f.extendedModel = extendedModel ? (model >> 4) & 0xF : 0;
    const int32_t baseModel = extendedModel ? model & 0xF : model & 0xF;
    // The layout is that of the CPUID signature. Family 6, model 158, stepping 10 has extended
    // model 9 and base model 14, which gives 0x906EA; family 25, model 33, stepping 0 gives
    // 0xA20F10.
    f.signature = (f.extendedFamily << 20) | (f.extendedModel << 16) | (baseFamily << 8) | (baseModel << 4) |
                  (stepping & 0xF);
}

namespace {

constexpr const char* k_cpuinfo = "/proc/cpuinfo";

// -1 means not read yet, since 0 is a valid result when none of the listed features is present.
int32_t s_features = -1;
// For this and the next two counts, 0 means not known yet.
int32_t s_threads = 0;
int32_t s_cores = 0;
int32_t s_packages = 0;
ProcessorFeatures s_extended = {};

// Succeeds only if strtoll consumed at least one digit; text after the number is ignored.
bool ReadInt(const char* path, int64_t& value) {
    std::string line;
    if (!ReadFirstLine(path, line) || line.empty()) return false;
    char* end = nullptr;
    value = std::strtoll(line.c_str(), &end, 10);
    return end != line.c_str();
}

// Distinct (package, core) pairs and distinct packages of the online processors.
void CountTopology(int32_t& cores, int32_t& packages) {
    cores = 0;
    packages = 0;
    std::set<std::pair<int64_t, int64_t>> coreSet;
    std::set<int64_t> packageSet;
    DIR* dir = opendir("/sys/devices/system/cpu");
    // Both counts stay 0, which NumCores and NumProcessors replace by their fallbacks.
    if (!dir) return;
    while (const dirent* e = readdir(dir)) {
        // The digit after "cpu" leaves out entries such as cpufreq and cpuidle.
        if (std::strncmp(e->d_name, "cpu", 3) != 0 ||
            !std::isdigit(static_cast<unsigned char>(e->d_name[3]))) {
            continue;
        }
        const std::string base = std::string("/sys/devices/system/cpu/") + e->d_name;
        int64_t online = 1;
        // A missing online file keeps the preset 1, so that processor counts; cpu0 often has no
        // such file.
        if (ReadInt((base + "/online").c_str(), online) && online == 0) continue;
        int64_t package = 0, core = 0;
        if (!ReadInt((base + "/topology/physical_package_id").c_str(), package)) continue;
        if (!ReadInt((base + "/topology/core_id").c_str(), core)) continue;
        // Core ids can repeat across packages, so only the pair identifies a core. One package
        // with 4 cores of 2 threads has 8 entries but gives 4 pairs and 1 package.
        coreSet.insert({package, core});
        packageSet.insert(package);
    }
    closedir(dir);
    cores = static_cast<int32_t>(coreSet.size());
    packages = static_cast<int32_t>(packageSet.size());
}

// A missing field and a real 0 both give 0.
int32_t CpuInfoInt(const char* key) {
    std::string value;
    return ReadCpuInfoField(k_cpuinfo, key, value) ? static_cast<int32_t>(std::atoi(value.c_str())) : 0;
}

// On failure the whole buffer is zeroed, not just its first byte; otherwise the value is cut to
// fit.
void CopyOrClear(char* buffer, size_t size, bool ok, const std::string& value) {
    if (!buffer || size == 0) return;
    if (!ok) {
        std::memset(buffer, 0, size);
        return;
    }
    Ostrel::String::Copy(buffer, value.c_str(), size);
}

}  // namespace
}  // namespace System_Hardware

namespace Ostrel::Hardware {

using namespace System_Hardware;

int32_t NumHWThreads() {
    if (s_threads == 0) {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        // A failed sysconf leaves the 0 in place, so the next call tries again.
        if (n > 0) s_threads = static_cast<int32_t>(n);
    }
    return s_threads;
}

int32_t NumCores() {
    if (s_cores == 0) {
        int32_t cores = 0, packages = 0;
        CountTopology(cores, packages);
        // Without topology data each hardware thread counts as a core.
        s_cores = cores != 0 ? cores : NumHWThreads();
    }
    return s_cores;
}

int32_t NumProcessors() {
    if (s_packages == 0) {
        int32_t cores = 0, packages = 0;
        CountTopology(cores, packages);
        s_packages = packages != 0 ? packages : 1;
    }
    return s_packages;
}

int32_t GetProcessorFeatures() {
    if (s_features == -1) {
        std::string flags;
        // A missing flags line is stored as 0, so the file isn't read again.
        s_features = ReadCpuInfoField(k_cpuinfo, "flags", flags) ? FeaturesFromFlags(flags) : 0;
    }
    return s_features;
}

bool ExtendedProcessorFeatures(ProcessorFeatures& features) {
    // The record is built in a local and stored last, with cores as its marker. As long as the
    // core count is 0, each call gathers everything anew.
    if (s_extended.cores < 1) {
        ProcessorFeatures f = {};
        FillIdentification(f, CpuInfoInt("cpu family"), CpuInfoInt("model"), CpuInfoInt("stepping"));
        f.features = GetProcessorFeatures();
        f.threads = NumHWThreads();
        f.packages = NumProcessors();
        f.cores = NumCores();
        s_extended = f;
    }
    features = s_extended;
    return true;
}

uint64_t CpuSpeed() {
    int64_t khz = 0;
    // The kernel gives this limit in kHz: 3600000 becomes 3600000000 Hz.
    if (ReadInt("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", khz) && khz > 0) {
        return static_cast<uint64_t>(khz) * 1000;
    }
    std::string mhz;
    // This fallback can be the present speed rather than the maximum; 2400.000 becomes 2400000000
    // Hz.
    if (ReadCpuInfoField(k_cpuinfo, "cpu MHz", mhz)) {
        const double v = std::atof(mhz.c_str());
        if (v > 0) return static_cast<uint64_t>(v * 1e6);
    }
    return 0;
}

void GetProcessorVendorString(char* buffer, size_t size) {
    std::string value;
    const bool ok = ReadCpuInfoField(k_cpuinfo, "vendor_id", value);
    CopyOrClear(buffer, size, ok, value);
}

void GetProcessorBrandString(char* buffer, size_t size) {
    std::string value;
    const bool ok = ReadCpuInfoField(k_cpuinfo, "model name", value);
    CopyOrClear(buffer, size, ok, value);
}

void GetSystemModel(char* buffer, size_t size) {
    std::string value;
    bool ok = ReadFirstLine("/sys/devices/virtual/dmi/id/product_name", value) && !value.empty();
    // Machines described by a device tree give their model here instead of through DMI.
    if (!ok) ok = ReadFirstLine("/proc/device-tree/model", value) && !value.empty();
    if (ok) value = value.c_str();  // the device tree ends its text with a NUL
    CopyOrClear(buffer, size, ok, value);
}

void GetSystemManufacturer(char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    std::string value;
    if (ReadFirstLine("/sys/devices/virtual/dmi/id/sys_vendor", value) && !value.empty()) {
        String::Copy(buffer, value.c_str(), size);
    } else {
        String::Copy(buffer, "Apple Computer, Inc.", size);
    }
}

void GetProcessorVendor() {}

}  // namespace Ostrel::Hardware

namespace Ostrel::URL {

namespace {

// An absolute URL: a scheme (a letter, then letters, digits, "+", "-" or "."), ":", and a rest
// without white space or control characters.
bool IsAbsoluteURL(const char* url) {
    // The leading letter also keeps the opener from taking the text for an option, which would
    // begin with '-'.
    if (!url || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    const char* p = url + 1;
    while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
    if (*p != ':' || p[1] == '\0') return false;
    for (++p; *p; ++p) {
        // Where char is signed, bytes from 0x80 up, as in UTF-8, would be negative and refused
        // without this cast.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

bool LaunchURL(const char* url) {
    return LaunchURL(url, nullptr);
}

// True means that the opener was started, not that it could show the URL. When false is returned,
// finished is never called; otherwise it runs on the waiting thread, perhaps after the caller has
// returned, so it must not refer to the caller's locals.
bool LaunchURL(const char* url, std::function<void(int status)> finished) {
    if (!IsAbsoluteURL(url)) return false;
    // The URL is one argument of the opener, never a shell's text.
    char opener[] = "xdg-open";
    char* argv[] = {opener, const_cast<char*>(url), nullptr};
    pid_t pid = -1;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A child inherits the calling thread's signal mask, even across exec. The empty mask lets the
    // opener receive signals that the caller had blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawnp(&pid, opener, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // The opener may stay until the browser ends; reap it without holding the caller up.
    std::thread([pid, finished = std::move(finished)] {
        int status = 0;
        pid_t got;
        // A signal handler may interrupt the wait, which is then simply repeated; other errors end
        // the loop.
        while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        // finished gets the exit code, or -1 if a signal ended the opener or the wait failed.
        if (finished) finished(got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }).detach();
    return true;
}

}  // namespace Ostrel::URL
