#include "Ostrel/MachineState.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace System_Debug {

size_t ReadOwnMemory(const void* address, void* out, size_t size) {
    // The kernel checks the source range: an unmapped or unreadable page fails instead of faulting.
    iovec local{out, size};
    iovec remote{const_cast<void*>(address), size};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace System_Debug

namespace Ostrel {
namespace Debug {

void FileLogWriter::WriteLine(const char* format, ...) {
    char line[512];
    int n = 0;
    if (format) {
        va_list arguments;
        va_start(arguments, format);
        n = std::vsnprintf(line, 509, format, arguments);
        va_end(arguments);
    } else {
        line[0] = '\0';
    }
    if (n < 0) n = 0;
    if (n > 508) n = 508;
    line[n] = '\n';
    const ssize_t ignored = write(m_fd, line, static_cast<size_t>(n) + 1);
    (void)ignored;
}

void LogMemoryHexDump(ILogWriter& writer, const unsigned char* address, unsigned size, bool withHeader) {
    unsigned lines = (size + 15) / 16;
    uintptr_t start = reinterpret_cast<uintptr_t>(address);
    if (withHeader) {
        const unsigned o = static_cast<unsigned>(start % 16);
        char header[79];
        std::memset(header, ' ', 78);
        header[78] = '\0';
        header[0] = '*';
        header[2] = '=';
        std::memcpy(header + 4, "addr", 4);
        const unsigned column = 10 + 3 * o + o / 4;
        header[column] = '*';
        header[column + 1] = '*';
        header[62 + o] = '*';
        writer.WriteLine("%s", header);
        start -= o;
        if (o != 0) ++lines;
    }
    for (unsigned i = 0; i < lines; ++i) {
        const uintptr_t at = start + 16u * i;
        char text[160];
        int used = std::snprintf(text, sizeof text, "%llx: ", static_cast<unsigned long long>(at));
        unsigned char bytes[16];
        if (System_Debug::ReadOwnMemory(reinterpret_cast<const void*>(at), bytes, sizeof bytes) < sizeof bytes) {
            std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "<can't read from this address>");
            writer.WriteLine("%s", text);
            return;
        }
        for (int g = 0; g < 4; ++g) {
            used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "%02X %02X %02X %02X  ",
                                  bytes[4 * g], bytes[4 * g + 1], bytes[4 * g + 2], bytes[4 * g + 3]);
        }
        for (unsigned char b : bytes) text[used++] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        text[used] = '\0';
        writer.WriteLine("%s", text);
    }
}

}  // namespace Debug
}  // namespace Ostrel
