#include "crashy/suspend.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace crashy {

namespace {

pid_t own_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

std::atomic<thread_t> s_unix_async_signal_handler_thread{0};

}  // namespace

thread_t GetCurrentThreadId() {
    return static_cast<thread_t>(own_tid());
}

thread_t mac_exception_handler_thread() {
    return 0;
}

thread_t mac_fatal_exception_handler_thread() {
    return 0;
}

thread_t unix_async_signal_handler_thread() {
    return s_unix_async_signal_handler_thread.load();
}

void set_unix_async_signal_handler_thread(thread_t thread) {
    s_unix_async_signal_handler_thread.store(thread);
}

size_t dbghelp_list_threads(thread_t* out, size_t capacity) {
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t count = 0;
    alignas(8) char buf[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            if (count < capacity) out[count++] = static_cast<thread_t>(strtoul(d->d_name, nullptr, 10));
        }
    }
    close(fd);
    return count;
}

// ---------------------------------------------------------------------------------------------
// Suspension: a signal parks each thread inside its handler until it is told to go on.

namespace {

enum SlotState : int { kFree = 0, kRequested = 1, kParked = 2, kResume = 3, kTrace = 4 };

struct Slot {
    std::atomic<pid_t> tid{0};
    std::atomic<int> state{kFree};
    std::atomic<const ucontext_t*> context{nullptr};
    // A trace that the parked thread makes of itself when asked.
    void* frames = nullptr;
    self_trace_function trace = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
};


constexpr size_t kSlots = 1024;
Slot s_slots[kSlots];
std::atomic<bool> s_suspend_installed{false};

// The crashing thread's own interrupted context, while a crash is handled.
std::atomic<pid_t> s_crash_tid{0};
std::atomic<const ucontext_t*> s_crash_context{nullptr};

int suspend_signal() {
    return SIGRTMIN + 6;
}
int resume_signal() {
    return SIGRTMIN + 7;
}

void suspend_handler(int, siginfo_t*, void* context) {
    int saved = errno;
    pid_t tid = own_tid();
    for (Slot& slot : s_slots) {
        if (slot.tid.load(std::memory_order_acquire) != tid) continue;
        int expected = kRequested;
        slot.context.store(static_cast<const ucontext_t*>(context), std::memory_order_release);
        if (!slot.state.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel)) continue;
        sigset_t wait;
        sigfillset(&wait);
        sigdelset(&wait, resume_signal());
        for (;;) {
            int state = slot.state.load(std::memory_order_acquire);
            if (state == kResume) break;
            if (state == kTrace) {
                slot.count = slot.trace ? slot.trace(slot.frames, slot.capacity) : 0;
                slot.state.store(kParked, std::memory_order_release);
                continue;
            }
            sigsuspend(&wait);
        }
        slot.context.store(nullptr, std::memory_order_release);
        slot.state.store(kFree, std::memory_order_release);
        slot.tid.store(0, std::memory_order_release);
        break;
    }
    errno = saved;
}

void resume_handler(int, siginfo_t*, void*) {}

void install_suspend_handlers() {
    if (s_suspend_installed.exchange(true)) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = suspend_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&sa.sa_mask);
    sigaction(suspend_signal(), &sa, nullptr);
    sa.sa_sigaction = resume_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(resume_signal(), &sa, nullptr);
}

Slot* claim_slot(pid_t tid) {
    for (Slot& slot : s_slots) {
        pid_t expected = 0;
        if (slot.tid.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) {
            slot.state.store(kRequested, std::memory_order_release);
            return &slot;
        }
    }
    return nullptr;
}

Slot* find_slot(pid_t tid) {
    for (Slot& slot : s_slots)
        if (slot.tid.load(std::memory_order_acquire) == tid) return &slot;
    return nullptr;
}

void sleep_ns(long ns) {
    timespec ts{0, ns};
    nanosleep(&ts, nullptr);
}

// Waits (generously) until the requested threads are parked; those that never answer are
// released from their request.
void wait_parked(const thread_t* threads, size_t count) {
    for (int round = 0; round < 20000; ++round) {  // at most about 2 s
        bool all = true;
        for (size_t i = 0; i < count && all; ++i) {
            Slot* slot = find_slot(static_cast<pid_t>(threads[i]));
            if (slot && slot->state.load(std::memory_order_acquire) == kRequested) all = false;
        }
        if (all) return;
        sleep_ns(100000);
    }
}

