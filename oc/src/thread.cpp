/*
 * Implements threads, their names and priorities, and some process and host queries on pthreads
 * and Linux calls. A thread object holds a pthread handle, where zero means that nothing is
 * attached; creation fills it, and join or detach clears it. Full names live in a process-wide
 * table guarded by a mutex and keyed by the handle value, while the kernel gets a shortened copy.
 * A thread-local object removes the table entry when a named thread ends.
 */
#include "oc/thread.h"

#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "oc/cpu.h"
#include "oc/multitostring.h"

namespace {

// Full thread names; the kernel keeps only 15 bytes of each.
struct NameRegistry {
    std::mutex lock;
    std::unordered_map<ocThreadId, std::string> names;
};

NameRegistry& registry() {
    // If several threads arrive here first, C++ lets one run the initialiser while the others
    // wait.
    static NameRegistry* r = new NameRegistry;  // never destroyed: threads may outlive exit handlers
    return *r;
}

// Drops the calling thread's entry when it ends, so that a reused handle value starts unnamed.
struct NameOwner {
    bool named = false;
    ~NameOwner() {
        // A thread that never named itself has no entry, so it ends without creating the registry
        // or taking its lock.
        if (!named) return;
        NameRegistry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        r.names.erase(ocGetCurrentThreadId());
    }
};
thread_local NameOwner t_nameOwner;

struct PriorityMapping {
    int nice;
    int policy;
    int rtPriority;
};

// Time-sharing levels become nice values; the two round-robin levels ask for real-time scheduling.
PriorityMapping mapPriority(ocThreadPriority p) {
    // A lower nice value means a larger share of the CPU, so levels 0 and 1 get the smallest.
    // Values outside 0 to 7 are treated like level 3.
    switch (p) {
        case 0:
        case 1:
            return {19, SCHED_OTHER, 0};
        case 2:
            return {10, SCHED_OTHER, 0};
        case 3:
            return {0, SCHED_OTHER, 0};
        case 4:
            return {-5, SCHED_OTHER, 0};
        case 5:
            return {-10, SCHED_OTHER, 0};
        case 6:
            return {-10, SCHED_RR, 1};
        case 7:
            return {-10, SCHED_RR, 5};
        default:
            return {0, SCHED_OTHER, 0};
    }
}

// The kernel encodes a thread's id in its CPU-time clock identifier.
bool kernelThreadId(pthread_t t, pid_t& tid) {
    if (pthread_equal(t, pthread_self())) {
        tid = pid_t(syscall(SYS_gettid));
        return true;
    }
    clockid_t clk;
    if (pthread_getcpuclockid(t, &clk) != 0) return false;
    // The low three bits of the identifier tell the kind of clock and the rest is the inverted
    // thread id. For thread 1000 the identifier is -8002; shifting right by 3 gives -1001, and
    // inverting that gives 1000.
    tid = pid_t(~(clk >> 3));
    return tid > 0;
}

// Returns 0 or an errno value. The policy is set first through pthreads; the nice value is not
// part of sched_param and needs a second call.
int applyPriority(pthread_t t, ocThreadPriority priority) {
    const PriorityMapping m = mapPriority(priority);
    sched_param param{};
    // Linux demands priority 0 for SCHED_OTHER and at least 1 for SCHED_RR, and the mapping table
    // keeps to that.
    param.sched_priority = m.rtPriority;
    int err = pthread_setschedparam(t, m.policy, &param);
    // What Linux will not give (real-time without the right, raised nice) is accepted and ignored.
    if (err == EPERM || err == EACCES) err = 0;
    if (err) return err;
    if (m.policy == SCHED_OTHER) {
        pid_t tid;
        if (!kernelThreadId(t, tid)) return ESRCH;
        // On Linux PRIO_PROCESS with a thread id changes that one thread, which is why the
        // kernel's id is needed here and not the pthread handle.
        if (setpriority(PRIO_PROCESS, id_t(tid), m.nice) != 0 && errno != EPERM && errno != EACCES)
            return errno;
    }
    return 0;
}

// All or nothing: a name that does not fit leaves the buffer untouched. "box" needs a size of at
// least 4, terminator included.
ocResult copyName(char* buffer, size_t size, const char* name) {
    const size_t len = strlen(name);
    if (size < len + 1) return ocInternalResult(ocInternalCode::ResultTooLarge);
    memcpy(buffer, name, len + 1);
    return ocResult::Success;
}

}  // namespace

ocResult ocCreateThread(ocThread& thread, ocThreadEntry entry, void* argument, uint32_t stackSize) {
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err) return ocPosixResult(err);
    // Zero keeps the default stack size. Other sizes can be refused by pthreads, for example when
    // they are below its minimum, and then no thread is started.
    if (stackSize != 0) {
        err = pthread_attr_setstacksize(&attr, stackSize);
        if (err) {
            pthread_attr_destroy(&attr);
            return ocPosixResult(err);
        }
    }
    pthread_t handle;
    err = pthread_create(&handle, &attr, entry, argument);
    pthread_attr_destroy(&attr);
    if (err) return ocPosixResult(err);
    // The object is written only after success, so a failed creation leaves its previous handle in
    // place.
    thread.handle = handle;
    return ocResult::Success;
}

