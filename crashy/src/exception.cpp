// Crash capture on Linux: processor faults arrive as synchronous signals on the faulting thread
// (on an alternate stack), abort and termination requests sent from outside are taken by a
// handler thread with sigwait, std::terminate and hooked C library error routines run on the
// calling thread. Each route describes the crash, suspends the other threads and calls the handler.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "platform/faultclaim.h"
#include "crashy/crashy.h"
#include "dbghelp_internal.h"
#include "platform/function_hook.h"
#include "platform/preferences.h"

namespace crashy {

namespace {

std::atomic<exception_handler> s_handler{nullptr};
// Set by the first route that fires; the exchange lets exactly one crashing thread through.
std::atomic<bool> s_handling_exception{false};
std::atomic<pid_t> s_handling_thread{0};
std::atomic<void*> s_exception_memory{nullptr};
constexpr size_t kExceptionMemory = 16u * 1024 * 1024;
std::atomic<bool> initialized{false};
std::atomic<thread_t> s_main_thread{0};
std::atomic<bool> s_sigterm_dropped{false};
std::atomic<termination_request_handler> s_termination_handler{nullptr};
// Set by the first request handed to the application; a second one takes the default course.
std::atomic<bool> s_termination_requested{false};
sigset_t s_async_signal_set;
std::terminate_handler s_previous_terminate = nullptr;

// The signals taken by the signal handler, in installation order.
const int k_fault_signals[] = {SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV};
const int k_other_signals[] = {SIGSYS, SIGINT, SIGQUIT, SIGABRT, SIGTERM};
struct sigaction s_previous[NSIG];

// glibc's fatal error routines; each reports as a system library error.
struct Hook {
    const char* name;
    bool fatal;
    void (*replacement)();
    void* reenter;
    bool overridden;
};
void stack_chk_fail_replacement();
void fortify_fail_replacement(const char*);
Hook s_hooks[] = {
    {"__stack_chk_fail", true, stack_chk_fail_replacement, nullptr, false},
    {"__fortify_fail", true, reinterpret_cast<void (*)()>(fortify_fail_replacement), nullptr, false},
};

pid_t own_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void release_reserve() {
    void* memory = s_exception_memory.exchange(nullptr);
    if (memory) munmap(memory, kExceptionMemory);
}

// Prologue of every route: true when this call handles the crash.
bool begin_handling() {
    if (s_handling_exception.exchange(true, std::memory_order_acq_rel)) return false;
    s_handling_thread.store(own_tid(), std::memory_order_release);
    release_reserve();
    return true;
}

void end_handling() {
    set_crash_context(0, nullptr);
    s_handling_thread.store(0, std::memory_order_release);
    s_handling_exception.store(false, std::memory_order_release);
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

bool is_fault(int signal) {
    for (int s : k_fault_signals)
        if (s == signal) return true;
    return false;
}

// Sent by another process (not raised by the kernel or by this process).
bool sent_from_outside(const siginfo_t* info) {
    return info && info->si_code <= 0 && info->si_pid != 0 && info->si_pid != getpid();
}

void set_default(int signal) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signal, &sa, nullptr);
}

// Raises the signal again with its default action, in this thread.
void raise_default(int signal) {
    set_default(signal);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    syscall(SYS_tgkill, getpid(), own_tid(), signal);
}

// Hands a termination request to the application's own quit, the first time only; false when the
// request is to take its usual course.
bool request_termination(int signal) {
    if (signal != SIGTERM && signal != SIGINT) return false;
    const termination_request_handler handler = s_termination_handler.load();
    if (!handler || s_termination_requested.exchange(true)) return false;
    handler(signal);
    return true;
}

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t capture_main(dbghelp_stack_frame* frames) {
    thread_t main = s_main_thread.load();
    if (main == static_cast<thread_t>(own_tid())) return dbghelp_trace_stack(main, 0, frames, 50);
    dbghelp_thread_suspender one(main);
    return dbghelp_trace_stack(main, 0, frames, 50);
}

// Whether the main thread's stack stays the same for half a second.
thread_t hung_main_thread() {
    dbghelp_stack_frame first[50];
    dbghelp_stack_frame again[50];
    uint32_t firstCount = capture_main(first);
    const uint64_t start = now_ns();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t began = now_ns();
        if (began - start > 500000000ull) return s_main_thread.load();
        uint32_t count = capture_main(again);
        bool moved = false;
        if (firstCount) {
            moved = count != firstCount;
            for (uint32_t k = 0; k < count && !moved; ++k) moved = again[k].pc != first[k].pc;
        } else {
            moved = count != 0;
        }
        if (moved) return 0;
        const uint64_t spent = now_ns() - began;
        if (spent < 1000000ull) {
            timespec ts{0, static_cast<long>(1000000ull - spent)};
            nanosleep(&ts, nullptr);
        }
    }
    return s_main_thread.load();
}

