// Errors the older core cannot survive: one shared error record, its short and full messages, a
// table of loggers run by the display, and the end of the process with the error's exit code.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "Ostrel/MachineState.h"

namespace Ostrel {
namespace Debug {

constexpr uint32_t k_fatalException = 0x13370001;
constexpr uint32_t k_assertionFailure = 0x13370002;

struct ErrorMessages {
    char shortMessage[128];
    char title[128];
    char fullMessage[2048];
    char programPath[1024];
    char programFolder[1024];
    char programName[64];
    char timeText[64];
    char errorsFolder[1024];
};

struct ErrorInfo {
    const char* source;
    uint32_t kind;
    int32_t line;
    uint32_t code;
    int32_t exitCode;
    const char* expression;
    SContext* context;
    ErrorMessages* messages;
};

using ErrorHook = void (*)(ErrorInfo& error);
struct DebugHooks {
    DebugHooks()
        : Reserved(nullptr),
          Suppress(nullptr),
          AfterTitle(nullptr),
          AfterShortMessage(nullptr),
          BeforeDisplay(nullptr) {}
    ErrorHook Reserved;
    bool (*Suppress)(ErrorInfo& error);
    ErrorHook AfterTitle;
    ErrorHook AfterShortMessage;
    ErrorHook BeforeDisplay;
};
extern DebugHooks Hooks;
void SetDefaultHooks();

using Logger = void (*)(const ErrorInfo& error);
using LoggerFilter = bool (*)(const ErrorInfo& error);

// The shared record when it is free, else null.
ErrorInfo* AcquireErrorBuffer(int code);
void ReleaseErrorBuffer(ErrorInfo* error);
// Takes the shared record only when it is free; returns when it is not, or the display is refused.
void DisplayError(int code, const char* file, int line, const char* expression, bool, int exitCode, int);
// Returns only when the display is refused; otherwise the process ends with the error's exit code.
void DisplayError(ErrorInfo& error);
bool AddLogger(Logger logger);
bool AddLogger(Logger logger, LoggerFilter filter);
bool AlwaysTrue(const ErrorInfo& error);
void InitErrorLogger();
const char* DefaultErrorText(int code);

namespace Internal {
void FormatErrorMessage(ErrorInfo& error);
void FormatFullErrorMessage(ErrorInfo& error);
void ResolveExecutableName(ErrorInfo& error);
const char* UnmangleName(ErrorInfo& error);
void UndecorateObjectName(const char* decorated, char* buffer, size_t size);
bool ShouldIgnore(const ErrorInfo& error);
void LogToCrashdump(const ErrorInfo& error);
void LogToFile(const ErrorInfo& error);
void LogToServer(const ErrorInfo& error);
}  // namespace Internal

namespace Kernel {
constexpr int INVALID_FILE = -1;
int vsnprintf(char* buffer, size_t size, const char* format, va_list arguments);
int snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Write(int descriptor, const void* data, size_t size, uint64_t* written);
void Close(int descriptor);
[[noreturn]] void TerminateApp(int status);
bool MakeDirectory(const char* path);
int CreateLogFile(const char* path);
// The child exits with 127 when the program cannot be run.
bool RunProcess(const char* path, const char* argument);
bool GetUsername(char* buffer, size_t size);
bool GetComputername(char* buffer, size_t size);
void GetTimeString(char* buffer, size_t size);
uint32_t CurrentThreadId();
bool CanReadAddress(const void* address, size_t size);
void GetAppName(char* path, size_t pathSize, char* name, size_t nameSize, char* folder, size_t folderSize);
}  // namespace Kernel

}  // namespace Debug
}  // namespace Ostrel

namespace System_Debug {
extern uint8_t s_Options;
// For tests: the number of loggers in the table.
int LoggerCount();
}  // namespace System_Debug
