/*
 * Reports failed assertions to stderr and to a log file, then stops the process. Both assertion
 * entry points go through one routine, which calls a replaceable handler and drops a report that
 * arrives while another is running. The default handler shortens source paths with a table of
 * directory prefixes, which has to be filled beforehand to have an effect. Debugger and text
 * output helpers sit beside this.
 */
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Ostrel/Debug.h"
#include "Ostrel/File.h"
#include "Ostrel/Process.h"
#include "Ostrel/String.h"
#include "Ostrel/Time.h"

namespace System_Debug {

Ostrel::Debug::AssertHandler s_AssertCallback = Ostrel::Debug::DefaultCallback;
// While this is false, DefaultCallback ends in abort(); when true it returns and the code after
// the failed assertion goes on running.
bool s_AssertContinues = false;
// Bases lie back to back, each with its own terminator, from s_CanonHead up to s_CanonTail; equal
// pointers mean an empty table.
char s_CanonInterned[k_canonBytes];
char* s_CanonHead = s_CanonInterned;
char* s_CanonTail = s_CanonInterned;

namespace {

int32_t s_reentry = 0;

// Copies at most max characters, backslashes turned into slashes; null gives the empty text.
void CopySlashed(char* out, const char* in, size_t max) {
    // The terminator comes on top of max, so out needs max + 1 bytes, such as 513 for a max of
    // 512.
    size_t i = 0;
    if (in) {
        for (; i < max && in[i]; ++i) out[i] = in[i] == '\\' ? '/' : in[i];
    }
    out[i] = '\0';
}

void CopyCut(char* out, uint32_t size, const char* in) {
    if (!out || size == 0) return;
    const size_t n = std::min<size_t>(std::strlen(in), size - 1);
    std::memmove(out, in, n);
    out[n] = '\0';
}

void WriteAll(int fd, const char* text, size_t length) {
    // write may take only part of the text, so the loop resumes there; an error or a zero result
    // drops the rest.
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

class ReentryGuard {
public:
    // The counter is shared by all threads: the outermost report raises it to 1, a nested or
    // simultaneous one sees 2 or more. Each destructor takes back its own step, first or not.
    ReentryGuard() : m_first(__atomic_add_fetch(&s_reentry, 1, __ATOMIC_ACQ_REL) == 1) {}
    ~ReentryGuard() { __atomic_sub_fetch(&s_reentry, 1, __ATOMIC_ACQ_REL); }
    ReentryGuard(const ReentryGuard&) = delete;
    ReentryGuard& operator=(const ReentryGuard&) = delete;
    bool First() const { return m_first; }

private:
    bool m_first;
};

void Report(const char* expression, const char* message, const char* file, uint32_t line) {
    ReentryGuard guard;
    // Read once, so the null test and the call use the same pointer; a null handler turns
    // reporting off.
    Ostrel::Debug::AssertHandler handler = s_AssertCallback;
    if (guard.First() && handler) handler(expression, message, file, line);
}

}  // namespace

bool IsTraced() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return false;
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            tracer = std::strtol(line + 10, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return tracer != 0;
}

}  // namespace System_Debug

namespace Ostrel {
namespace Debug {

using namespace System_Debug;

void SetAssertHandler(AssertHandler handler) {
    s_AssertCallback = handler;
}

void Assert(const char* expression, const char* file, uint32_t line) {
    Report(expression, "", file, line);
}

void VAssert(const char* expression, const char* message, const char* file, uint32_t line) {
    Report(expression, message, file, line);
}

void DefaultCallback(const char* expression, const char* message, const char* file, uint32_t line) {
    const int64_t unixSeconds = Ostrel::Time::ToUnixTime(Ostrel::Time::GetTimestamp());
    const time_t seconds = static_cast<time_t>(unixSeconds);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char canonical[256];
    CanonicalStr(file, canonical, sizeof canonical);
    char text[2048];
    Ostrel::String::Format(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                           canonical, static_cast<int>(line), expression ? expression : "",
                           message ? message : "");
    WriteAll(2, text, std::strlen(text));

    // A folder or file name that does not fit is left out: a cut one would name another file.
    char folder[512];
    // The names are appended with no separator in front, so the directory has to end in one. The
    // suffix has 17 characters, so a directory of up to 494 fits the 512 bytes with its
    // terminator.
    bool usable = Ostrel::Process::GetProcessDirectory(folder, sizeof folder) &&
                  std::strlen(folder) + std::strlen("Errors/Assert.log") < sizeof folder;
    if (usable) {
        std::strcat(folder, "Errors");
        // The creation mask applies: the folder is not opened to every user.
        Ostrel::File::CreateDirectory(folder, true, false);
        std::strcat(folder, "/Assert.log");
        for (char* c = folder; *c; ++c) {
            if (*c == '\\') *c = '/';
        }
        const int fd = open(folder, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            WriteAll(fd, text, std::strlen(text));
            close(fd);
        }
    }
    BreakToDebugger();
    if (!s_AssertContinues) abort();
}

char* CanonicalStr(const char* path, char* out, uint32_t size) {
    char work[513];
    CopySlashed(work, path, 512);
    CopyCut(out, size, work);
    const size_t length = std::strlen(work);
    for (const char* base = s_CanonHead; base < s_CanonTail; base += std::strlen(base) + 1) {
        const size_t n = std::strlen(base);
        if (n <= length && strncasecmp(work, base, n) == 0) {
            CopyCut(out, size, work + n);
            break;
        }
    }
    return out;
}

void AddCanonicalBase(const char* suffix, const char* path) {
    char tail[257];
    CopySlashed(tail, suffix, 256);
    char absolute[256] = {};
    if (!path || !Ostrel::File::MakeAbsolutePath(path, absolute, sizeof absolute, false)) return;
    char slashed[256];
    CopySlashed(slashed, absolute, 255);
    // k is the length of what precedes the suffix. For /w/src/a.cpp and suffix src/a.cpp it is 12
    // - 9 = 3, so /w/ becomes the base; a negative k means the suffix is longer than the path.
    const long k = static_cast<long>(std::strlen(slashed)) - static_cast<long>(std::strlen(tail));
    if (k < 0 || strcasecmp(slashed + k, tail) != 0) return;
    const size_t room = static_cast<size_t>(s_CanonInterned + k_canonBytes - s_CanonTail);
    if (static_cast<size_t>(k) + 1 > room) return;
    std::memcpy(s_CanonTail, slashed, static_cast<size_t>(k));
    s_CanonTail[k] = '\0';
    s_CanonTail += k + 1;
}

void BreakToDebugger() {
    // Without a tracer the trap would end the process.
    if (IsTraced()) raise(SIGTRAP);
}

void Fatal(const char* text) {
    DiagOut(text);
    BreakToDebugger();
    abort();
}

void DiagOut(const char* text) {
    if (text) WriteAll(2, text, std::strlen(text));
}

void VOut(void (*sink)(const char* text), const char* format, ...) {
    if (!sink) return;
    char translated[2048];
    char text[4096] = {};
    // Turns Windows length prefixes into standard ones, so %I64d is formatted as %lld. If the
    // format is null or its translation yields null, the sink still gets the empty text.
    const char* useFormat =
        format ? Ostrel::String::TranslateEx(format, translated, sizeof translated, "%I64", "%ll", 1, 0) : nullptr;
    if (useFormat) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, useFormat, arguments);
        va_end(arguments);
    }
    sink(text);
}

void DebugOut(const char* text) {
    // The process is never taken to have been launched under a debugger here.
    if (AmIBeingDebugged() && text) {
        std::fputs(text, stdout);
        std::fputc('\n', stdout);
    }
}

bool AmIBeingDebugged() {
    return false;
}

}  // namespace Debug
}  // namespace Ostrel
