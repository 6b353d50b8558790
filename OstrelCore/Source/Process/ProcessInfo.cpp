#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include "Ostrel/File.h"
#include "Ostrel/PathString.h"
#include "Ostrel/Process.h"
#include "Ostrel/String.h"
#include "Ostrel/Time.h"
#include "platform/bundle.h"
#include "platform/folders.h"

namespace System_Process {

namespace {

constexpr int32_t k_pathBytes = 1024;

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string Dirname(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ReadLink(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    buffer[n] = '\0';
    return buffer;
}

std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Copies text into a caller buffer of size bytes (cut, terminated); false when it does not exist.
bool CopyOut(const std::string& text, char* buffer, int32_t size) {
    if (!buffer || size <= 0) return false;
    Ostrel::String::Copy(buffer, text.c_str(), static_cast<size_t>(size));
    return true;
}

bool FolderPath(platform::folders::Kind kind, char* buffer, int32_t size) {
    if (!buffer || size < k_pathBytes) return false;
    const std::string path = platform::folders::Find(kind, true);
    if (path.empty() || path.size() >= static_cast<size_t>(k_pathBytes)) return false;
    return CopyOut(path, buffer, size);
}

// The value of one variable in a NUL-separated environment block; nullopt when it is not there.
std::optional<std::string> EnvironmentValue(const std::string& block, const char* name) {
    const size_t n = std::strlen(name);
    for (size_t at = 0; at < block.size();) {
        const size_t end = std::min(block.find('\0', at), block.size());
        if (end - at > n && block.compare(at, n, name) == 0 && block[at + n] == '=')
            return block.substr(at + n + 1, end - at - n - 1);
        at = end + 1;
    }
    return std::nullopt;
}

// The real user id of a process, from the "Uid:" line of its status.
bool ProcessUid(const std::string& proc, uid_t& uid) {
    const std::string status = ReadSmallFile(proc + "/status");
    const size_t at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(status.c_str() + at + 5, &end, 10);
    if (end == status.c_str() + at + 5) return false;
    uid = static_cast<uid_t>(value);
    return true;
}

}  // namespace

// Running applications are this user's processes of this session: the same real user and the same
// XDG_RUNTIME_DIR, or, where this process has none, the same login session. A copy run by another
// user or in another session is not one of ours.
bool InThisSession(uint64_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    uid_t uid = 0;
    if (!ProcessUid(proc, uid) || uid != getuid()) return false;
    const char* ours = std::getenv("XDG_RUNTIME_DIR");
    if (ours && *ours) {
        const std::string block = ReadSmallFile(proc + "/environ");
        const std::optional<std::string> theirs = EnvironmentValue(block, "XDG_RUNTIME_DIR");
        return theirs && *theirs == ours;
    }
    if (EnvironmentValue(ReadSmallFile(proc + "/environ"), "XDG_RUNTIME_DIR").value_or("") != "") return false;
    return ReadSmallFile(proc + "/sessionid") == ReadSmallFile("/proc/self/sessionid");
}

namespace {

// Every running program of this session that lies in an application bundle: its bundle path and
// process id.
template <typename Visit>
bool VisitBundledProcesses(Visit visit) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    while (const dirent* e = readdir(proc)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])) || *end) continue;
        const std::string exe = ReadLink(std::string("/proc/") + e->d_name + "/exe");
        if (exe.empty()) continue;
        const std::string bundle = BundlePathOf(exe);
        if (!EndsWith(bundle, ".app") || bundle.size() >= static_cast<size_t>(k_pathBytes)) continue;
        // Only bundled programs get their status and environment read.
        if (!InThisSession(pid)) continue;
        if (!visit(bundle, static_cast<uint64_t>(pid))) break;
    }
    closedir(proc);
    return true;
}

// The field after the command of /proc/<pid>/stat, counted from 1 at the state.
bool StatField(uint64_t pid, int index, unsigned long long& value) {
    const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    for (int i = 1; i <= index; ++i) {
        if (!(in >> field)) return false;
    }
    value = std::strtoull(field.c_str(), nullptr, 10);
    return true;
}

}  // namespace

std::string BundlePathOf(const std::string& executable) {
    const std::string folder = Dirname(executable);
    if (EndsWith(folder, "/Contents/MacOS")) {
        const std::string bundle = folder.substr(0, folder.size() - std::strlen("/Contents/MacOS"));
        if (!bundle.empty()) return bundle;
    }
    return folder;
}

