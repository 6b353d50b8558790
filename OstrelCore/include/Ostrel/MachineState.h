// The line writers that crash and error reports go through, and memory dumps read safely out of the
// process's own memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Ostrel {
namespace Debug {

class ILogWriter {
public:
    virtual ~ILogWriter() = default;
    // printf-style; writes one line.
    virtual void WriteLine(const char* format, ...) = 0;
};

// Over a descriptor the creator owns.
class FileLogWriter : public ILogWriter {
public:
    explicit FileLogWriter(int fd) : m_fd(fd) {}
    void WriteLine(const char* format, ...) override;

private:
    int m_fd;
};

struct ErrorInfo;

// A bounded text under construction over a caller's array; appends stop at capacity - 1 characters.
struct CString {
    char* data;
    int32_t capacity;

    CString(char* d, int32_t c) : data(d), capacity(c) {
        if (data && capacity > 0) data[0] = '\0';
    }
    int32_t Length() const;
    CString& Append(const char* text);
    CString& Appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Clear() {
        if (data && capacity > 0) data[0] = '\0';
    }
};

struct LPad {
    const char* text;
    int count;
};

struct SContextRegister {
    uint8_t flags;  // 0x08 one byte, 0x10 two, 0x20 four, 0x40 eight
    char name[8];
    uint64_t value;
};

struct SContext {
    uint64_t sp;
    uint64_t bp;
    uint64_t ip;
    uint32_t registerCount;
    SContextRegister registers[128];
    uint32_t thread;
    void* exceptionRecord;  // set for exceptions: the report is then named "Crash"
};

struct GUID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// "%p" of the value ("0x0" for 0), at most 16 characters after the prefix.
struct CFormatBase16 {
    explicit CFormatBase16(uint64_t value);
    char text[19];
};

CString& operator<<(CString& out, const char* text);
CString& operator<<(CString& out, const CFormatBase16& value);
CString& operator<<(CString& out, LPad pad);
CString& operator<<(CString& out, const SContextRegister& reg);
CString& operator<<(CString& out, const GUID& id);

struct ModuleInfo {
    uint64_t base;
    uint32_t size;
    char name[256];
    char path[256];
    uint32_t value1;
    GUID id;
    uint32_t value2;
    uint32_t value3;
    uint32_t value4;
};

struct SFunctionFrameInfo {
    uint64_t address;
    uint8_t hasArguments;
    uint64_t arguments[4];
};

// A frame with its symbol facts; the texts are bounded by their arrays.
struct SFunctionInfo : SFunctionFrameInfo {
    char module[81];
    char symbol[257];
    uint32_t symbolOffset;
    char file[81];
    uint32_t line;
};

struct SThreadStackTrace {
    uint32_t count;
    SFunctionFrameInfo frames[128];
};

using TraceFlags = uint32_t;

void FormatFunctionInfo(const SFunctionInfo& info, CString& out, bool unused);
void FormatModuleDebugInfo(const ModuleInfo& module, CString& out);
void FormatFunctionInfoJSON(const SFunctionInfo& info, CString& out);
void FormatModuleDebugInfoJSON(const ModuleInfo& module, CString& out);

// Stacks, symbols and modules are not available on this platform: these find nothing.
void StackTrace(SThreadStackTrace& trace, const SContext* context, unsigned skip, TraceFlags flags);
unsigned StackTraceThreads(SThreadStackTrace* traces, unsigned count, unsigned skip, TraceFlags flags);
void StackCrawl(unsigned skip, unsigned long* addresses, unsigned* count, unsigned flags);
// A heap text for free().
char* StackCrawlWithSymbols(unsigned skip, unsigned count, unsigned flags);
void GetSymbol(uint64_t address, char* name, unsigned nameSize, unsigned* offset, char* module, unsigned moduleSize,
               unsigned* line);
// Symbol facts of one address; nothing is filled on this platform.
struct SFunctionSymbolInfo {
    char module[81];
    char symbol[257];
    uint32_t symbolOffset;
    char file[81];
    uint32_t line;
};
void GetFunctionSymbolInfo(SFunctionSymbolInfo& info, uint64_t address, TraceFlags flags);
bool StackAddresses(uint64_t* addresses, unsigned* count, unsigned skip);
unsigned ThreadsStackAddresses(uint64_t* addresses, unsigned count, unsigned skip);
void StackProbe(size_t size);
void StackShrink();
void StackTraceInitialize();
void StackTraceTerminate();
using ModuleCallback = bool (*)(const ModuleInfo& module, void* userData);
void EnumerateModules(ModuleCallback callback, void* userData);
void OsGetThreadDebugName(uint32_t thread, char* buffer, size_t size);
void PrintStackTrace(ILogWriter& writer, const SThreadStackTrace& trace, TraceFlags flags);
void PrintModules(ILogWriter& writer);
bool PrintModulesCallback(const ModuleInfo& module, void* writer);
bool CollectModulesCallback(const ModuleInfo& module, void* collection);
int sModuleCompareProc(const void* a, const void* b);

struct ModuleCollection {
    uint32_t count;
    ModuleInfo modules[256];
};

class Symbolizer {
public:
    static int32_t AddRef();
    static int32_t Release();
    static int32_t AddWeakRef();
    static int32_t RefCount();
    static bool IsInitialized();
};

// The header of a report: rules, the text, the App, Time, User and Computer lines as the flags ask.
void LogComputerInfoHeader(unsigned flags, ILogWriter& writer, const char* text, const ErrorInfo& error);
// Registers, stack trace, modules and memory dumps as the flags ask; the context may be null.
void LogMachineState(unsigned flags, ILogWriter& writer, unsigned unused, SContext* context);

// Lines of "address: 16 bytes in hex, then as text"; a line that cannot be read ends the dump with
// "<can't read from this address>".
void LogMemoryHexDump(ILogWriter& writer, const unsigned char* address, unsigned size, bool withHeader);

}  // namespace Debug
}  // namespace Ostrel

namespace System_Debug {
// Copies size bytes out of the process's own memory; the number copied (0 when unreadable).
size_t ReadOwnMemory(const void* address, void* out, size_t size);
}  // namespace System_Debug