// Clearing the handle makes a second join, or a detach after a join, do nothing; pthreads does not
// allow either on a handle that was already joined.
void ocJoinThread(ocThread& thread) {
    if (!thread.handle) return;
    pthread_join(thread.handle, nullptr);
    thread.handle = 0;
}

void ocDetachThread(ocThread& thread) {
    if (!thread.handle) return;
    pthread_detach(thread.handle);
    thread.handle = 0;
}

bool ocIsThreadAttached(const ocThread& thread) {
    return thread.handle != 0;
}

ocThreadId ocGetThreadId(const ocThread& thread) {
    return ocThreadId(thread.handle);
}

ocThreadId ocGetCurrentThreadId() {
    return ocThreadId(pthread_self());
}

void ocSetCurrentThreadName(const char* name) {
    // A null name is stored as an empty one, and the thread still gets a registry entry.
    if (!name) name = "";
    char full[64];
    ocStrCopy(full, sizeof full, name);
    // Linux refuses names longer than 15 characters plus the terminator instead of cutting them,
    // so the cut is made here. The registry copy can hold 63.
    char kernel[16];
    ocStrCopy(kernel, sizeof kernel, full);
    pthread_setname_np(pthread_self(), kernel);
    NameRegistry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.names[ocGetCurrentThreadId()] = full;
    // Using the thread-local object also arranges for its destructor to run at thread exit;
    // without the flag the entry would outlive the thread.
    t_nameOwner.named = true;
}

ocResult ocGetThreadName(char* buffer, size_t size, ocThreadId thread) {
    {
        // The registry comes first because its copy may be longer than the kernel's. The inner
        // block releases the lock before the kernel is asked.
        NameRegistry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.names.find(thread);
        if (it != r.names.end()) {
            ocStrCopy(buffer, size, it->second.c_str());
            return ocResult::Success;
        }
    }
    char name[16];
    // pthread_getname_np rejects buffers under 16 bytes, so smaller ones are served through the
    // local array.
    if (size >= 16) {
        const int err = pthread_getname_np(pthread_t(thread), buffer, size);
        return err ? ocPosixResult(err) : ocResult::Success;
    }
    const int err = pthread_getname_np(pthread_t(thread), name, sizeof name);
    if (err) return ocPosixResult(err);
    ocStrCopy(buffer, size, name);
    return ocResult::Success;
}

int ocSetThreadPriority(ocThread& thread, ocThreadPriority priority) {
    if (!thread.handle) return ESRCH;
    return applyPriority(thread.handle, priority);
}

uint64_t ocGetValidThreadAffinities() {
    const uint32_t n = ocGetCpuInfo()->logicalProcessors;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 8 processors the
    // result is 256 - 1, the lowest eight bits set.
    return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
}

ocResult ocSetThreadAffinity(ocThread&, uint64_t) {
    return ocInternalResult(ocInternalCode::NotSupported);
}

ocResult ocSetCurrentThreadAffinity(uint64_t) {
    return ocInternalResult(ocInternalCode::NotSupported);
}

void ocYield() {
    sched_yield();
}

void ocSleep(ocDuration d) {
    timespec ts;
    // nanosleep wants the nanoseconds below one second: 1500000000 becomes 1 s and 500000000 ns.
    ts.tv_sec = time_t(d.ns / 1000000000);
    ts.tv_nsec = long(d.ns % 1000000000);
    nanosleep(&ts, nullptr);
}

ocResult ocGetComputerName(char* buffer, size_t size) {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return ocErrnoResult();
    // gethostname need not terminate a name that it had to cut.
    name[sizeof name - 1] = 0;
    return copyName(buffer, size, name);
}

ocResult ocGetUserName(char* buffer, size_t size) {
    passwd pw;
    passwd* found = nullptr;
    char scratch[4096];
    const int err = getpwuid_r(getuid(), &pw, scratch, sizeof scratch, &found);
    // A user id without an entry gives a null result and error 0, so ENOENT is put in to report a
    // real error.
    if (!found) {
        errno = err ? err : ENOENT;
        return ocErrnoResult();
    }
    // pw_name points into scratch, so it has to be copied out before returning.
    return copyName(buffer, size, pw.pw_name);
}

ocResult ocGetEnvironmentVariable(char* buffer, size_t size, const char* name) {
    const char* value = name ? getenv(name) : nullptr;
    // An unset variable and a null name give the same error.
    if (!value) return ocInternalResult(ocInternalCode::InvalidArgument);
    const size_t len = ocStrCopy(buffer, size, value);
    // A length equal to size already counts as too large, since the terminator needs a byte too.
    return len < size ? ocResult::Success : ocInternalResult(ocInternalCode::ResultTooLarge);
}

int ocSetEnvironmentVariable(const char* name, const char* value) {
    // A null value removes the variable, while an empty string keeps it defined as empty. An
    // existing value is overwritten.
    return value ? setenv(name, value, 1) : unsetenv(name);
}

uint32_t ocGetAllocationGranularity() {
    return 4096;
}

bool ocIsRemoteDesktopSession() {
    return false;
}