void release_thread(thread_t thread) {
    Slot* slot = find_slot(static_cast<pid_t>(thread));
    if (!slot) return;
    int expected = kRequested;
    if (slot->state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel)) {
        slot->tid.store(0, std::memory_order_release);
        return;
    }
    if (expected == kParked) {
        slot->state.store(kResume, std::memory_order_release);
        syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), resume_signal());
        // Until the thread has left its handler, it cannot be suspended again.
        for (int round = 0;
             round < 10000 && slot->tid.load(std::memory_order_acquire) == static_cast<pid_t>(thread);
             ++round)
            sleep_ns(100000);
    }
}

}  // namespace

void set_crash_context(thread_t thread, const ucontext_t* context) {
    s_crash_context.store(context, std::memory_order_release);
    s_crash_tid.store(static_cast<pid_t>(thread), std::memory_order_release);
}

thread_t crash_context_thread() {
    return static_cast<thread_t>(s_crash_tid.load(std::memory_order_acquire));
}

const ucontext_t* dbghelp_suspended_context(thread_t thread) {
    if (thread == 0) return nullptr;
    if (s_crash_tid.load(std::memory_order_acquire) == static_cast<pid_t>(thread))
        return s_crash_context.load(std::memory_order_acquire);
    Slot* slot = find_slot(static_cast<pid_t>(thread));
    if (!slot || slot->state.load(std::memory_order_acquire) != kParked) return nullptr;
    return slot->context.load(std::memory_order_acquire);
}

void dbghelp_thread_suspender::suspend(thread_t thread) {
    if (m_count >= sizeof m_threads / sizeof m_threads[0]) return;
    if (find_slot(static_cast<pid_t>(thread))) return;  // already parked by someone else
    if (!claim_slot(static_cast<pid_t>(thread))) return;
    if (syscall(SYS_tgkill, m_task, static_cast<pid_t>(thread), suspend_signal()) != 0) {
        release_thread(thread);
        return;
    }
    m_threads[m_count++] = thread;
}

dbghelp_thread_suspender::dbghelp_thread_suspender()
    : m_self(static_cast<thread_t>(own_tid())), m_task(getpid()) {
    install_suspend_handlers();
    const thread_t keep[] = {mac_exception_handler_thread(), mac_fatal_exception_handler_thread(),
                             unix_async_signal_handler_thread()};
    thread_t listed[1024];
    size_t n = dbghelp_list_threads(listed, 1024);
    for (size_t i = 0; i < n; ++i) {
        thread_t t = listed[i];
        if (t == m_self || t == keep[0] || t == keep[1] || t == keep[2]) continue;
        suspend(t);
    }
    wait_parked(m_threads, m_count);
}

dbghelp_thread_suspender::dbghelp_thread_suspender(thread_t only)
    : m_self(static_cast<thread_t>(own_tid())), m_task(getpid()) {
    install_suspend_handlers();
    if (only == 0 || only == m_self) return;
    suspend(only);
    wait_parked(m_threads, m_count);
}

dbghelp_thread_suspender::~dbghelp_thread_suspender() {
    for (size_t i = 0; i < m_count; ++i) release_thread(m_threads[i]);
}

uint32_t trace_parked(thread_t thread, void* frames, uint32_t capacity, self_trace_function trace) {
    Slot* slot = find_slot(static_cast<pid_t>(thread));
    if (!slot || slot->state.load(std::memory_order_acquire) != kParked) return 0;
    slot->frames = frames;
    slot->capacity = capacity;
    slot->trace = trace;
    slot->count = 0;
    slot->state.store(kTrace, std::memory_order_release);
    syscall(SYS_tgkill, getpid(), static_cast<pid_t>(thread), resume_signal());
    for (int round = 0; round < 20000 && slot->state.load(std::memory_order_acquire) == kTrace; ++round)
        sleep_ns(100000);
    if (slot->state.load(std::memory_order_acquire) == kTrace) {
        // Never answered; it may still write, so the frames stay its own.
        return 0;
    }
    return slot->count;
}

}  // namespace crashy