std::string BundleExecutable(const std::string& bundle) {
    std::string root = bundle;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::map<std::string, std::string> info;
    std::string name;
    if (platform::bundle::ReadInfoDictionary(root, info)) {
        const auto it = info.find("CFBundleExecutable");
        if (it != info.end()) name = it->second;
    }
    if (name.empty() || name.find('/') != std::string::npos) {
        name = Ostrel::String::FindFilename(root.c_str());
        if (EndsWith(name, ".app")) name.resize(name.size() - 4);
    }
    const std::string exe = root + "/Contents/MacOS/" + name;
    struct stat st;
    return !name.empty() && stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? exe : std::string();
}

pid_t FindBundleInstance(const std::string& bundle) {
    const std::string canonical = System_ArgumentPassing::MakeCanonicalPath(bundle.c_str());
    if (canonical.empty()) return -1;
    pid_t found = -1;
    VisitBundledProcesses([&](const std::string& running, uint64_t pid) {
        if (running == canonical) found = static_cast<pid_t>(pid);
        return found < 0;
    });
    return found;
}

void SplitArguments(const char* text, std::vector<std::string>& out) {
    if (!text) return;
    const char* p = text;
    while (*p) {
        while (*p == '\n') ++p;
        const char* start = p;
        while (*p && *p != '\n') ++p;
        if (p > start) out.emplace_back(start, p);
    }
}

uint32_t Random32() {
    static uint32_t s_seed = Ostrel::Time::Milliseconds();
    const uint32_t first = s_seed * 1103515245u + 12345u;
    const uint32_t second = first * 1103515245u + 12345u;
    s_seed = second;
    return (first & 0xFFFF0000u) | (second >> 16);
}

void CollectArguments(const char* cmdline, size_t length, Ostrel::Process::Arguments& out) {
    out.argv.clear();
    out.text.clear();
    std::vector<size_t> offsets;
    size_t i = 0;
    bool first = true;
    while (i < length) {
        const size_t n = strnlen(cmdline + i, length - i);
        const char* arg = cmdline + i;
        i += n + 1;
        // The program path, and the serial number some systems add when starting an application.
        if (first || std::strncmp(arg, "-psn_", 5) == 0) {
            first = false;
            continue;
        }
        offsets.push_back(out.text.size());
        out.text.insert(out.text.end(), arg, arg + n);
        out.text.push_back('\0');
    }
    for (size_t offset : offsets) out.argv.push_back(out.text.data() + offset);
}

}  // namespace System_Process

namespace System_ArgumentPassing {

std::string MakeCanonicalPath(const char* path) {
    if (!path || !*path) return {};
    char resolved[PATH_MAX];
    if (!realpath(path, resolved) || std::strlen(resolved) >= 1024) return {};
    return resolved;
}

}  // namespace System_ArgumentPassing

namespace Ostrel::Process {

using namespace System_Process;

int64_t Arguments::envArgc = 0;
char** Arguments::envArgv = nullptr;

Arguments::Arguments() {
    const std::string cmdline = ReadSmallFile("/proc/self/cmdline");
    CollectArguments(cmdline.data(), cmdline.size(), *this);
}

void Arguments::AddArguments(int32_t argc, char** argv) {
    envArgc = argc;
    envArgv = argv;
}

bool GetProcessPath(char* buffer, int32_t size) {
    if (!buffer || size <= 0) return false;
    const std::string exe = ReadLink("/proc/self/exe");
    if (exe.empty()) return false;
    return CopyOut(BundlePathOf(exe), buffer, size);
}

bool GetProcessDirectory(char* buffer, int32_t size) {
    if (!buffer || size <= 0) return false;
    std::vector<char> path(static_cast<size_t>(size));
    if (!GetProcessPath(path.data(), size)) return false;
    char* separator = String::FindPathSeparatorReverse(path.data(), std::strlen(path.data()));
    if (separator) {
        separator[1] = '\0';
    } else {
        path[0] = '\0';
    }
    return CopyOut(path.data(), buffer, size);
}

bool GetTempPath(char* buffer, int32_t size) {
    return FolderPath(platform::folders::Kind::Temporary, buffer, size);
}

bool GetSharedDataPath(char* buffer, int32_t size) {
    return FolderPath(platform::folders::Kind::SharedData, buffer, size);
}

bool GetUserSpecificLibraryPath(char* buffer) {
    return FolderPath(platform::folders::Kind::UserLibrary, buffer, k_pathBytes);
}

bool CreateTempDirectory(const char* prefix, char* buffer, int32_t size) {
    char temp[k_pathBytes];
    if (!GetTempPath(temp, sizeof temp)) return false;
    char base[k_pathBytes];
    String::JoinPath(base, sizeof base, temp, "Ostrel");
    if (!File::CreateDirectory(base, true)) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const String::QuickFormat<1024> leaf("%s_%08X", prefix ? prefix : "Temp", Random32());
        char path[k_pathBytes];
        String::JoinPath(path, sizeof path, base, leaf);
        // Made here and now, or another name: a folder that already exists may be someone else's.
        if (mkdir(path, 0777) != 0) continue;
        if (buffer && size > 0) String::Copy(buffer, path, static_cast<size_t>(size));
        return true;
    }
    return false;
}

