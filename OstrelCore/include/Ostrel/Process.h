// The running program and its machine (its bundle and standard folders, other processes, temporary
// folders and files, its own arguments), and launching other programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Ostrel/Memory.h"

namespace Ostrel::Thread {
struct ThreadRecord;
}

namespace Ostrel::Process {

// Paths. On failure the buffer is left as it was.
// The main bundle: the X.app folder around the executable, else the executable's own folder.
bool GetProcessPath(char* buffer, int32_t size);
// The bundle path cut after its last separator (kept).
bool GetProcessDirectory(char* buffer, int32_t size);
// These need a buffer of at least 1024 bytes.
bool GetTempPath(char* buffer, int32_t size);
bool GetSharedDataPath(char* buffer, int32_t size);
bool GetUserSpecificLibraryPath(char* buffer);

// A new folder "<temp>/Ostrel/<prefix>_XXXXXXXX" (prefix "Temp" for null), made by this call.
bool CreateTempDirectory(const char* prefix, char* buffer, int32_t size);
// A new empty file "<folder>/<prefix>XXXXXXXX"; the buffer holds at least 1023 bytes.
bool MakeTempFile(const char* folder, const char* prefix, char* buffer);

uint32_t GetCurrentProcessID();
bool IsProcessRunning(uint64_t pid);
// The kernel's short command name; a null buffer or size 0 copies nothing.
bool GetProcessNameFromPid(uint64_t pid, char* buffer, uint64_t size);
// Ostrel::Time of the process's start, whole seconds; 0 when it cannot be read.
int64_t GetProcessStartTime(uint64_t pid);
// Whether a program in an application bundle matching path runs (byName: the bundle's name begins
// with path). pid is not written.
bool IsProcessRunning(const char* path, uint64_t* pid, bool byName);
using MatchingProcessCallback = void (*)(const char* bundlePath, uint64_t pid, void* userData);
bool ListMatchingProcesses(const char* name, MatchingProcessCallback callback, void* userData, bool unused);
char* GetComputerName(char* buffer, int32_t size);
bool Sleep(uint32_t milliseconds);

// The program's own command-line arguments, without the program path.
struct Arguments {
    std::vector<const char*> argv;
    std::vector<char> text;

    Arguments();
    static void AddArguments(int32_t argc, char** argv);

    static int64_t envArgc;
    static char** envArgv;
};

// Launching.

enum LaunchResult : int32_t {
    RESULT_NONE = 0,
    PATH_DOES_NOT_EXIST = 1,
    BAD_ARGUMENT = 2,
    FAILED = 3,
    AUTHORIZATION_DENIED = 5,
    MONITOR_TIMED_OUT = 6,
    MONITOR_STOPPED = 7,
};

enum LaunchStatus : int32_t {
    STATUS_ENDED = 0,
    STATUS_RUNNING = 1,
    STATUS_PENDING = 2,
};

enum LaunchMode : int32_t {
    MODE_DEFAULT = 0,  // elevated when running as root
    MODE_NORMAL = 1,
    MODE_ELEVATED = 2,
};

inline constexpr uint32_t LAUNCH_OPTION_TASK = 1;

using ExitCallback = void (*)(void* userData);

struct LaunchParms {
    std::vector<char*, Memory::AllocSTL<char*>> arguments;  // each from Memory::Allocate
    const char* workingDirectory = nullptr;                 // task launches only
    int32_t mode = MODE_DEFAULT;
    uint8_t waitForExit = 0;
    uint8_t reuseRunningInstance = 0;
    uint32_t timeout = 0;  // nanoseconds; 0: none
    ExitCallback onExit = nullptr;
    void* userData = nullptr;
    uint32_t options = 0;

    LaunchParms() = default;
    LaunchParms(const LaunchParms&) = delete;
    LaunchParms& operator=(const LaunchParms&) = delete;
    ~LaunchParms();
    // Appends a copy of the text.
    void AddArgument(const char* argument);
};

struct LaunchHandle {
    int32_t status = -1;
    int32_t result = -1;
    int32_t pid = -1;
    int32_t exitStatus = -1;  // as waitpid reports it (task launches)
    uint32_t osError = 0;
    uint8_t monitor = 1;
    uint8_t stopMonitoring = 0;
    Thread::ThreadRecord* monitorThread = nullptr;

    LaunchHandle() = default;
    LaunchHandle(const LaunchHandle&) = delete;
    LaunchHandle& operator=(const LaunchHandle&) = delete;
    // Stops monitoring and waits for the monitor thread.
    ~LaunchHandle();
};

bool LaunchChildProcess(const char* path, const LaunchParms* parms, LaunchHandle* handle);
bool LaunchChildProcess(const char* path, ExitCallback onExit, void* userData, bool reuseRunningInstance,
                        int32_t* pid);
// The text is cut at runs of newlines; each non-empty piece is one argument.
bool LaunchChildProcessWithArguments(const char* path, const char* arguments, ExitCallback onExit,
                                     void* userData, bool reuseRunningInstance, int32_t* pid,
                                     bool waitForExit);
bool LaunchChildProcessWithArguments(const char* path, int32_t count, const char* const* arguments,
                                     ExitCallback onExit, void* userData, bool reuseRunningInstance,
                                     int32_t* pid, bool waitForExit);

}  // namespace Ostrel::Process

namespace System_Process {

// The bundle folder of an executable path (see GetProcessPath).
std::string BundlePathOf(const std::string& executable);
// The executable of a bundle: Contents/MacOS/<CFBundleExecutable of Contents/Info.plist>, else the
// bundle's name without ".app"; empty when there is none.
std::string BundleExecutable(const std::string& bundle);
// Whether a process belongs to this user's session (same real user, same XDG_RUNTIME_DIR or,
// without one, the same login session); the running-application look-ups count only these.
bool InThisSession(uint64_t pid);
// A running program of the bundle (compared by canonical path); -1 when none runs.
pid_t FindBundleInstance(const std::string& bundle);
// Pieces of the text between runs of newlines, empty ones dropped.
void SplitArguments(const char* text, std::vector<std::string>& out);
// Two steps of the process's own generator.
uint32_t Random32();
// Arguments from a NUL-separated command line (program first), as the constructor keeps them.
void CollectArguments(const char* cmdline, size_t length, Ostrel::Process::Arguments& out);

}  // namespace System_Process

namespace System_ArgumentPassing {
// The fully resolved absolute path; empty when it cannot be resolved.
std::string MakeCanonicalPath(const char* path);
}  // namespace System_ArgumentPassing