int call_handler(exception_data* data) {
    exception_handler handler = s_handler.load();
    return handler ? handler(data) : 1;
}

// The signal route, shared by the in-thread handler and the handler thread.
void handle_signal(int signal, const siginfo_t* info, bool onHandlerThread) {
    const bool outside = sent_from_outside(info);
    thread_t hung = outside ? hung_main_thread() : 0;
    if (!hung && (signal == SIGTERM || (signal == SIGINT && s_termination_handler.load()))) {
        // A request to end while the program is responsive: the application's quit takes it where
        // it has one; a second request takes the default course.
        s_sigterm_dropped.store(true);
        if (!onHandlerThread) set_default(signal);
        end_handling();
        request_termination(signal);
        return;
    }
    dbghelp_thread_suspender suspender;
    char name[32];
    char reason[256];
    unix_signal_name(name, sizeof name, signal);
    unix_signal_reason(reason, sizeof reason, info);
    const thread_t self = static_cast<thread_t>(own_tid());
    thread_t thread;
    if (signal == SIGABRT) {
        thread = dbghelp_find_thread_with_symbol("abort");
        // abort() raises in its own thread; its frames may lack frame pointers.
        if (!thread && !outside && !onHandlerThread) thread = self;
    } else if (hung) {
        thread = hung;
        size_t n = strlen(name);
        snprintf_safe(name + n, sizeof name - n, " [HANG]");
    } else {
        thread = self;
    }
    if (signal != SIGTERM && outside) {
        char sender[128];
        dbghelp_get_pid_name(info->si_pid, sender, sizeof sender);
        size_t n = strlen(reason);
        snprintf_safe(reason + n, sizeof reason - n, " from %s[%u]", sender,
                      static_cast<unsigned>(info->si_pid));
    }
    exception_data data{name, reason, thread, nullptr, 0, thread == self ? 3u : 0u, {}};
    int result = call_handler(&data);
    if (result < 0) _Exit(1);
    end_handling();
    if (result > 0) raise_default(signal);
}

void handle_fault(int signal, siginfo_t* info, ucontext_t* context) {
    set_crash_context(static_cast<thread_t>(own_tid()), context);
    dbghelp_thread_suspender suspender;
    char name[32];
    char reason[256];
    unix_exception_name(name, sizeof name, info);
    unix_exception_reason(reason, sizeof reason, info);
    exception_data data{name, reason, static_cast<thread_t>(own_tid()), nullptr, 0, 0, {}};
    int result = call_handler(&data);
    if (result < 0) _Exit(1);
    end_handling();
    if (result > 0) {
        // Forward: the previous disposition takes the fault when it comes again.
        struct sigaction& previous = s_previous[signal];
        sigaction(signal, &previous, nullptr);
        if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
            previous.sa_sigaction(signal, info, context);
            return;
        }
        if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
            previous.sa_handler(signal);
            return;
        }
        // Traps and sent signals do not come again by themselves.
        if (signal == SIGTRAP || info->si_code <= 0) raise_default(signal);
    }
}

