#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/File.h"
#include "Ostrel/Memory.h"
#include "Ostrel/PathString.h"
#include "Ostrel/Process.h"
#include "Ostrel/String.h"
#include "Ostrel/Thread.h"
#include "Ostrel/Time.h"
#include "platform/elevation.h"

extern char** environ;

namespace System_Process {

namespace {

using Ostrel::Process::LaunchHandle;
using Ostrel::Process::LaunchParms;

constexpr int k_pollMilliseconds = 100;
constexpr size_t k_maxElevatedArguments = 49;  // the argument vector has 50 slots, one for the end

enum class Watch {
    None,      // nothing to watch: the child counts as ended at once
    Process,   // the child's exit (the default launch path)
    Instance,  // a running instance that was reused: not our child
    Task,      // the child's exit and its termination status
    Elevated,  // the elevated child's output, then its exit
};

// What a monitor thread watches; freed by that thread.
struct MonitorRecord {
    Watch watch = Watch::None;
    pid_t pid = -1;
    int output = -1;  // elevated child's standard output, owned by the launch call
    void* userData = nullptr;
    uint8_t waitForExit = 0;
    uint32_t timeout = 0;
    Ostrel::Process::ExitCallback onExit = nullptr;
    LaunchHandle* handle = nullptr;
};

// Collects a child nobody watches any more, so that it does not stay a zombie.
void ReapInBackground(pid_t pid) {
    if (pid <= 0) return;
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void Pause() {
    timespec ts = {0, k_pollMilliseconds * 1000000L};
    nanosleep(&ts, nullptr);
}

// Waits up to one poll interval for the process to end; true while it still runs. A child is not
// reaped here.
bool ChildAlive(pid_t pid, int pidfd, bool ours = true) {
    if (pidfd >= 0) {
        pollfd p = {pidfd, POLLIN, 0};
        const int n = poll(&p, 1, k_pollMilliseconds);
        if (n != 0) return n < 0 && errno == EINTR;
    }
    if (!ours) {
        const bool exists = kill(pid, 0) == 0 || errno == EPERM;
        if (exists && pidfd < 0) Pause();
        return exists;
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid != 0) return false;
    if (pidfd < 0) Pause();
    return true;
}

// Drains what the elevated child wrote; true while its output is still open.
bool OutputOpen(int fd) {
    pollfd p = {fd, POLLIN, 0};
    const int n = poll(&p, 1, k_pollMilliseconds);
    if (n <= 0) return true;
    char line[1024];
    const ssize_t got = read(fd, line, sizeof line - 1);
    return got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN));
}

int WaitForStatus(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

uint32_t MonitorThread(void* argument) {
    MonitorRecord* m = static_cast<MonitorRecord*>(argument);
    LaunchHandle* h = m->handle;
    const int64_t start = Ostrel::Time::GetTimestamp();
    const int pidfd = m->watch == Watch::None ? -1 : OpenPidFd(m->pid);
    bool outputOpen = m->watch == Watch::Elevated && m->waitForExit == 1 && m->output >= 0;
    uint32_t exitCode = 0;

    bool stopped = __atomic_load_n(&h->stopMonitoring, __ATOMIC_SEQ_CST) != 0;
    if (stopped)
        __atomic_store_n(&h->result, static_cast<int32_t>(Ostrel::Process::MONITOR_STOPPED),
                         __ATOMIC_SEQ_CST);
    while (!stopped) {
        if (m->timeout != 0 && Ostrel::Time::GetTimestamp() - start >= static_cast<int64_t>(m->timeout)) {
            __atomic_store_n(&h->result, static_cast<int32_t>(Ostrel::Process::MONITOR_TIMED_OUT),
                             __ATOMIC_SEQ_CST);
            break;
        }
        bool alive = false;
        switch (m->watch) {
            case Watch::None:
                break;
            case Watch::Elevated:
                // Without waiting for its exit the elevated child is left to itself.
                if (m->waitForExit != 1) break;
                if (outputOpen) outputOpen = OutputOpen(m->output);
                alive = outputOpen || ChildAlive(m->pid, pidfd);
                break;
            case Watch::Process:
            case Watch::Task:
                alive = ChildAlive(m->pid, pidfd);
                break;
            case Watch::Instance:
                alive = ChildAlive(m->pid, pidfd, false);
                break;
        }
        if (alive) {
            if (__atomic_load_n(&h->stopMonitoring, __ATOMIC_SEQ_CST) != 0) {
                __atomic_store_n(&h->result, static_cast<int32_t>(Ostrel::Process::MONITOR_STOPPED),
                                 __ATOMIC_SEQ_CST);
                break;
            }
            continue;
        }
        // Ended.
        if (m->watch == Watch::Task) {
            __atomic_store_n(&h->exitStatus, WaitForStatus(m->pid), __ATOMIC_SEQ_CST);
        } else if (m->watch == Watch::Process || (m->watch == Watch::Elevated && m->waitForExit == 1)) {
            WaitForStatus(m->pid);
        } else if (m->watch != Watch::Instance) {
            ReapInBackground(m->pid);
        }
        m->pid = -1;
        __atomic_store_n(&h->status, static_cast<int32_t>(Ostrel::Process::STATUS_ENDED), __ATOMIC_SEQ_CST);
        if (m->onExit) m->onExit(m->userData);
        exitCode = 1;
        break;
    }
    if (pidfd >= 0) close(pidfd);
    // A child that is still running when monitoring ends is collected when it ends.
    if (m->pid > 0 && m->watch != Watch::Instance) ReapInBackground(m->pid);
    delete m;
    return exitCode;
}

// Starts the monitor (when the handle asks for one), waits for it when asked, and gives the child
// to the background reaper when nobody will watch it.
void StartMonitor(const LaunchParms* parms, LaunchHandle* handle, Watch watch, pid_t pid, int output) {
    if (!handle || handle->monitor != 1) {
        if (watch != Watch::None && watch != Watch::Instance) ReapInBackground(pid);
        return;
    }
    MonitorRecord* m = new MonitorRecord;
    m->watch = watch;
    m->pid = pid;
    m->output = output;
    m->handle = handle;
    if (parms) {
        m->userData = parms->userData;
        m->waitForExit = parms->waitForExit;
        m->timeout = parms->timeout;
        m->onExit = parms->onExit;
    }
    const uint8_t wait = m->waitForExit;
    const Ostrel::String::QuickFormat<1024> name("Process Monitor Thread (PID: %d)", handle->pid);
    Ostrel::Thread::ThreadRecord* record = nullptr;
    if (!Ostrel::Thread::Create(&MonitorThread, m, record, name, 0, 0)) {
        delete m;
        if (watch != Watch::Instance) ReapInBackground(pid);
        return;
    }
    handle->monitorThread = record;
    if (wait == 1 && Ostrel::Thread::Exists(record)) Ostrel::Thread::WaitForever(record);
}

// Spawns the program with argv (program first), in the working directory when given.
bool Spawn(const std::string& program, const std::vector<std::string>& arguments,
           const char* workingDirectory, pid_t& pid) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // A program that cannot be executed is reported here: the child never runs as a success.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 && pid > 0;
}

void SetResult(LaunchHandle* handle, int32_t result) {
    if (handle) handle->result = result;
}

void Started(LaunchHandle* handle, pid_t pid) {
    if (!handle) return;
    handle->pid = pid;
    handle->status = Ostrel::Process::STATUS_RUNNING;
}

}  // namespace

}  // namespace System_Process

