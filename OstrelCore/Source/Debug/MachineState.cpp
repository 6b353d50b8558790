#include "Ostrel/MachineState.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>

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

#include <ctime>

#include "Ostrel/ErrorDisplay.h"

namespace Ostrel {
namespace Debug {

int32_t CString::Length() const {
    return data && capacity > 0 ? static_cast<int32_t>(std::strlen(data)) : 0;
}

CString& CString::Append(const char* text) {
    if (!data || capacity <= 0 || !text) return *this;
    const int32_t used = Length();
    const int32_t room = capacity - 1 - used;
    if (room <= 0) return *this;
    const int32_t n = std::min<int32_t>(room, static_cast<int32_t>(std::strlen(text)));
    std::memcpy(data + used, text, static_cast<size_t>(n));
    data[used + n] = '\0';
    return *this;
}

CString& CString::Appendf(const char* format, ...) {
    if (!data || capacity <= 0 || !format) return *this;
    const int32_t used = Length();
    if (used >= capacity - 1) return *this;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(data + used, static_cast<size_t>(capacity - used), format, arguments);
    va_end(arguments);
    return *this;
}

CFormatBase16::CFormatBase16(uint64_t value) {
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
}

CString& operator<<(CString& out, const char* text) {
    return out.Append(text);
}

CString& operator<<(CString& out, const CFormatBase16& value) {
    return out.Append(value.text);
}

CString& operator<<(CString& out, LPad pad) {
    for (int i = 0; i < pad.count; ++i) out.Append(" ");
    return out.Append(pad.text);
}

CString& operator<<(CString& out, const SContextRegister& reg) {
    char name[8];
    std::memcpy(name, reg.name, sizeof name);
    name[7] = '\0';
    const int pad = 9 - static_cast<int>(std::strlen(name));
    out << LPad{name, pad > 0 ? pad : 0} << " = ";
    if (reg.flags & 0x08) return out.Appendf("%2.2x", static_cast<unsigned>(reg.value & 0xFF));
    if (reg.flags & 0x10) return out.Appendf("%4.4x", static_cast<unsigned>(reg.value & 0xFFFF));
    if (reg.flags & 0x20) return out.Appendf("%8.8x", static_cast<unsigned>(reg.value & 0xFFFFFFFFu));
    if (reg.flags & 0x40) return out.Appendf("%16.16llx", static_cast<unsigned long long>(reg.value));
    return out;
}

CString& operator<<(CString& out, const GUID& id) {
    out.Appendf("{%08x-%04x-%04x-", id.data1, id.data2, id.data3);
    for (uint8_t b : id.data4) out.Appendf("%02x", b);
    return out.Append("}");
}

namespace {

int32_t s_headerReentry = 0;
int32_t s_stateReentry = 0;

class Once {
public:
    explicit Once(int32_t& counter)
        : m_counter(counter), m_first(__atomic_add_fetch(&counter, 1, __ATOMIC_ACQ_REL) == 1) {}
    ~Once() { __atomic_sub_fetch(&m_counter, 1, __ATOMIC_ACQ_REL); }
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;
    bool First() const { return m_first; }

private:
    int32_t& m_counter;
    bool m_first;
};

void Section(ILogWriter& writer, const char* title) {
    const std::string rule(40, '-');
    writer.WriteLine("%s", "");
    writer.WriteLine("%s", rule.c_str());
    writer.WriteLine("    %s", title);
    writer.WriteLine("%s", rule.c_str());
    writer.WriteLine("%s", "");
}

}  // namespace

void LogComputerInfoHeader(unsigned flags, ILogWriter& writer, const char* text, const ErrorInfo& error) {
    Once once(s_headerReentry);
    if (!once.First()) return;
    const bool hasText = text && text[0];
    if (flags == 0 || (flags & 0x01)) {
        flags |= 0x3C;
        if (hasText) flags = 0x3E;
    }
    writer.WriteLine("%s", std::string(78, '=').c_str());
    if ((flags & 0x02) && hasText) {
        writer.WriteLine("%s", text);
        writer.WriteLine("%s", "");
    }
    // Without message buffers the program is unknown.
    if (flags & 0x04) writer.WriteLine("%-10s%s", "App:", error.messages ? error.messages->programName : "<unknown>");
    if (flags & 0x08) {
        char now[64];
        Kernel::GetTimeString(now, sizeof now);
        writer.WriteLine("%-10s%s", "Time:", now);
    }
    if (flags & 0x20) {
        char user[256];
        writer.WriteLine("%-10s%s", "User:", Kernel::GetUsername(user, sizeof user) ? user : "<unknown>");
    }
    if (flags & 0x10) {
        char computer[32];
        writer.WriteLine("%-10s%s",
                         "Computer:", Kernel::GetComputername(computer, sizeof computer) ? computer : "<unknown>");
    }
    writer.WriteLine("%s", std::string(78, '-').c_str());
}

void LogMachineState(unsigned flags, ILogWriter& writer, unsigned, SContext* context) {
    Once once(s_stateReentry);
    if (!once.First()) return;
    Symbolizer::AddWeakRef();
    struct Give {
        ~Give() { Symbolizer::Release(); }
    } give;
    if (flags == 0 || (flags & 0x01)) {
        flags |= context ? 0x7B0000 : 0x6A0000;
        if (!context) flags &= ~(0x10000u | 0x100000u);
    }
    writer.WriteLine("%s", std::string(78, '-').c_str());
    if ((flags & 0x10000) && context) {
        Section(writer, "x86 Registers");
        // Four whole registers of 20 characters a line.
        char line[96];
        CString out(line, sizeof line);
        const uint32_t count = std::min<uint32_t>(context->registerCount, 128);
        for (uint32_t i = 0; i < count; ++i) {
            out << context->registers[i];
            if (i % 4 == 3) {
                writer.WriteLine("%s", line);
                out.Clear();
            }
        }
        if (out.Length() > 0) writer.WriteLine("%s", line);
        writer.WriteLine("%s", "");
    }
    if (flags & 0x80000) Section(writer, "Stack Trace (Manual)");
    if (flags & 0x400000) Section(writer, "Loaded Modules");
    if (flags & 0x300000) {
        Section(writer, "Memory Dump");
        const uint64_t ip = context ? context->ip : 0;
        const uint64_t sp = context ? context->sp : 0;
        if (flags & 0x100000) {
            writer.WriteLine("Code: %d bytes starting at (EIP = %08X)", 16, static_cast<unsigned>(ip));
            writer.WriteLine("%s", "");
            LogMemoryHexDump(writer, reinterpret_cast<const unsigned char*>(ip), 16, false);
            writer.WriteLine("%s", "");
            writer.WriteLine("%s", "");
        }
        if (flags & 0x200000) {
            writer.WriteLine("Stack: %d bytes starting at (ESP = %08X)", 1024, static_cast<unsigned>(sp));
            writer.WriteLine("%s", "");
            LogMemoryHexDump(writer, reinterpret_cast<const unsigned char*>(sp), 1024, false);
            writer.WriteLine("%s", "");
            writer.WriteLine("%s", "");
        }
    }
    writer.WriteLine("%s", std::string(78, '-').c_str());
}

}  // namespace Debug
}  // namespace Ostrel