bool MakeTempFile(const char* folder, const char* prefix, char* buffer) {
    if (!folder || !buffer) return false;
    std::string path = folder;
    if (path.empty() || !String::IsPathSeparator(path.back())) path += '/';
    path += prefix ? prefix : "";
    if (path.size() + 8 > 1022) return false;
    static const char k_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const size_t start = path.size();
    path += "XXXXXXXX";
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t r = (static_cast<uint64_t>(Random32()) << 32) | Random32();
        for (size_t i = 0; i < 8; ++i, r /= 62) path[start + i] = k_letters[r % 62];
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        close(fd);
        String::Copy(buffer, path.c_str(), 1023);
        return true;
    }
    return false;
}

uint32_t GetCurrentProcessID() {
    return static_cast<uint32_t>(getpid());
}

bool IsProcessRunning(uint64_t pid) {
    unsigned long long state = 0;
    return pid > 0 && pid <= INT_MAX && StatField(pid, 1, state);
}

bool GetProcessNameFromPid(uint64_t pid, char* buffer, uint64_t size) {
    if (pid == 0 || pid > INT_MAX) return false;
    std::string name = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
    if (name.empty()) return false;
    if (name.back() == '\n') name.pop_back();
    if (buffer && size > 0) String::Copy(buffer, name.c_str(), static_cast<size_t>(size));
    return true;
}

int64_t GetProcessStartTime(uint64_t pid) {
    unsigned long long ticks = 0;
    // starttime is the 22nd field of the line, the 20th after the command.
    if (pid == 0 || pid > INT_MAX || !StatField(pid, 20, ticks)) return 0;
    const std::string stat = ReadSmallFile("/proc/stat");
    const size_t at = stat.find("\nbtime ");
    const long hz = sysconf(_SC_CLK_TCK);
    if (at == std::string::npos || hz <= 0) return 0;
    const long long boot = std::strtoll(stat.c_str() + at + 7, nullptr, 10);
    const long long seconds = boot + static_cast<long long>(ticks / static_cast<unsigned long long>(hz));
    return seconds * 1000000000LL - Time::k_unixEpochOffset;
}

bool IsProcessRunning(const char* path, uint64_t*, bool byName) {
    if (!path) return false;
    char given[k_pathBytes];
    String::MakeNativePath(path, given, sizeof given);
    const size_t givenLength = std::strlen(given);
    bool found = false;
    VisitBundledProcesses([&](const std::string& bundle, uint64_t) {
        if (byName && String::EqualI(given, String::FindFilename(bundle.c_str()), givenLength)) {
            found = true;
        } else if (String::EqualI(bundle.c_str(), given, bundle.size()) &&
                   (given[bundle.size()] == '\0' || given[bundle.size()] == '/')) {
            found = true;
        }
        return !found;
    });
    return found;
}

bool ListMatchingProcesses(const char* name, MatchingProcessCallback callback, void* userData, bool) {
    if (!name || !callback) return false;
    char given[k_pathBytes];
    String::MakeNativePath(name, given, sizeof given);
    return VisitBundledProcesses([&](const std::string& bundle, uint64_t pid) {
        const char* leaf = String::FindFilename(bundle.c_str());
        if (String::EqualI(given, leaf, std::strlen(leaf))) callback(bundle.c_str(), pid, userData);
        return true;
    });
}

char* GetComputerName(char* buffer, int32_t size) {
    if (!buffer || size <= 0) return buffer;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) String::Copy(name, "<unknown>", sizeof name);
    String::Copy(buffer, name, static_cast<size_t>(size));
    return buffer;
}

bool Sleep(uint32_t milliseconds) {
    uint64_t remaining = milliseconds;
    while (remaining > 0) {
        const uint64_t step = remaining > 3999999 ? 4000000 : remaining;
        timespec ts = {static_cast<time_t>(step / 1000), static_cast<long>((step % 1000) * 1000000)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        remaining -= step;
    }
    return true;
}

}  // namespace Ostrel::Process