namespace Ostrel::Process {

using namespace System_Process;

LaunchParms::~LaunchParms() {
    for (char* a : arguments) Memory::Free(a);
}

void LaunchParms::AddArgument(const char* argument) {
    const char* text = argument ? argument : "";
    const size_t n = std::strlen(text);
    char* copy = static_cast<char*>(Memory::Allocate(static_cast<uint32_t>(n + 1)));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, text, n + 1);
    arguments.push_back(copy);
}

LaunchHandle::~LaunchHandle() {
    __atomic_store_n(&stopMonitoring, 1, __ATOMIC_SEQ_CST);
    if (monitorThread) {
        if (Thread::Exists(monitorThread)) Thread::WaitForever(monitorThread);
        // The reference is dropped even when the monitor already ended.
        Thread::Close(monitorThread);
        monitorThread = nullptr;
    }
}

bool LaunchChildProcess(const char* path, const LaunchParms* parms, LaunchHandle* handle) {
    if (handle) {
        handle->status = STATUS_PENDING;
        handle->result = RESULT_NONE;
    }
    if (!path || !*path) {
        SetResult(handle, PATH_DOES_NOT_EXIST);
        return false;
    }
    char native[1024];
    String::MakeNativePath(path, native, sizeof native);
    std::string program;
    const int32_t kind = File::Exists(native);
    switch (kind) {
        case 2:
            program = BundleExecutable(native);
            break;
        case 1:
            program = native;
            break;
        default:
            break;
    }
    if (program.empty()) {
        SetResult(handle, PATH_DOES_NOT_EXIST);
        return false;
    }

    const int32_t mode = parms ? parms->mode : MODE_DEFAULT;
    const uint32_t options = parms ? parms->options : 0;
    const bool elevated = mode == MODE_ELEVATED || (mode == MODE_DEFAULT && geteuid() == 0);

    std::vector<std::string> split;
    if (parms && (elevated || (options & LAUNCH_OPTION_TASK))) {
        for (const char* a : parms->arguments) SplitArguments(a, split);
    }

    if (elevated) {
        if (split.size() > k_maxElevatedArguments) {
            SetResult(handle, BAD_ARGUMENT);
            return false;
        }
        const bool wait = parms && parms->waitForExit == 1;
        platform::elevation::Child child;
        switch (platform::elevation::Execute(program, split, wait, child)) {
            case platform::elevation::Outcome::Denied:
                SetResult(handle, AUTHORIZATION_DENIED);
                return false;
            case platform::elevation::Outcome::Failed:
                SetResult(handle, FAILED);
                return false;
            case platform::elevation::Outcome::Started:
                break;
        }
        Started(handle, child.pid);
        StartMonitor(parms, handle, Watch::Elevated, child.pid, child.output);
        // Closed once the monitor no longer needs it (at once when nobody waits).
        if (child.output >= 0) close(child.output);
        return true;
    }

    if (options & LAUNCH_OPTION_TASK) {
        pid_t pid = -1;
        if (!Spawn(program, split, parms->workingDirectory, pid)) {
            SetResult(handle, FAILED);
            return false;
        }
        Started(handle, pid);
        StartMonitor(parms, handle, Watch::Task, pid, -1);
        return true;
    }

    // Asked to, the default path reuses a running instance of a bundle instead of starting another.
    if (kind == 2 && parms && parms->reuseRunningInstance) {
        const pid_t running = FindBundleInstance(native);
        if (running > 0) {
            Started(handle, running);
            StartMonitor(parms, handle, Watch::Instance, running, -1);
            return true;
        }
    }

    // The default path passes every argument whole.
    std::vector<std::string> whole;
    if (parms) {
        for (const char* a : parms->arguments) whole.emplace_back(a ? a : "");
    }
    pid_t pid = -1;
    if (!Spawn(program, whole, nullptr, pid)) return false;
    Started(handle, pid);
    StartMonitor(parms, handle, Watch::Process, pid, -1);
    return true;
}

