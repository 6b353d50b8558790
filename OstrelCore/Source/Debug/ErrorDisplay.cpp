/*
 * Turns an error into readable messages, hands them to the registered loggers and ends the
 * process. An error raised by code first claims the single static record, which is then filled and
 * displayed. Display works in a fixed order: program names, time, errors folder and title come
 * before the two messages, and these before the loggers that write them out. Two atomic variables
 * guard this, one for the record and one for the display. The system helpers for files, processes,
 * names and memory checks stand at the end.
 */
#include "Ostrel/ErrorDisplay.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "Ostrel/CrashReport.h"
#include "Ostrel/Debug.h"
#include "Ostrel/PathString.h"
#include "Ostrel/Process.h"
#include "Ostrel/String.h"
#include "crashy/suspend.h"

namespace System_Debug {

// Any value but 0 makes ShouldIgnore let repeated errors through.
uint8_t s_Options = 0;

namespace {

struct LoggerEntry {
    Ostrel::Debug::Logger logger;
    Ostrel::Debug::LoggerFilter filter;
};

LoggerEntry s_loggers[16];
int32_t s_numLoggers = 0;

Ostrel::Debug::ErrorInfo s_currentError;
Ostrel::Debug::ErrorMessages s_messages;
// Null while the record is free, else the record in use. AcquireErrorBuffer and ReleaseErrorBuffer
// change it by compare-and-exchange.
Ostrel::Debug::ErrorInfo* s_CurrentErrorInfo = nullptr;
// Set to 1 by the first display and put back to 0 only when a hook suppresses the error; otherwise
// the process ends with it still set.
int32_t s_displaying = 0;

// Appends the formatted text to the buffer, cut to the room left.
void AppendF(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void AppendF(char* buffer, size_t size, const char* format, ...) {
    // The end is found by strlen, so the buffer has to be terminated before the first call; the
    // message builders set out[0] for that. A full buffer is left as it is.
    const size_t used = std::strlen(buffer);
    if (used + 1 >= size) return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer + used, size - used, format, arguments);
    va_end(arguments);
}

void CopyCut(char* out, size_t size, const char* text) {
    if (!out || size == 0) return;
    std::snprintf(out, size, "%s", text ? text : "");
}

}  // namespace

int LoggerCount() {
    return __atomic_load_n(&s_numLoggers, __ATOMIC_ACQUIRE);
}

}  // namespace System_Debug

