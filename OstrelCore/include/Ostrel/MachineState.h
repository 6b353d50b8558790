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

// Lines of "address: 16 bytes in hex, then as text"; a line that cannot be read ends the dump with
// "<can't read from this address>".
void LogMemoryHexDump(ILogWriter& writer, const unsigned char* address, unsigned size, bool withHeader);

}  // namespace Debug
}  // namespace Ostrel

namespace System_Debug {
// Copies size bytes out of the process's own memory; the number copied (0 when unreadable).
size_t ReadOwnMemory(const void* address, void* out, size_t size);
}  // namespace System_Debug