namespace {

bool LaunchWith(const char* path, LaunchParms& parms, ExitCallback onExit, void* userData,
                bool reuseRunningInstance, int32_t* pid, bool waitForExit) {
    parms.onExit = onExit;
    parms.userData = userData;
    parms.reuseRunningInstance = reuseRunningInstance ? 1 : 0;
    parms.waitForExit = waitForExit ? 1 : 0;
    LaunchHandle handle;
    const bool ok = LaunchChildProcess(path, &parms, &handle);
    if (pid) *pid = handle.pid;
    return ok;
}

}  // namespace

bool LaunchChildProcess(const char* path, ExitCallback onExit, void* userData, bool reuseRunningInstance,
                        int32_t* pid) {
    LaunchParms parms;
    return LaunchWith(path, parms, onExit, userData, reuseRunningInstance, pid, false);
}

bool LaunchChildProcessWithArguments(const char* path, const char* arguments, ExitCallback onExit,
                                     void* userData, bool reuseRunningInstance, int32_t* pid,
                                     bool waitForExit) {
    LaunchParms parms;
    std::vector<std::string> split;
    SplitArguments(arguments, split);
    for (const std::string& a : split) parms.AddArgument(a.c_str());
    return LaunchWith(path, parms, onExit, userData, reuseRunningInstance, pid, waitForExit);
}

bool LaunchChildProcessWithArguments(const char* path, int32_t count, const char* const* arguments,
                                     ExitCallback onExit, void* userData, bool reuseRunningInstance,
                                     int32_t* pid, bool waitForExit) {
    LaunchParms parms;
    for (int32_t i = 0; arguments && i < count; ++i) parms.AddArgument(arguments[i]);
    return LaunchWith(path, parms, onExit, userData, reuseRunningInstance, pid, waitForExit);
}

}  // namespace Ostrel::Process
