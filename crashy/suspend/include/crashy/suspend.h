// Scoped suspension of every other thread of the process, and thread ids. Each suspended thread is
// parked by a signal inside its handler until the suspender resumes it; crash capture's own handler
// threads are spared.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <cstdint>

namespace crashy {

using thread_t = uint32_t;

class dbghelp_thread_suspender {
public:
    dbghelp_thread_suspender();
    ~dbghelp_thread_suspender();
    dbghelp_thread_suspender(const dbghelp_thread_suspender&) = delete;
    dbghelp_thread_suspender& operator=(const dbghelp_thread_suspender&) = delete;

    // Suspends one thread only (the caller's own thread is refused); for short looks at a
    // running thread.
    explicit dbghelp_thread_suspender(thread_t only);

    size_t count() const { return m_count; }

private:
    void suspend(thread_t thread);

    thread_t m_threads[1024];  // the threads this suspender parked
    size_t m_count = 0;
    thread_t m_self;
    int m_task;  // the process id
};

thread_t GetCurrentThreadId();
size_t dbghelp_list_threads(thread_t* out, size_t capacity);

// Crash capture's threads that are never suspended (0 when not running).
thread_t mac_exception_handler_thread();
thread_t mac_fatal_exception_handler_thread();
thread_t unix_async_signal_handler_thread();
void set_unix_async_signal_handler_thread(thread_t thread);

// The interrupted context of the thread whose crash is being handled, so that its registers and
// stack read as they were at the fault; null clears it.
void set_crash_context(thread_t thread, const ucontext_t* context);
// The thread set_crash_context named (0: none).
thread_t crash_context_thread();
// A parked thread's interrupted context (or the crashing thread's), else null.
const ucontext_t* dbghelp_suspended_context(thread_t thread);

// Asks a parked thread to run trace(frames, capacity) on itself; its result, or 0 when the thread
// is not parked or does not answer.
using self_trace_function = uint32_t (*)(void* frames, uint32_t capacity);
uint32_t trace_parked(thread_t thread, void* frames, uint32_t capacity, self_trace_function trace);

}  // namespace crashy
