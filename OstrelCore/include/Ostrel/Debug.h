// Assertions through one replaceable process-wide handler, source paths shortened by a table of
// base folders, and a few diagnostic outputs.
#pragma once

#include <cstdint>

namespace Ostrel {
namespace Debug {

using AssertHandler = void (*)(const char* expression, const char* message, const char* file, uint32_t line);

// Null silences assertions.
void SetAssertHandler(AssertHandler handler);
void Assert(const char* expression, const char* file, uint32_t line);
void VAssert(const char* expression, const char* message, const char* file, uint32_t line);
// Writes the dated line to standard error and to Errors/Assert.log beside the program, breaks into a
// debugger when one is attached, and aborts unless assertions are set to continue.
void DefaultCallback(const char* expression, const char* message, const char* file, uint32_t line);

// The path with slashes for backslashes and the first matching base folder removed.
char* CanonicalStr(const char* path, char* out, uint32_t size);
// The base is the absolute form of path without its known suffix; nothing is added when the suffix
// does not end the path or the table is full.
void AddCanonicalBase(const char* suffix, const char* path);

// Stops in the debugger when the process is traced; nothing otherwise.
void BreakToDebugger();
[[noreturn]] void Fatal(const char* text);
void DiagOut(const char* text);
// Formats ("%I64" stands for "%ll") and hands the text to the sink for the duration of the call.
void VOut(void (*sink)(const char* text), const char* format, ...);
void DebugOut(const char* text);
bool AmIBeingDebugged();

}  // namespace Debug
}  // namespace Ostrel

namespace System_Debug {

extern Ostrel::Debug::AssertHandler s_AssertCallback;
extern bool s_AssertContinues;

constexpr int k_canonBytes = 1024;
extern char s_CanonInterned[k_canonBytes];
extern char* s_CanonHead;
extern char* s_CanonTail;

// True when another process traces this one (a debugger is attached).
bool IsTraced();

}  // namespace System_Debug
