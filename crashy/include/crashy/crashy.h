// Crash capture: every way the process can die of an error (processor faults, fatal and
// termination signals, std::terminate, hooked C library error routines) becomes one call of a
// handler, made while the other threads are suspended. Only the first crash is handled; a crash
// while it is being handled takes the system's default course.
//
// Also the crash library's utilities: its own reporter submission, process ending, thread ids.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "crashy/dbghelp.h"

namespace crashy {

struct exception_data {
    const char* name;
    const char* reason;
    thread_t thread;              // the thread the report is about (0: none)
    dbghelp_stack_frame* frames;  // frames supplied with the crash, or null
    uint32_t frame_count;
    uint32_t frames_to_skip;       // handler frames at the top of the reported thread's stack
    std::exception_ptr exception;  // set on the terminate route only
};

// The handler's result: > 0 go on with the default handling, 0 treat as handled, < 0 end the
// process at once with status 1.
using exception_handler = int (*)(exception_data*);

// Installs crash capture (once; later calls only replace the handler). Nothing is installed under
// a debugger or when the user default "DisableExceptionHandler" is true. Returns whether capture
// is installed.
bool mac_exception_set_handler(exception_handler handler);
bool is_installed();

// The application's own quit for termination requests (SIGTERM, SIGINT) that are not reports of a
// hung main thread, armed capture or not. Called once, for the first request, possibly inside a
// signal handler: it must only do what is safe there (write to a pipe). A second request takes the
// default course.
using termination_request_handler = void (*)(int signal);
void set_termination_request_handler(termination_request_handler handler);

// The threads of crash capture that are never suspended (0 when not running).
thread_t mac_exception_handler_thread();
thread_t mac_fatal_exception_handler_thread();
thread_t unix_async_signal_handler_thread();
void mac_exception_debug();

// Names and reasons of signals.
int unix_signal_name(char* out, unsigned size, int signal);
int unix_signal_reason(char* out, unsigned size, const siginfo_t* info);
// Processor faults under the exception names of their kinds; false for other signals.
bool unix_exception_name(char* out, unsigned size, const siginfo_t* info);
bool unix_exception_reason(char* out, unsigned size, const siginfo_t* info);

// Library utilities.
struct AppOptions {
    const char* product = nullptr;
    const char* locale = nullptr;
    const char* from = nullptr;
    uint32_t options = 0;  // 1 automatic, 2 no cancel, 4 simple, 8 no input, 16 restricted
    const char* attachments[16] = {};
    uint32_t attachment_count = 0;
    const char* message = nullptr;
    const char* reopen = nullptr;
    const char* repair = nullptr;
    const char* http_url = nullptr;
};

void Initialize();
void Terminate();
void SetSearchPath(const char* path);
const char* GetSearchPath();
bool SubmitReport(const char* reportPath, const AppOptions& options);
// The argument vector SubmitReport would launch (the reporter path first); false when the
// reporter path does not fit. Exposed for checking the arguments.
bool BuildSubmitArguments(const char* reportPath, const AppOptions& options, const char** argv, int& argc);
bool IsHostOnOstrelInternalNetwork();
void BreakToDebugger();
[[noreturn]] void TerminateProcess(int status);
bool IsDebuggerPresent();
thread_t GetCurrentThreadId();

namespace internal {
bool FileExists(const char* path);
bool FileCopy(const char* from, const char* to);
bool GetTempDir(char* out, size_t size);
bool MakeDir(const char* path, bool recursive);
bool MakeDirRecursive(const char* path);
bool LaunchApplication(const char* path, int argc, const char* const* argv);
bool GetApplicationIconPath(char* out, size_t size);
}  // namespace internal

}  // namespace crashy
