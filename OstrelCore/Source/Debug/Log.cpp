#include "Ostrel/Log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Ostrel/File.h"
#include "Ostrel/Process.h"
#include "Ostrel/String.h"
#include "Ostrel/Time.h"

namespace System_Log {

LogGlobals* s_LogGlobals = nullptr;
ClassPref* s_Prefs = nullptr;
Ostrel::Log::AppLogCallback s_AppLog = nullptr;

namespace {

// Never destroyed: a call racing shutdown still finds a lock, and then the shut-down state.
pthread_mutex_t s_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

constexpr int k_arenaStart = 4096;
constexpr uint32_t k_flushInterval = 5001;
constexpr uint32_t k_oneDay = 86400000;

uint32_t s_lastFlush = 0;

int32_t LoadState() {
    return s_LogGlobals ? __atomic_load_n(&s_LogGlobals->state, __ATOMIC_ACQUIRE) : 0;
}

char* CopyText(const char* text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

void Slashes(char* text) {
    for (; *text; ++text) {
        if (*text == '\\') *text = '/';
    }
}

void Append(char* out, int size, const char* text) {
    const size_t used = std::strlen(out);
    if (static_cast<int>(used) >= size - 1) return;
    const size_t room = static_cast<size_t>(size) - 1 - used;
    const size_t n = std::min(room, std::strlen(text));
    std::memcpy(out + used, text, n);
    out[used + n] = '\0';
}

void FillDefaults(int c) {
    ClassPref& p = s_Prefs[c];
    if (c == 0) {
        p.mode = "a";
        p.preamble = DefaultPreamble;
        p.dayHeader = DefaultDayHeader;
        p.disabled = 0;
        p.noTimestamp = 0;
        p.keepOpenTime = 30000;
        p.keepActiveTime = 15000;
        char folder[1024] = {};
        if (Ostrel::Process::GetProcessDirectory(folder, sizeof folder)) Slashes(folder);
        std::free(p.logDir);
        p.logDir = folder[0] ? CopyText(folder) : nullptr;
        return;
    }
    p = s_Prefs[0];
    if (c == 1 || c == 2) p.keepOpenTime = 1;
    if (c == 3) p.disabled = 1;
}

void CloseSlot(FileSlot& slot) {
    if (slot.file) std::fclose(slot.file);
    slot.file = nullptr;
}

bool ValidClass(int c) {
    return c >= 0 && c < 0x10000;
}

}  // namespace

ClassPref& ClassPref::operator=(const ClassPref& other) {
    if (this == &other) return *this;
    mode = other.mode;
    preamble = other.preamble;
    dayHeader = other.dayHeader;
    disabled = other.disabled;
    noTimestamp = other.noTimestamp;
    keepOpenTime = other.keepOpenTime;
    keepActiveTime = other.keepActiveTime;
    char* copy = CopyText(other.logDir);
    std::free(logDir);
    logDir = copy;
    return *this;
}

bool Acquire(int logClass) {
    if (!ValidClass(logClass)) return false;
    pthread_mutex_lock(&s_lock);
    if (!s_LogGlobals) s_LogGlobals = static_cast<LogGlobals*>(std::calloc(1, sizeof(LogGlobals)));
    if (!s_LogGlobals || LoadState() == -1) {
        pthread_mutex_unlock(&s_lock);
        return false;
    }
    if (LoadState() == 0) {
        s_LogGlobals->startTime = Ostrel::Time::GetTimestamp();
        s_LogGlobals->arenaCapacity = k_arenaStart;
        __atomic_store_n(&s_LogGlobals->state, 1, __ATOMIC_RELEASE);
        s_LogGlobals->threadStarted = 1;
        s_lastFlush = Ostrel::Time::Milliseconds();
        Ostrel::Thread::ThreadRecord* record = nullptr;
        if (Ostrel::Thread::Create(LogThread, nullptr, record, "", 0, 65536))
            s_LogGlobals->logThread = record;
        else
            s_LogGlobals->threadStarted = 0;
    }
    Init(logClass);
    return true;
}

bool Release(int) {
    pthread_mutex_unlock(&s_lock);
    return true;
}

void Init(int logClass) {
    if (s_LogGlobals->classCount > logClass) return;
    const int oldCount = s_LogGlobals->classCount;
    const int newCount = std::max(logClass, 5) + 1;
    auto* prefs = static_cast<ClassPref*>(std::calloc(static_cast<size_t>(newCount), sizeof(ClassPref)));
    if (!prefs) return;
    if (s_Prefs) std::memcpy(static_cast<void*>(prefs), s_Prefs, static_cast<size_t>(oldCount) * sizeof(ClassPref));
    std::free(s_Prefs);
    s_Prefs = prefs;
    for (int c = oldCount; c < 5; ++c) FillDefaults(c);
    s_LogGlobals->classCount = newCount;
}

bool IsEnabled(int c) {
    return !s_Prefs[c].disabled && !s_Prefs[0].disabled;
}

bool AddTimestamp(int c) {
    return !s_Prefs[c].noTimestamp && !s_Prefs[0].noTimestamp;
}

const char* GetMode(int c) {
    return s_Prefs[c].mode ? s_Prefs[c].mode : s_Prefs[0].mode ? s_Prefs[0].mode : "a";
}

char* GetPreamble(int c) {
    Ostrel::Log::HeaderFunction f = s_Prefs[c].preamble ? s_Prefs[c].preamble : s_Prefs[0].preamble;
    return f ? f() : nullptr;
}

char* GetDayHeader(int c) {
    Ostrel::Log::HeaderFunction f = s_Prefs[c].dayHeader ? s_Prefs[c].dayHeader : s_Prefs[0].dayHeader;
    return f ? f() : nullptr;
}

uint32_t KeepOpenTime(int c) {
    return s_Prefs[c].keepOpenTime ? s_Prefs[c].keepOpenTime : s_Prefs[0].keepOpenTime;
}

uint32_t KeepActiveTime(int c) {
    return s_Prefs[c].keepActiveTime ? s_Prefs[c].keepActiveTime : s_Prefs[0].keepActiveTime;
}

const char* GetLogDir(int c) {
    return s_Prefs[c].logDir ? s_Prefs[c].logDir : s_Prefs[0].logDir;
}

void WriteTime(FILE* file, int64_t t) {
    // "HH:MM:SS.ffff " by hand: it precedes every line.
    Ostrel::Time::TimeRec r{};
    Ostrel::Time::BreakTime(t, r);
    const int fraction = r.nanosecond / 100000;
    char text[15];
    const int fields[3] = {r.hour, r.minute, r.second};
    for (int i = 0; i < 3; ++i) {
        text[3 * i] = static_cast<char>('0' + fields[i] / 10 % 10);
        text[3 * i + 1] = static_cast<char>('0' + fields[i] % 10);
        text[3 * i + 2] = i < 2 ? ':' : '.';
    }
    text[9] = static_cast<char>('0' + fraction / 1000 % 10);
    text[10] = static_cast<char>('0' + fraction / 100 % 10);
    text[11] = static_cast<char>('0' + fraction / 10 % 10);
    text[12] = static_cast<char>('0' + fraction % 10);
    text[13] = ' ';
    std::fwrite(text, 1, 14, file);
}

void IVPrintf(bool, int logClass, const char* key, const char* format, va_list arguments) {
    if (logClass == 4) {
        if (s_AppLog) {
            char text[1024] = {};
            if (format) std::vsnprintf(text, sizeof text, format, arguments);
            s_AppLog(key, text);
        }
        return;
    }
    FILE* file = nullptr;
    int slot = -1;
    if (!Reopen(logClass, key, file, slot, false)) return;
    if (AddTimestamp(logClass)) WriteTime(file, Ostrel::Time::GetTimestamp());
    if (format) std::vfprintf(file, format, arguments);
    std::fflush(file);
    s_LogGlobals->slots[slot].lastWriteAt = Ostrel::Time::Milliseconds();
}

void IPrintf(bool flag, int logClass, const char* key, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    IVPrintf(flag, logClass, key, format, arguments);
    va_end(arguments);
}

void IWrite(bool, int logClass, const char* key, const void* data, int size) {
    if (logClass == 4) return;
    FILE* file = nullptr;
    int slot = -1;
    if (!Reopen(logClass, key, file, slot, true)) return;
    if (AddTimestamp(logClass)) WriteTime(file, Ostrel::Time::GetTimestamp());
    if (data && size > 0) std::fwrite(data, 1, static_cast<size_t>(size), file);
    std::fflush(file);
    s_LogGlobals->slots[slot].lastWriteAt = Ostrel::Time::Milliseconds();
}

int FindBest(const char* key, uint32_t now) {
    FileSlot* slots = s_LogGlobals->slots;
    int freeSlot = -1, oldestClosed = -1, oldestOpen = -1;
    uint32_t closedAge = 0, openAge = 0;
    for (int i = 0; i < k_slots; ++i) {
        if (slots[i].key && std::strcmp(slots[i].key, key) == 0) return i;
    }
    for (int i = 0; i < k_slots; ++i) {
        const uint32_t age = now - slots[i].lastWriteAt;
        if (!slots[i].key) {
            if (freeSlot < 0) freeSlot = i;
        } else if (!slots[i].file) {
            if (oldestClosed < 0 || age > closedAge) {
                oldestClosed = i;
                closedAge = age;
            }
        } else if (oldestOpen < 0 || age > openAge) {
            oldestOpen = i;
            openAge = age;
        }
    }
    if (freeSlot >= 0) return freeSlot;
    if (oldestClosed >= 0) return oldestClosed;
    CloseSlot(slots[oldestOpen]);
    return oldestOpen;
}

bool Reopen(int logClass, const char* key, FILE*& file, int& slotIndex, bool raw) {
    const uint32_t now = Ostrel::Time::Milliseconds();
    slotIndex = FindBest(key, now);
    FileSlot& slot = s_LogGlobals->slots[slotIndex];
    if (slot.file) {
        if ((slot.raw != 0) == raw) {
            file = slot.file;
            return true;
        }
        CloseSlot(slot);
    }
    char path[1024];
    Ostrel::Log::Expand(logClass, key, path, sizeof path, true);
    slot.key = Intern(key);
    slot.path = Intern(path);
    slot.logClass = logClass;
    slot.openedAt = slot.lastWriteAt = now;
    slot.raw = raw ? 1 : 0;
    const char* mode = raw ? "ab" : GetMode(logClass);
    bool isNew = true;
    if (mode[0] == 'a') {
        if (FILE* existing = std::fopen(path, "r")) {
            isNew = false;
            std::fclose(existing);
        }
    }
    slot.file = std::fopen(path, mode);
    if (!slot.file) {
        file = nullptr;
        return false;
    }
    char* header = nullptr;
    if (!slot.preambleWritten) {
        header = GetPreamble(logClass);
        slot.preambleWritten = 1;
    } else if (isNew) {
        header = GetDayHeader(logClass);
    }
    if (header) {
        std::fputs(header, slot.file);
        std::free(header);
    }
    file = slot.file;
    return true;
}

void FlushLogs(bool force) {
    if (!s_LogGlobals) return;
    const uint32_t now = Ostrel::Time::Milliseconds() - (force ? k_oneDay : 0);
    for (FileSlot& slot : s_LogGlobals->slots) {
        if (!slot.file) continue;
        // Forced, every file closes, whatever its class's times.
        if (force || now - slot.openedAt > KeepOpenTime(slot.logClass) ||
            now - slot.lastWriteAt > KeepActiveTime(slot.logClass)) {
            CloseSlot(slot);
        }
    }
}

const char* IIntern(char* arena, int& used, const char* text) {
    if (!arena) return text;
    const size_t n = std::strlen(text) + 1;
    char* at = arena + used;
    std::memcpy(at, text, n);
    used += static_cast<int>(n);
    return at;
}

const char* Intern(const char* text) {
    if (!text) return nullptr;
    LogGlobals& g = *s_LogGlobals;
    const int n = static_cast<int>(std::strlen(text)) + 1;
    if (!g.arena) {
        if (g.arenaCapacity < k_arenaStart) g.arenaCapacity = k_arenaStart;
        while (g.arenaCapacity < n) g.arenaCapacity *= 2;
        g.arena = static_cast<char*>(std::malloc(static_cast<size_t>(g.arenaCapacity)));
        g.arenaUsed = 0;
        if (!g.arena) return nullptr;
    }
    if (g.arenaUsed + n > g.arenaCapacity) {
        // Keeps only what the slots still hold; the text may itself be one of them.
        int needed = n;
        for (const FileSlot& slot : g.slots) {
            if (slot.key) needed += static_cast<int>(std::strlen(slot.key)) + 1;
            if (slot.path) needed += static_cast<int>(std::strlen(slot.path)) + 1;
        }
        int capacity = g.arenaCapacity;
        while (capacity < needed) capacity *= 2;
        char* arena = static_cast<char*>(std::malloc(static_cast<size_t>(capacity)));
        if (!arena) return nullptr;
        int used = 0;
        for (FileSlot& slot : g.slots) {
            if (slot.key) slot.key = IIntern(arena, used, slot.key);
            if (slot.path) slot.path = IIntern(arena, used, slot.path);
        }
        const char* result = IIntern(arena, used, text);
        std::free(g.arena);
        g.arena = arena;
        g.arenaUsed = used;
        g.arenaCapacity = capacity;
        return result;
    }
    return IIntern(g.arena, g.arenaUsed, text);
}

char* DefaultPreamble() {
    Ostrel::Time::TimeRec r{};
    Ostrel::Time::BreakTime(s_LogGlobals ? s_LogGlobals->startTime : Ostrel::Time::GetTimestamp(), r);
    char name[256] = {};
    Ostrel::Process::GetComputerName(name, sizeof name);
    char* text = static_cast<char*>(std::malloc(4096));
    if (!text) return nullptr;
    Ostrel::String::Format(text, 4096,
                           "\n#-----------------------------------------------------------\n"
                           "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n"
                           "#-----------------------------------------------------------\n",
                           r.year, r.month, r.day, r.hour, r.minute, r.second, r.nanosecond / 100000, name);
    return text;
}

char* DefaultDayHeader() {
    Ostrel::Time::TimeRec r{};
    Ostrel::Time::BreakTime(Ostrel::Time::GetTimestamp(), r);
    char name[256] = {};
    Ostrel::Process::GetComputerName(name, sizeof name);
    char* text = static_cast<char*>(std::malloc(4096));
    if (!text) return nullptr;
    Ostrel::String::Format(text, 4096,
                           "\n#-----------------------------------------------------------\n"
                           "# %04d-%02d-%02d\n# system: %s\n"
                           "#-----------------------------------------------------------\n",
                           r.year, r.month, r.day, name);
    return text;
}

uint32_t LogThread(void*) {
    while (LoadState() == 1) {
        usleep(100 * 1000);
        if (LoadState() != 1) break;
        if (Ostrel::Time::Milliseconds() - s_lastFlush >= k_flushInterval) {
            if (Acquire(0)) {
                FlushLogs(false);
                s_lastFlush = Ostrel::Time::Milliseconds();
                Release(0);
            }
        }
    }
    __atomic_store_n(&s_LogGlobals->threadExited, 1, __ATOMIC_RELEASE);
    return 0;
}

void ShutdownProc() {
    pthread_mutex_lock(&s_lock);
    if (LoadState() != 1) {
        pthread_mutex_unlock(&s_lock);
        return;
    }
    __atomic_store_n(&s_LogGlobals->state, -1, __ATOMIC_RELEASE);
    Ostrel::Thread::ThreadRecord* thread = s_LogGlobals->logThread;
    s_LogGlobals->logThread = nullptr;
    pthread_mutex_unlock(&s_lock);
    if (thread) {
        Ostrel::Thread::WaitForever(thread);
        Ostrel::Thread::Close(thread);
    }
    pthread_mutex_lock(&s_lock);
    FlushLogs(true);
    for (int c = 0; c < s_LogGlobals->classCount; ++c) std::free(s_Prefs[c].logDir);
    std::free(s_Prefs);
    s_Prefs = nullptr;
    std::free(s_LogGlobals->arena);
    s_LogGlobals->arena = nullptr;
    for (FileSlot& slot : s_LogGlobals->slots) slot = FileSlot{};
    s_LogGlobals->classCount = 0;
    // The record itself stays, holding the shut-down state that refuses later calls.
    pthread_mutex_unlock(&s_lock);
}

void CheckClose(int) {}

UsingLog::UsingLog() : ScopedUse("Ostrel::Log") {
    Ostrel::Using::Register("Ostrel::Log", ShutdownProc);
    Ostrel::Using::DependsOn("Ostrel::Log", "Ostrel::Time");
}

}  // namespace System_Log

namespace Ostrel {
namespace Log {

using namespace System_Log;

void Write(int logClass, const char* key, const void* data, int size) {
    if (!key || !Acquire(logClass)) return;
    if (IsEnabled(logClass)) IWrite(false, logClass, key, data, size);
    Release(logClass);
}

void VPrintf(int logClass, const char* key, const char* format, va_list arguments) {
    if (!key || !Acquire(logClass)) return;
    if (IsEnabled(logClass)) IVPrintf(false, logClass, key, format, arguments);
    Release(logClass);
}

void Printf(int logClass, const char* key, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    VPrintf(logClass, key, format, arguments);
    va_end(arguments);
}

void SetPref(int logClass, int type, PrefValue value) {
    if (!Acquire(logClass)) return;
    ClassPref& p = s_Prefs[logClass];
    switch (type) {
        case Mode:
            p.mode = reinterpret_cast<const char*>(static_cast<uintptr_t>(value.value));
            break;
        case Preamble:
            p.preamble = reinterpret_cast<HeaderFunction>(static_cast<uintptr_t>(value.value));
            break;
        case DayHeader:
            p.dayHeader = reinterpret_cast<HeaderFunction>(static_cast<uintptr_t>(value.value));
            break;
        case Disabled:
            p.disabled = value.value & 1;
            break;
        case NoTimestamp:
            p.noTimestamp = value.value & 1;
            break;
        case KeepOpenTime:
            p.keepOpenTime = static_cast<uint32_t>(value.value);
            break;
        case KeepActiveTime:
            p.keepActiveTime = static_cast<uint32_t>(value.value);
            break;
        case LogDir: {
            char* copy = CopyText(reinterpret_cast<const char*>(static_cast<uintptr_t>(value.value)));
            if (copy) Slashes(copy);
            std::free(p.logDir);
            p.logDir = copy;
            break;
        }
        default:
            break;
    }
    Release(logClass);
}

int NewClass() {
    pthread_mutex_lock(&s_lock);
    const int count = s_LogGlobals ? s_LogGlobals->classCount : 0;
    const int logClass = count >= 6 ? count : 5;
    if (Acquire(logClass)) Release(logClass);
    pthread_mutex_unlock(&s_lock);
    return logClass;
}

void Flush(int logClass) {
    if (!Acquire(logClass)) return;
    FlushLogs(true);
    Release(logClass);
}

void Service() {
    if (!Acquire(0)) return;
    FlushLogs(false);
    Release(0);
}

void SetAppLogCallback(AppLogCallback callback) {
    s_AppLog = callback;
}

bool Expand(int logClass, const char* key, char* out, int size, bool createFolders) {
    if (!out || size <= 0) return true;
    out[0] = '\0';
    if (!key || !Acquire(logClass)) return true;
    char k[1025];
    size_t n = 0;
    for (; key[n] && n < 1024; ++n) k[n] = key[n] == '\\' ? '/' : key[n];
    k[n] = '\0';
    char* slash = std::strrchr(k, '/');
    const char* name = slash ? slash + 1 : k;
    if (slash) *slash = '\0';

    char base[512] = {};
    const char* own = s_Prefs[logClass].logDir;
    const char* zero = s_Prefs[0].logDir;
    const bool absoluteKey = key[0] == '/' || (slash && Ostrel::File::IsAbsolutePath(k));
    if (!absoluteKey && (own || zero)) {
        if (logClass == 0) {
            Append(base, sizeof base, zero ? zero : "");
        } else if (zero && own && Ostrel::File::IsAbsolutePath(zero) && !Ostrel::File::IsAbsolutePath(own)) {
            Append(base, sizeof base, zero);
            Append(base, sizeof base, own);
        } else {
            Append(base, sizeof base, own ? own : zero);
        }
    }
    Append(out, size, base);
    if (slash) {
        Append(out, size, k);
        Append(out, size, "/");
    }
    if (createFolders && out[0]) Ostrel::File::CreateDirectory(out, true, false);

    Ostrel::Time::TimeRec r{};
    Ostrel::Time::BreakTime(s_LogGlobals->startTime, r);
    for (const char* c = name; *c; ++c) {
        if (size - static_cast<int>(std::strlen(out)) < 20) break;
        char piece[32] = {};
        if (*c != '%') {
            piece[0] = *c;
        } else {
            ++c;
            if (*c == '%') {
                piece[0] = '%';
            } else if (*c == 'Y') {
                std::snprintf(piece, sizeof piece, "%02d%02d%02d", r.year % 100, r.month, r.day);
            } else if (*c == 'T') {
                std::snprintf(piece, sizeof piece, "%02d%02d%02d-%02d%02d%02d", r.year % 100, r.month, r.day,
                              r.hour, r.minute, r.second);
            } else if (*c == '\0') {
                break;
            }
        }
        Append(out, size, piece);
    }
    Slashes(out);
    Release(logClass);
    return true;
}

}  // namespace Log
}  // namespace Ostrel