void unix_signal_handler(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (s_handling_exception.load(std::memory_order_acquire)) {
        const pid_t handling = s_handling_thread.load(std::memory_order_acquire);
        if (handling == own_tid() || !is_fault(signal)) {
            // A crash while handling one (or a second request): the default action takes it.
            if (is_fault(signal)) set_default(signal);
            errno = savedErrno;
            return;
        }
        // Another thread is writing the report; wait for it (it ends the process), then let the
        // fault come again.
        while (s_handling_exception.load(std::memory_order_acquire)) sleep_ms(1);
        errno = savedErrno;
        return;
    }
    if (!begin_handling()) {
        if (is_fault(signal)) {
            while (s_handling_exception.load(std::memory_order_acquire)) sleep_ms(1);
        }
        errno = savedErrno;
        return;
    }
    if (is_fault(signal))
        handle_fault(signal, info, static_cast<ucontext_t*>(context));
    else
        handle_signal(signal, info, false);
    errno = savedErrno;
}

void* unix_async_signal_handler_thread_proc(void*) {
    dbghelp_set_thread_name("Async Signal Handler");
    set_unix_async_signal_handler_thread(static_cast<thread_t>(own_tid()));
    for (;;) {
        siginfo_t info;
        int signal = sigwaitinfo(&s_async_signal_set, &info);
        if (signal < 0) continue;
        // Without armed capture, or after one dropped termination request, the request takes
        // its default course.
        if (!initialized.load() || !s_handler.load() || (signal == SIGTERM && s_sigterm_dropped.load())) {
            if (!request_termination(signal)) raise_default(signal);
            continue;
        }
        if (!begin_handling()) continue;
        handle_signal(signal, &info, true);
    }
    return nullptr;
}

void std_terminate_handler() {
    if (!begin_handling()) {
        // Terminate during a crash: the process ends the default way.
        abort();
    }
    char name[1024] = "UNKNOWN";
    char reason[1024] = "UNKNOWN";
    std::exception_ptr current = std::current_exception();
    if (current) {
        if (const std::type_info* type = abi::__cxa_current_exception_type())
            dbghelp_demangle(type->name(), name, sizeof name);
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            snprintf_safe(reason, sizeof reason, "%s", e.what());
        } catch (...) {
        }
    }
    dbghelp_thread_suspender suspender;
    const thread_t self = static_cast<thread_t>(own_tid());
    dbghelp_stack_frame frames[5];
    uint32_t n = dbghelp_trace_stack(self, 0, frames, 5);
    uint32_t skip = 1;
    for (uint32_t i = 1; i < n; ++i) {
        dbghelp_symbol symbol;
        dbghelp_get_symbol(frames[i].pc - 1, &symbol);
        if (strcmp(symbol.name, "__cxa_throw") == 0) {
            skip = i + 1;
            break;
        }
    }
    exception_data data{name, reason, self, nullptr, 0, skip, current};
    int result = call_handler(&data);
    if (result != 1) _Exit(1);
    end_handling();
}

struct LogBuffer {
    char text[2048];
    size_t used;
};

void system_log_callback(void* context, const char* text) {
    auto* buffer = static_cast<LogBuffer*>(context);
    size_t n = strlen(text);
    size_t room = sizeof buffer->text - 1 - buffer->used;
    if (n > room) n = room;
    memcpy(buffer->text + buffer->used, text, n);
    buffer->used += n;
    buffer->text[buffer->used] = '\0';
}

// Returns whether the routine's own code is to run.
bool system_error_handler(const char* routine, bool fatal) {
    dbghelp_thread_suspender suspender;
    const thread_t self = static_cast<thread_t>(own_tid());
    if (!fatal) {
        LogBuffer buffer;
        buffer.used = 0;
        buffer.text[0] = '\0';
        char head[256];
        snprintf_safe(head, sizeof head, "\n%s (%s)\n\n", "System Library Error", routine);
        system_log_callback(&buffer, head);
        dbghelp_log_thread_stack_trace(self, system_log_callback, &buffer, 0, true);
        char* line = buffer.text;
        while (*line) {
            char* end = strchr(line, '\n');
            if (end) *end = '\0';
            syslog(LOG_ERR, "%s", *line ? line : " ");
            if (!end) break;
            line = end + 1;
        }
        return false;
    }
    if (!begin_handling()) return false;
    char name[] = "System Library Error";
    exception_data data{name, routine, self, nullptr, 0, 0, {}};
    exception_handler handler = s_handler.load();
    int result = handler ? handler(&data) : 1;
    if (result < 0) _Exit(1);
    end_handling();
    return result > 0;
}

