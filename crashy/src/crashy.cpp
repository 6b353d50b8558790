/*
 * Launches the external error reporter and offers small process and file helpers beside it.
 * SetSearchPath fixes the folder in which the reporter is looked for; SubmitReport then has
 * BuildSubmitArguments turn the options into an argument list, checks that the program exists and
 * passes the list to LaunchApplication, which starts it after a signature check. The argument
 * texts lie in one static buffer that each build overwrites, so the pointers hold until the next
 * build and two threads must not submit at once.
 */
#include "crashy/crashy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Ostrel/CodeSign.h"
#include "Ostrel/Process.h"

namespace crashy {

namespace {

char s_searchPath[1024];
char s_argumentStorage[8192];
constexpr int k_maxArguments = 127;

// Packs texts one after the other into the argument storage, cutting at its end.
struct ArgumentPacker {
    const char** argv;
    int& argc;
    size_t used = 0;

    // Returns false once 127 arguments are held or the 8192 bytes are used up. A text that does
    // not fit is cut: with 10 bytes left, 20 characters become 9 plus the terminator, and the next
    // add finds no room.
    bool add(const char* text) {
        if (argc >= k_maxArguments) return false;
        const size_t room = sizeof s_argumentStorage - used;
        if (room == 0) return false;
        char* at = s_argumentStorage + used;
        size_t n = strlen(text);
        if (n >= room) n = room - 1;
        memcpy(at, text, n);
        at[n] = '\0';
        used += n + 1;
        argv[argc++] = at;
        return true;
    }
};

// Resolved by IsHostOnOstrelInternalNetwork; a host name that only the internal network's name
// service answers with the loopback address.
const char* const k_internalHost = "crash-reporter-probe.internal.ostrel";

}  // namespace

void Initialize() {}
void Terminate() {}

// Null or a path over 1023 characters clears the stored path instead of cutting it. 1023
// characters and the terminator just fill the buffer, which is why the copy needs no bound of its
// own.
void SetSearchPath(const char* path) {
    if (!path || strlen(path) > 1023) {
        s_searchPath[0] = '\0';
        return;
    }
    strcpy(s_searchPath, path);
}

const char* GetSearchPath() {
    return s_searchPath;
}

bool BuildSubmitArguments(const char* reportPath, const AppOptions& options, const char** argv, int& argc) {
    argc = 0;
    std::string reporter = s_searchPath;
    // An empty search path also gets a slash, so the reporter is then looked for in the root
    // directory.
    if (reporter.empty() || reporter.back() != '/') reporter += "/";
    reporter += "Ostrel Error.app";
    if (reporter.size() + 1 > sizeof s_argumentStorage) return false;
    ArgumentPacker pack{argv, argc};
    pack.add(reporter.c_str());
    const struct {
        uint32_t bit;
        const char* option;
    } flags[] = {{1, "-auto"}, {2, "-nocancel"}, {4, "-simple"}, {8, "-noinput"}, {16, "-restricted"}};
    for (const auto& f : flags)
        if (options.options & f.bit) pack.add(f.option);
    const struct {
        const char* option;
        const char* value;
    } texts[] = {{"-from", options.from}, {"-locale", options.locale}, {"-product", options.product}};
    for (const auto& t : texts)
        if (t.value) {
            pack.add(t.option);
            pack.add(t.value);
        }
    char icon[1024];
    if (internal::GetApplicationIconPath(icon, sizeof icon)) {
        pack.add("-iconpath");
        pack.add(icon);
    }
    pack.add("-pid");
    // The temporary string dies at the end of this statement; add has copied its text by then.
    pack.add(std::to_string(getpid()).c_str());
    const struct {
        const char* option;
        const char* value;
    } later[] = {{"-reopen", options.reopen}, {"-repair", options.repair}, {"-message", options.message}};
    for (const auto& t : later)
        if (t.value) {
            pack.add(t.option);
            pack.add(t.value);
        }
    // Null entries are passed over but still count towards these 16.
    const uint32_t count = options.attachment_count < 16 ? options.attachment_count : 16;
    for (uint32_t i = 0; i < count && argc < k_maxArguments; ++i) {
        if (!options.attachments[i]) continue;
        // An option and its value go in together: at 126 arguments one slot is left, so the pair
        // is dropped.
        if (argc + 2 > k_maxArguments) break;
        pack.add("-attachment");
        pack.add(options.attachments[i]);
    }
    if (options.http_url && argc + 2 <= k_maxArguments) {
        pack.add("-httpurl");
        pack.add(options.http_url);
    }
    if (reportPath) pack.add(reportPath);
    return true;
}

bool SubmitReport(const char* reportPath, const AppOptions& options) {
    const char* argv[k_maxArguments];
    int argc = 0;
    if (!BuildSubmitArguments(reportPath, options, argv, argc)) return false;
    if (!internal::FileExists(argv[0])) return false;
    return internal::LaunchApplication(argv[0], argc, argv);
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
    // Raises SIGTRAP on x86; with neither a debugger nor a handler, that ends the process.
    __asm__ volatile("int3");
}

void TerminateProcess(int status) {
    // Skips atexit handlers and static destructors, which could hang or fail in a damaged process.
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
    // Opened after the source, so a missing source leaves an existing target untouched.
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << in.rdbuf();
    // Flushing first lets a write error still held back by the buffer show in the result.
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
    // ENOENT means a missing parent and is handled below. After other errors, such as EEXIST, stat
    // decides whether a directory is already there.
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
    // The parent is empty for a path like "/x", where the root needs no creating.
    if (parent[0] && !MakeDirRecursive(parent)) return false;
    // EEXIST counts as success: for "a/b/" the parent "a/b" has just been created and is the same
    // directory.
    return mkdir(path, 0777) == 0 || errno == EEXIST;
}

bool MakeDirRecursive(const char* path) {
    if (MakeDir(path, false)) return true;
    // Relies on the errno that mkdir left in MakeDir, so no call may come between the two.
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

bool LaunchApplication(const char* path, int argc, const char* const* argv) {
    if (!path) path = argc > 0 && argv ? argv[0] : nullptr;
    if (!path) return false;
    const std::string executable = System_Process::BundleExecutable(path);
    // The reporter is another program: it runs only when its code signature passes the check
    // that every launched program passes.
    const Ostrel::Process::CodeSignResult signature = Ostrel::Process::CodeSignVerifyOstrelSignature(path);
    bool started = false;
    if (!executable.empty() && signature.result == Ostrel::Process::kCodeSignValid) {
        Ostrel::Process::LaunchParms parms;
        // Starts at 1 because argv[0] is the program itself, already given as the path.
        for (int i = 1; i < argc; ++i) parms.AddArgument(argv[i]);
        parms.mode = Ostrel::Process::MODE_NORMAL;
        parms.options = Ostrel::Process::LAUNCH_OPTION_TASK;
        started = Ostrel::Process::LaunchChildProcess(path, &parms, nullptr);
    }
    if (!started)
        syslog(LOG_ERR, "Failed to create NSTask for '%s'", executable.empty() ? path : executable.c_str());
    return started;
}

bool GetApplicationIconPath(char* out, size_t size) {
    if (out && size) out[0] = '\0';
    return false;
}

}  // namespace internal

}  // namespace crashy