namespace Ostrel {
namespace Debug {

using namespace System_Debug;

void SetDefaultHooks() {}

const char* DefaultErrorText(int code) {
    switch (static_cast<uint32_t>(code)) {
        case k_fatalException:
            return "Fatal Exception";
        case k_assertionFailure:
            return "Assertion Failure";
        default:
            return "Unknown Error";
    }
}

ErrorInfo* AcquireErrorBuffer(int code) {
    ErrorInfo* expected = nullptr;
    // Only the caller that swaps null for the record may go on. Clearing comes after the swap,
    // since doing it earlier would wipe an error that another thread is displaying.
    if (!__atomic_compare_exchange_n(&s_CurrentErrorInfo, &expected, &s_currentError, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        return nullptr;
    }
    std::memset(&s_currentError, 0, sizeof s_currentError);
    std::memset(&s_messages, 0, sizeof s_messages);
    s_currentError.messages = &s_messages;
    s_currentError.code = static_cast<uint32_t>(code);
    if (static_cast<uint32_t>(code) == k_fatalException) {
        s_currentError.exitCode = 1;
        // A line of 0 or below is left out of the short message.
        s_currentError.line = -1;
    }
    return &s_currentError;
}

void ReleaseErrorBuffer(ErrorInfo* error) {
    ErrorInfo* expected = error;
    // Frees the record only if it is the one in use; any other pointer changes nothing.
    if (error)
        __atomic_compare_exchange_n(&s_CurrentErrorInfo, &expected, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void DisplayError(int code, const char* file, int line, const char* expression, bool, int exitCode, int) {
    // Another error holds the record: its display is not to be overwritten.
    ErrorInfo* error = AcquireErrorBuffer(code);
    if (!error) return;
    // The record keeps the caller's pointers, not copies, so both strings have to stay valid until
    // the display ends.
    error->source = file;
    error->line = line;
    error->exitCode = exitCode;
    error->expression = expression;
    error->kind = 0;
    error->context = nullptr;
    DisplayError(*error);
    // Reached only when the display was suppressed or another one was already running, because a
    // completed display ends the process.
    ReleaseErrorBuffer(error);
}

void DisplayError(ErrorInfo& e) {
    int32_t idle = 0;
    // A second error, from another thread or from a logger at work, returns here instead of
    // starting the sequence again.
    if (!__atomic_compare_exchange_n(&s_displaying, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
    if (Hooks.Suppress && Hooks.Suppress(e)) {
        __atomic_store_n(&s_displaying, 0, __ATOMIC_RELEASE);
        return;
    }
    if (Hooks.BeforeDisplay) Hooks.BeforeDisplay(e);
    if (ErrorMessages* m = e.messages) {
        // Has to run before the folder is chosen and the full message is built, as it fills
        // programFolder and programPath.
        Internal::ResolveExecutableName(e);
        if (e.kind == 1) Internal::UnmangleName(e);
        // LogToFile uses this text as the start of the report's file name.
        Kernel::GetTimeString(m->timeText, sizeof m->timeText);

        // The errors folder: the configured one, else "Errors" beside the program, else the program's
        // folder. A path that does not fit is not used: cut, it would name another folder.
        m->errorsFolder[0] = '\0';
        const CrashHandlerConfig& config = System_CrashReport::ActiveConfig();
        bool chosen = false;
        if (config.errorsFolder[0] && std::strlen(config.errorsFolder) < sizeof m->errorsFolder) {
            CopyCut(m->errorsFolder, sizeof m->errorsFolder, config.errorsFolder);
            chosen = Kernel::MakeDirectory(m->errorsFolder);
        }
        if (!chosen) {
            char joined[1024] = {};
            // The 8 bytes cover the separator, the six letters of Errors and the terminator.
            bool fits = m->programFolder[0] && std::strlen(m->programFolder) + 8 < sizeof joined;
            if (fits) {
                Ostrel::String::JoinPath(joined, sizeof joined, m->programFolder, "Errors");
                // A folder left from an earlier run is as good as a new one, hence EEXIST counts
                // as success.
                fits = mkdir(joined, 0777) == 0 || errno == EEXIST;
            }
            CopyCut(m->errorsFolder, sizeof m->errorsFolder, fits ? joined : m->programFolder);
        }
        // A title that is already set is kept. For code 0x12340007, with no text of its own, the
        // default is ERROR #7 (0x12340007) Unknown Error, since the number is the low 16 bits.
        if (!m->title[0]) {
            std::snprintf(m->title, sizeof m->title, "ERROR #%u (0x%08x) %s", e.code & 0xFFFF, e.code,
                          DefaultErrorText(static_cast<int>(e.code)));
        }
    }
    if (Hooks.AfterTitle) Hooks.AfterTitle(e);
    Internal::FormatErrorMessage(e);
    if (Hooks.AfterShortMessage) Hooks.AfterShortMessage(e);
    Internal::FormatFullErrorMessage(e);
    const int count = __atomic_load_n(&s_numLoggers, __ATOMIC_ACQUIRE);
    // A refused AddLogger raises the count for a moment before taking it back, so the table size
    // bounds the loop as well. Loggers run in the order of their slots, and the count was read
    // once, so one added meanwhile is not called.
    for (int i = 0; i < count && i < 16; ++i) {
        const LoggerEntry entry = s_loggers[i];
        if (entry.filter && entry.filter(e) && entry.logger) entry.logger(e);
    }
    Kernel::TerminateApp(e.exitCode);
}

bool AlwaysTrue(const ErrorInfo&) {
    return true;
}

bool AddLogger(Logger logger) {
    return AddLogger(logger, AlwaysTrue);
}

bool AddLogger(Logger logger, LoggerFilter filter) {
    // The atomic step gives simultaneous callers different counts and so different slots: the
    // first gets count 1 and slot 0. A refused call takes its step back.
    const int32_t count = __atomic_add_fetch(&s_numLoggers, 1, __ATOMIC_ACQ_REL);
    if (count >= 16) {
        __atomic_sub_fetch(&s_numLoggers, 1, __ATOMIC_ACQ_REL);
        return false;
    }
    s_loggers[count - 1] = {logger, filter};
    return true;
}

void InitErrorLogger() {
    // LogToFile has to come before LogToServer, which sends the report whose path LogToFile has
    // stored.
    AddLogger(Internal::LogToFile, AlwaysTrue);
    AddLogger(Internal::LogToCrashdump, AlwaysTrue);
    AddLogger(Internal::LogToServer, AlwaysTrue);
}

namespace Internal {

void FormatErrorMessage(ErrorInfo& e) {
    ErrorMessages* m = e.messages;
    if (!m) return;
    char* out = m->shortMessage;
    const size_t size = sizeof m->shortMessage;
    out[0] = '\0';
    AppendF(out, size, "%.127s", e.source ? e.source : "");
    if (e.line > 0) AppendF(out, size, "(%u)", static_cast<unsigned>(e.line));
    AppendF(out, size, " : error %u: ", e.code & 0xFFFF);
    AppendF(out, size, "%s", m->title);
}

void FormatFullErrorMessage(ErrorInfo& e) {
    ErrorMessages* m = e.messages;
    if (!m) return;
    char* out = m->fullMessage;
    const size_t size = sizeof m->fullMessage;
    out[0] = '\0';
    const char* expression = e.expression ? e.expression : "";
    AppendF(out, size, "This application has encountered a critical error:\n\n%s\n", m->title);
    AppendF(out, size, "Program:\t%s\n", m->programPath);
    // For an assertion, source is a file name shown with its line; for any other code it is shown
    // as the name of the exception.
    if (e.code == k_assertionFailure) {
        AppendF(out, size, "File:\t%s\nLine:\t%d\n", e.source ? e.source : "", e.line);
        AppendF(out, size, "Expression:\t%s\n", expression);
    } else {
        AppendF(out, size, "Exception:\t%s\n", e.source ? e.source : "");
        AppendF(out, size, "\n%s\n\n", expression);
    }
    // An error raised by code carries no context: the reporting thread stands in.
    const uint32_t thread = e.context ? e.context->thread : Kernel::CurrentThreadId();
    AppendF(out, size, "Crashed Thread:\t0x%08x\n", thread);
}

void ResolveExecutableName(ErrorInfo& e) {
    if (ErrorMessages* m = e.messages) {
        Kernel::GetAppName(m->programPath, sizeof m->programPath, m->programName, sizeof m->programName,
                           m->programFolder, sizeof m->programFolder);
    }
}

const char* UnmangleName(ErrorInfo& e) {
    static const char* name = nullptr;
    static char buffer[256];
    if (!name) name = e.source;
    if (name && name[0] && name != buffer) name = buffer;
    return name;
}

void UndecorateObjectName(const char*, char*, size_t) {}

bool ShouldIgnore(const ErrorInfo& e) {
    static const char* lastSource = nullptr;
    static int32_t lastLine = 0;
    if (s_Options) return false;
    // Compares the source pointer, not its text, and only with the error before: the same place
    // twice in a row is ignored, while A, B, A lets all three through.
    if (e.source == lastSource && e.line == lastLine) return true;
    lastSource = e.source;
    lastLine = e.line;
    return false;
}

void LogToCrashdump(const ErrorInfo&) {}

}  // namespace Internal

namespace Kernel {

int vsnprintf(char* buffer, size_t size, const char* format, va_list arguments) {
    return std::vsnprintf(buffer, size, format, arguments);
}

int snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int n = std::vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return n;
}

bool Write(int descriptor, const void* data, size_t size, uint64_t* written) {
    const ssize_t n = ::write(descriptor, data, size);
    if (written) *written = static_cast<uint64_t>(n);
    return true;
}

void Close(int descriptor) {
    if (descriptor != INVALID_FILE) ::close(descriptor);
}

void TerminateApp(int status) {
    // _exit skips exit handlers, static destructors and the flushing of stdio buffers, so none of
    // them runs in a process that has already failed.
    _exit(status);
}

bool MakeDirectory(const char* path) {
    // The creation mask applies.
    return path && (mkdir(path, 0777) == 0 || errno == EEXIST);
}

int CreateLogFile(const char* path) {
    return path ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0777) : INVALID_FILE;
}

bool RunProcess(const char* path, const char* argument) {
    if (!path) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execl(path, path, argument, static_cast<char*>(nullptr));
        _exit(127);  // not a success: the program did not run
    }
    // True means that the child was created, not that the program started or succeeded; the parent
    // does not wait for it.
    return true;
}

bool GetUsername(char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    buffer[0] = '\0';
    passwd entry{};
    passwd* found = nullptr;
    // The strings in entry point into this array, so it has to live until the name has been
    // copied.
    char storage[4096];
    if (getpwuid_r(getuid(), &entry, storage, sizeof storage, &found) != 0 || !found) return false;
    std::string name = found->pw_gecos ? found->pw_gecos : "";
    // The full name ends at the first comma: Build Agent,Room 4 gives Build Agent. Without a comma
    // the whole field is taken, and an empty one falls back to the login name.
    name = name.substr(0, name.find(','));
    if (name.empty() && found->pw_name) name = found->pw_name;
    if (name.empty()) return false;
    CopyCut(buffer, size, name.c_str());
    return true;
}

bool GetComputername(char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    char name[256] = {};
    // One byte less than the array is passed, so the zeroed last byte ends the name even if the
    // system cuts it.
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return false;
    CopyCut(buffer, size, name);
    return true;
}

void GetTimeString(char* buffer, size_t size) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The clock part uses dots, not colons, as the text becomes part of a file name: 9:05:07 is
    // written 09.05.07.
    std::snprintf(buffer, size, "%04d-%02d-%02d %02d.%02d.%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

uint32_t CurrentThreadId() {
    return crashy::GetCurrentThreadId();
}

bool CanReadAddress(const void* address, size_t size) {
    char buffer[256];
    const char* at = static_cast<const char*>(address);
    while (size > 0) {
        const size_t n = size < sizeof buffer ? size : sizeof buffer;
        // The range is read piece by piece through ReadOwnMemory instead of being dereferenced
        // here: 600 bytes take reads of 256, 256 and 88. A short read means false, and a size of 0
        // gives true without a read.
        if (System_Debug::ReadOwnMemory(at, buffer, n) != n) return false;
        at += n;
        size -= n;
    }
    return true;
}

void GetAppName(char* path, size_t pathSize, char* name, size_t nameSize, char* folder, size_t folderSize) {
    char bundle[4096] = {};
    if (!Ostrel::Process::GetProcessPath(bundle, sizeof bundle)) return;
    std::string full = bundle;
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    const size_t slash = full.rfind('/');
    // For /Apps/Tool.app the folder is /Apps and the name Tool.app. A slash at position 0 is kept,
    // so /tool has the folder / and not an empty one.
    const std::string parent = slash == std::string::npos ? "" : full.substr(0, slash == 0 ? 1 : slash);
    const std::string last = slash == std::string::npos ? full : full.substr(slash + 1);
    if (path) CopyCut(path, pathSize, full.c_str());
    if (folder) CopyCut(folder, folderSize, parent.c_str());
    if (name) CopyCut(name, nameSize, last.c_str());
}

}  // namespace Kernel

}  // namespace Debug
}  // namespace Ostrel