void stack_chk_fail_replacement() {
    if (system_error_handler("__stack_chk_fail", true) && s_hooks[0].reenter)
        reinterpret_cast<void (*)()>(s_hooks[0].reenter)();
    abort();
}

void fortify_fail_replacement(const char* message) {
    if (system_error_handler("__fortify_fail", true) && s_hooks[1].reenter)
        reinterpret_cast<void (*)(const char*)>(s_hooks[1].reenter)(message);
    abort();
}

void install_hooks() {
    for (Hook& hook : s_hooks) {
        void* address = dbghelp_find_symbol_address("libc.so.6", hook.name);
        if (!address || hook.overridden) continue;
        hook.overridden = true;
        if (platform::function_hook::Override(address, reinterpret_cast<const void*>(hook.replacement),
                                              &hook.reenter) != platform::function_hook::Result::Ok) {
            hook.overridden = false;
        }
    }
}

bool start_thread(void* (*proc)(void*)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t thread;
    bool ok = pthread_create(&thread, &attr, proc, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

// Before main: abort and termination requests are blocked in the main thread, so that every
// thread started later inherits the mask and only the handler thread takes them. The handler
// thread starts here too, so that the requests keep their effect while capture is not armed.
struct SignalMaskInit {
    SignalMaskInit() {
        sigemptyset(&s_async_signal_set);
        sigaddset(&s_async_signal_set, SIGABRT);
        sigaddset(&s_async_signal_set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &s_async_signal_set, nullptr);
        s_main_thread.store(static_cast<thread_t>(own_tid()));
        if (!start_thread(unix_async_signal_handler_thread_proc)) {
            pthread_sigmask(SIG_UNBLOCK, &s_async_signal_set, nullptr);
            return;
        }
        // The thread's start is over before main runs: a fork early in main would otherwise copy
        // locks it holds while it starts (the sanitizers' allocator has no fork handler), and the
        // child would wait on them forever.
        for (int i = 0; i < 2000 && !unix_async_signal_handler_thread(); ++i) sleep_ms(1);
    }
};
SignalMaskInit unix_signal_thread_sigmask_init;

void install_alternate_stack() {
    constexpr size_t kSize = 256 * 1024;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kSize)
        return;
    void* memory = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kSize;
    sigaltstack(&stack, nullptr);
}

std::string program_domain() {
    char path[1024];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    const char* name = strrchr(path, '/');
    return name ? name + 1 : path;
}

}  // namespace

