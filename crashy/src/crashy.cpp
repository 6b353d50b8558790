#include "crashy/crashy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace crashy {

namespace {

char s_searchPath[1024];

// Resolved by IsHostOnOstrelInternalNetwork; a host name that only the internal network's name
// service answers with the loopback address.
const char* const k_internalHost = "crash-reporter-probe.internal.ostrel";

}  // namespace

void Initialize() {}
void Terminate() {}

void SetSearchPath(const char* path) {
    if (!path || strlen(path) >= 1023) {
        s_searchPath[0] = '\0';
        return;
    }
    strcpy(s_searchPath, path);
}

const char* GetSearchPath() {
    return s_searchPath;
}

bool IsHostOnOstrelInternalNetwork() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (getaddrinfo(k_internalHost, nullptr, &hints, &result) != 0 || !result) return false;
    bool loopback = false;
    if (result->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
        loopback = ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    freeaddrinfo(result);
    return loopback;
}

void BreakToDebugger() {
    __asm__ volatile("int3");
}

void TerminateProcess(int status) {
    _Exit(status);
}

bool IsDebuggerPresent() {
    return dbghelp_is_debugger_connected();
}

namespace internal {

bool FileExists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool FileCopy(const char* from, const char* to) {
    if (!from || !to) return false;
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << in.rdbuf();
    return static_cast<bool>(out.flush());
}

bool GetTempDir(char* out, size_t size) {
    const char* tmp = getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = "/tmp";
    size_t n = strlen(tmp);
    if (!out || n + 1 > size) return false;
    memcpy(out, tmp, n + 1);
    return true;
}

bool MakeDir(const char* path, bool recursive) {
    if (!path || !*path) return false;
    if (mkdir(path, 0777) == 0) return true;
    if (errno != ENOENT) {
        struct stat st;
        return stat(path, &st) == 0 && (st.st_mode & 0040000);
    }
    if (!recursive) return false;
    const char* slash = strrchr(path, '/');
    if (!slash || static_cast<size_t>(slash - path) > 1023) return false;
    char parent[1024];
    memcpy(parent, path, static_cast<size_t>(slash - path));
    parent[slash - path] = '\0';
    if (parent[0] && !MakeDirRecursive(parent)) return false;
    return mkdir(path, 0777) == 0 || errno == EEXIST;
}

bool MakeDirRecursive(const char* path) {
    if (MakeDir(path, false)) return true;
    if (errno != ENOENT) return false;
    char copy[1024];
    if (strlen(path) >= sizeof copy) return false;
    strcpy(copy, path);
    char* slash = strrchr(copy, '/');
    if (!slash || slash == copy) return false;
    *slash = '\0';
    if (!MakeDirRecursive(copy)) return false;
    *slash = '/';
    return MakeDir(copy, false);
}

bool GetApplicationIconPath(char* out, size_t size) {
    if (out && size) out[0] = '\0';
    return false;
}

}  // namespace internal

}  // namespace crashy
