// The older core's own log files: lines and raw data written to files named by key templates,
// grouped into classes whose preferences choose folders, open modes, time stamps and how long files
// stay open. At most 16 files are open at once; a background thread closes idle ones.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "Ostrel/Lock.h"
#include "Ostrel/Module.h"
#include "Ostrel/Thread.h"

namespace Ostrel {
namespace Log {

using HeaderFunction = char* (*)();  // a new heap text, freed by the log system
using AppLogCallback = void (*)(const char* key, const char* text);

enum PrefType : int {
    Mode = 0,
    Preamble = 1,
    DayHeader = 2,
    Disabled = 3,
    NoTimestamp = 4,
    KeepOpenTime = 5,
    KeepActiveTime = 6,
    LogDir = 7,
};

// A text, a header function, a flag (bit 0) or a number, as the preference needs.
struct PrefValue {
    PrefValue(uint64_t v) : value(v) {}  // NOLINT: numbers and flags pass as they are
    PrefValue(int v) : value(static_cast<uint64_t>(static_cast<int64_t>(v))) {}  // NOLINT
    PrefValue(unsigned v) : value(v) {}  // NOLINT
    PrefValue(const char* text) : value(reinterpret_cast<uintptr_t>(text)) {}  // NOLINT
    PrefValue(HeaderFunction f) : value(reinterpret_cast<uintptr_t>(f)) {}  // NOLINT
    uint64_t value;
};

void Write(int logClass, const char* key, const void* data, int size);
void Printf(int logClass, const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
void VPrintf(int logClass, const char* key, const char* format, va_list arguments);
void SetPref(int logClass, int type, PrefValue value);
int NewClass();
// Closes every open file.
void Flush(int logClass);
// Closes the files that have been open or idle too long.
void Service();
void SetAppLogCallback(AppLogCallback callback);
bool Expand(int logClass, const char* key, char* out, int size, bool createFolders);

}  // namespace Log
}  // namespace Ostrel

namespace System_Log {

constexpr int k_slots = 16;

struct ClassPref {
    const char* mode;
    Ostrel::Log::HeaderFunction preamble;
    Ostrel::Log::HeaderFunction dayHeader;
    uint8_t disabled;
    uint8_t noTimestamp;
    uint32_t keepOpenTime;
    uint32_t keepActiveTime;
    char* logDir;  // owned

    ClassPref& operator=(const ClassPref& other);
};

struct FileSlot {
    const char* key;   // in the arena
    const char* path;  // in the arena
    FILE* file;
    int32_t logClass;
    uint32_t openedAt;
    uint32_t lastWriteAt;
    uint8_t preambleWritten;
    uint8_t raw;
};

struct LogGlobals {
    int32_t state;  // 0 not started, 1 running, -1 shut down
    int64_t startTime;
    FileSlot slots[k_slots];
    char* arena;
    int32_t arenaUsed;
    int32_t arenaCapacity;
    int32_t classCount;
    Ostrel::Thread::ThreadRecord* logThread;
    uint8_t threadStarted;
    uint8_t threadExited;
};

extern LogGlobals* s_LogGlobals;
extern ClassPref* s_Prefs;
extern Ostrel::Log::AppLogCallback s_AppLog;

// A true answer leaves the log system's lock held; Release gives it back.
bool Acquire(int logClass);
bool Release(int logClass);
bool IsEnabled(int logClass);
bool AddTimestamp(int logClass);
const char* GetMode(int logClass);
char* GetPreamble(int logClass);
char* GetDayHeader(int logClass);
uint32_t KeepOpenTime(int logClass);
uint32_t KeepActiveTime(int logClass);
const char* GetLogDir(int logClass);

void IWrite(bool, int logClass, const char* key, const void* data, int size);
void IVPrintf(bool, int logClass, const char* key, const char* format, va_list arguments);
void IPrintf(bool, int logClass, const char* key, const char* format, ...);
bool Reopen(int logClass, const char* key, FILE*& file, int& slot, bool raw);
int FindBest(const char* key, uint32_t now);
void FlushLogs(bool force);
const char* Intern(const char* text);
const char* IIntern(char* arena, int& used, const char* text);
void WriteTime(FILE* file, int64_t t);
void Init(int logClass);
char* DefaultPreamble();
char* DefaultDayHeader();
uint32_t LogThread(void*);
void ShutdownProc();
void CheckClose(int logClass);

class UsingLog : public Ostrel::Using::ScopedUse {
public:
    UsingLog();
};
extern UsingLog s_usingLog;

}  // namespace System_Log
