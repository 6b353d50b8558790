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