namespace Ostrel {
namespace Debug {

namespace {
void PadTo(CString& out, int32_t width) {
    while (out.Length() < width && out.Length() < out.capacity - 1) out.Append(" ");
}
}  // namespace

void FormatFunctionInfo(const SFunctionInfo& info, CString& out, bool) {
    out.Clear();
    char arguments[81] = {};
    if (info.hasArguments == 1) {
        CString a(arguments, sizeof arguments);
        a << " (";
        for (int i = 0; i < 4; ++i) {
            if (i) a << ",";
            a << CFormatBase16(info.arguments[i]);
        }
        a << ")";
    }
    out << CFormatBase16(info.address) << " " << info.module;
    if (info.symbol[0] || info.symbolOffset) {
        PadTo(out, 32);
        out << " " << info.symbol;
        out.Appendf("+%u", info.symbolOffset);
    }
    out << arguments;
    if (info.file[0] || info.line) {
        PadTo(out, 32);
        out << " (" << info.file;
        out.Appendf(",%u)", info.line);
    }
}

void FormatModuleDebugInfo(const ModuleInfo& m, CString& out) {
    out.Clear();
    out << "DBG-MODULE<" << CFormatBase16(m.base);
    out.Appendf(" %08x \"%s\" \"%s\" %u ", m.size, m.name, m.path, m.value1);
    out << m.id;
    out.Appendf(" %u %u", m.value2, m.value3);
    if (m.value4 != 0) out.Appendf(" %8x", m.value4);
    out << ">";
}

void FormatFunctionInfoJSON(const SFunctionInfo&, CString&) {}
void FormatModuleDebugInfoJSON(const ModuleInfo&, CString&) {}

void StackTrace(SThreadStackTrace& trace, const SContext*, unsigned, TraceFlags) {
    trace.count = 0;
}

unsigned StackTraceThreads(SThreadStackTrace*, unsigned, unsigned, TraceFlags) {
    return 0;
}

void StackCrawl(unsigned, unsigned long*, unsigned* count, unsigned) {
    if (count) *count = 0;
}

char* StackCrawlWithSymbols(unsigned, unsigned, unsigned) {
    char* text = static_cast<char*>(std::malloc(9));
    if (text) std::memcpy(text, "no stack", 9);
    return text;
}

void GetSymbol(uint64_t, char* name, unsigned nameSize, unsigned* offset, char* module, unsigned moduleSize,
               unsigned* line) {
    if (name && nameSize) name[0] = '\0';
    if (module && moduleSize) module[0] = '\0';
    if (offset) *offset = 0;
    if (line) *line = 0;
}

void GetFunctionSymbolInfo(SFunctionSymbolInfo&, uint64_t, TraceFlags) {}

bool StackAddresses(uint64_t*, unsigned* count, unsigned) {
    if (count) *count = 0;
    return false;
}

unsigned ThreadsStackAddresses(uint64_t*, unsigned, unsigned) {
    return 0;
}

void StackProbe(size_t) {}
void StackShrink() {}
void StackTraceInitialize() {}
void StackTraceTerminate() {}

void EnumerateModules(ModuleCallback, void*) {}

void OsGetThreadDebugName(uint32_t, char* buffer, size_t size) {
    if (buffer && size) buffer[0] = '\0';
}

void PrintStackTrace(ILogWriter& writer, const SThreadStackTrace& trace, TraceFlags) {
    const uint32_t count = std::min<uint32_t>(trace.count, 128);
    for (uint32_t i = 0; i < count; ++i) {
        SFunctionInfo info{};
        static_cast<SFunctionFrameInfo&>(info) = trace.frames[i];
        char line[512];
        CString out(line, sizeof line);
        FormatFunctionInfo(info, out, false);
        writer.WriteLine("%s", line);
    }
}

bool PrintModulesCallback(const ModuleInfo& module, void* writer) {
    if (writer) {
        char line[1024];
        CString out(line, sizeof line);
        FormatModuleDebugInfo(module, out);
        static_cast<ILogWriter*>(writer)->WriteLine("%s", line);
    }
    return true;
}

bool CollectModulesCallback(const ModuleInfo& module, void* collection) {
    auto* c = static_cast<ModuleCollection*>(collection);
    if (!c) return false;
    if (c->count < 256) c->modules[c->count++] = module;
    return true;
}

int sModuleCompareProc(const void* a, const void* b) {
    const uint64_t x = static_cast<const ModuleInfo*>(a)->base;
    const uint64_t y = static_cast<const ModuleInfo*>(b)->base;
    return x < y ? -1 : x > y ? 1 : 0;
}

void PrintModules(ILogWriter& writer) {
    auto* collection = static_cast<ModuleCollection*>(std::calloc(1, sizeof(ModuleCollection)));
    if (!collection) return;
    EnumerateModules(CollectModulesCallback, collection);
    std::qsort(collection->modules, collection->count, sizeof(ModuleInfo), sModuleCompareProc);
    for (uint32_t i = 0; i < collection->count; ++i) PrintModulesCallback(collection->modules[i], &writer);
    std::free(collection);
}

namespace {
int32_t s_SymbolizerSpinLock = 0;
int32_t s_SymbolizerRefCount = 0;
uint8_t s_SymbolizerIsInitialized = 0;

void SpinLock() {
    int32_t expected = 0;
    while (!__atomic_compare_exchange_n(&s_SymbolizerSpinLock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        expected = 0;
}
void SpinUnlock() {
    __atomic_store_n(&s_SymbolizerSpinLock, 0, __ATOMIC_RELEASE);
}
}  // namespace

int32_t Symbolizer::AddRef() {
    SpinLock();
    const int32_t n = __atomic_add_fetch(&s_SymbolizerRefCount, 1, __ATOMIC_ACQ_REL);
    if (!s_SymbolizerIsInitialized) s_SymbolizerIsInitialized = 1;
    SpinUnlock();
    return n;
}

int32_t Symbolizer::Release() {
    SpinLock();
    const int32_t n = __atomic_sub_fetch(&s_SymbolizerRefCount, 1, __ATOMIC_ACQ_REL);
    if (n == 0) s_SymbolizerIsInitialized = 0;
    SpinUnlock();
    return n;
}

int32_t Symbolizer::AddWeakRef() {
    return __atomic_add_fetch(&s_SymbolizerRefCount, 1, __ATOMIC_ACQ_REL);
}

int32_t Symbolizer::RefCount() {
    return __atomic_load_n(&s_SymbolizerRefCount, __ATOMIC_ACQUIRE);
}

bool Symbolizer::IsInitialized() {
    return s_SymbolizerIsInitialized != 0;
}

}  // namespace Debug
}  // namespace Ostrel