bool mac_exception_set_handler(exception_handler handler) {
    bool disabled = false;
    if (dbghelp_is_debugger_connected() ||
        (platform::preferences::ReadBool(program_domain(), "DisableExceptionHandler", disabled) &&
         disabled)) {
        return false;
    }
    s_handler.store(handler);
    if (initialized.exchange(true)) return true;

    void* memory = mmap(nullptr, kExceptionMemory, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    s_exception_memory.store(memory == MAP_FAILED ? nullptr : memory);

    install_alternate_stack();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = unix_signal_handler;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // The processor faults are shared with the older core's catcher: only their first claimant
    // installs handlers for them.
    const bool ownsFaults = platform::faultclaim::Claim("crash capture");
    for (int signal : k_fault_signals) {
        const bool shared = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
        if (!shared || ownsFaults) sigaction(signal, &sa, &s_previous[signal]);
    }
    for (int signal : k_other_signals) sigaction(signal, &sa, &s_previous[signal]);

    // The handler thread (started before main) takes the requests with sigwait.
    pthread_sigmask(SIG_BLOCK, &s_async_signal_set, nullptr);
    for (int i = 0; i < 2000 && !unix_async_signal_handler_thread(); ++i) sleep_ms(1);

    s_previous_terminate = std::set_terminate(std_terminate_handler);
    install_hooks();
    return true;
}

void set_termination_request_handler(termination_request_handler handler) {
    s_termination_handler.store(handler);
}

bool is_installed() {
    return initialized.load();
}


void mac_exception_debug() {}

int unix_signal_name(char* out, unsigned size, int signal) {
    static const char* const names[] = {nullptr,   "SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL",  "SIGTRAP",
                                        "SIGABRT", "SIGBUS",  "SIGFPE",  "SIGKILL", "SIGUSR1", "SIGSEGV",
                                        "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM"};
    switch (signal) {
        case SIGHUP:
        case SIGINT:
        case SIGQUIT:
        case SIGILL:
        case SIGTRAP:
        case SIGABRT:
        case SIGBUS:
        case SIGFPE:
        case SIGKILL:
        case SIGSEGV:
        case SIGPIPE:
        case SIGTERM:
            return snprintf_safe(out, size, "%s", names[signal]);
        case SIGSYS:
            return snprintf_safe(out, size, "%s", "SIGSYS");
        default:
            return snprintf_safe(out, size, "%d", signal);
    }
}

int unix_signal_reason(char* out, unsigned size, const siginfo_t* info) {
    if (!info) return snprintf_safe(out, size, "%s", "");
    const char* description = strsignal(info->si_signo);
    if (!description) description = "";
    switch (info->si_signo) {
        case SIGILL:
        case SIGFPE:
        case SIGBUS:
        case SIGSEGV:
            return snprintf_safe(out, size, "%s at 0x%016lX", description,
                                 reinterpret_cast<unsigned long>(info->si_addr));
        default:
            return snprintf_safe(out, size, "%s", description);
    }
}

bool unix_exception_name(char* out, unsigned size, const siginfo_t* info) {
    const char* name = nullptr;
    switch (info->si_signo) {
        case SIGSEGV:
        case SIGBUS:
            name = "EXC_BAD_ACCESS";
            break;
        case SIGILL:
            name = "EXC_BAD_INSTRUCTION";
            break;
        case SIGFPE:
            name = "EXC_ARITHMETIC";
            break;
        case SIGTRAP:
            name = "EXC_BREAKPOINT";
            break;
        default:
            return false;
    }
    snprintf_safe(out, size, "%s", name);
    return true;
}

bool unix_exception_reason(char* out, unsigned size, const siginfo_t* info) {
    const unsigned long long address = reinterpret_cast<unsigned long long>(info->si_addr);
    const char* text = nullptr;
    switch (info->si_signo) {
        case SIGSEGV:
            text = info->si_code == SEGV_MAPERR ? "KERN_INVALID_ADDRESS" : "KERN_PROTECTION_FAILURE";
            snprintf_safe(out, size, "%s at 0x%016llX", text, address);
            return true;
        case SIGBUS:
            snprintf_safe(out, size, "%s at 0x%016llX", "KERN_PROTECTION_FAILURE", address);
            return true;
        case SIGILL:
            if (info->si_code == ILL_ILLOPC || info->si_code == ILL_ILLOPN) text = "EXC_I386_INVOP";
            break;
        case SIGFPE:
            switch (info->si_code) {
                case FPE_INTDIV:
                    text = "EXC_I386_DIV";
                    break;
                case FPE_INTOVF:
                    text = "EXC_I386_INTO";
                    break;
                case FPE_FLTSUB:
                    text = "EXC_I386_BOUND";
                    break;
                case FPE_FLTDIV:
                case FPE_FLTOVF:
                case FPE_FLTUND:
                case FPE_FLTRES:
                case FPE_FLTINV:
                    text = "EXC_I386_SSEEXTERR";
                    break;
                default:
                    break;
            }
            break;
        case SIGTRAP:
            text = info->si_code == TRAP_TRACE ? "EXC_I386_SGL" : "EXC_I386_BPT";
            break;
        default:
            return false;
    }
    if (text)
        snprintf_safe(out, size, "%s", text);
    else
        snprintf_safe(out, size, "0x%016llX", static_cast<unsigned long long>(info->si_code));
    return true;
}


}  // namespace crashy
