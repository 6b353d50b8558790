// Installs crash capture with a handler that writes what it was given to a file, then crashes in
// the way its first argument names. Usage: crashy_child <mode> <output file> [handler result]
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "crashy/crashy.h"

extern "C" void __stack_chk_fail();

namespace {

const char* g_output = nullptr;
int* volatile g_null = nullptr;
int g_result = -1;
std::atomic<int> g_calls{0};

void append(void* context, const char* text) {
    write(*static_cast<int*>(context), text, strlen(text));
}

int handler(crashy::exception_data* data) {
    if (g_calls.fetch_add(1) > 0) {
        // A second handler call is a fault of the capture; make it visible.
        int fd = open(g_output, O_WRONLY | O_APPEND);
        append(&fd, "SECOND CALL\n");
        close(fd);
    }
    if (getenv("CRASHY_CHILD_CRASH_IN_HANDLER")) __builtin_trap();
    int fd = open(g_output, O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string head = std::string("name: ") + data->name + "\nreason: " + data->reason +
                       "\nthread: " + std::to_string(data->thread) +
                       "\nself: " + std::to_string(crashy::GetCurrentThreadId()) +
                       "\nmain: " + std::to_string(getpid()) +
                       "\nskip: " + std::to_string(data->frames_to_skip) +
                       "\nexception: " + (data->exception ? "yes" : "no") + "\n";
    append(&fd, head.c_str());
    append(&fd, "--stack\n");
    crashy::dbghelp_stack_frame frames[100];
    uint32_t n = crashy::dbghelp_trace_stack(data->thread, 0, frames, 100);
    crashy::dbghelp_log_thread_stack_frames(data->thread, frames, n, append, &fd, false);
    append(&fd, "--threads\n");
    crashy::dbghelp_log_all_threads(append, &fd, data->thread);
    append(&fd, "\n--modules\n");
    crashy::dbghelp_log_modules(append, &fd);
    append(&fd, "--registers\n");
    crashy::dbghelp_log_thread_registers(data->thread, append, &fd);
    append(&fd, "--end\n");
    close(fd);
    if (g_result < 0) crashy::TerminateProcess(1);
    return g_result;
}

__attribute__((noinline)) void crash_null_write() {
    *g_null = 42;
}

__attribute__((noinline)) void crash_invalid_instruction() {
    __builtin_trap();
}

volatile int g_zero = 0;
__attribute__((noinline)) int crash_divide() {
    return 7 / g_zero;
}

__attribute__((noinline)) void crash_breakpoint() {
    __asm__ volatile("int3");
}

__attribute__((noinline)) void crash_throw() {
    throw std::runtime_error("thrown on purpose");
}

__attribute__((noinline)) void crash_abort() {
    abort();
}

std::atomic<int> g_ready{0};
std::atomic<bool> g_go{false};

void* racing_thread(void*) {
    g_ready.fetch_add(1);
    while (!g_go.load()) {
    }
    crash_null_write();
    return nullptr;
}

// A responsive main thread: short waits in two places by turns, as an event loop would. Waiting
// (not spinning) it gets the processor back at once when asked, also on a loaded machine, so its
// stack is seen to move.
__attribute__((noinline)) void wait_a_moment_here() {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void wait_a_moment_there() {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void keep_responding() {
    for (;;) {
        wait_a_moment_here();
        wait_a_moment_there();
    }
}

// The application's quit for termination requests: a byte through a pipe to the main loop.
int g_quit_pipe[2] = {-1, -1};

void request_quit(int signal) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = write(g_quit_pipe[1], &byte, 1);
}

// A responsive main loop that ends normally when asked to quit.
int run_until_quit() {
    if (pipe2(g_quit_pipe, O_NONBLOCK) != 0) return 2;
    crashy::set_termination_request_handler(request_quit);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        wait_a_moment_here();
        wait_a_moment_there();
        unsigned char byte = 0;
        if (read(g_quit_pipe[0], &byte, 1) == 1) {
            printf("quit %d\n", byte);
            fflush(stdout);
            return 0;
        }
    }
}

void* idle_thread(void*) {
    for (;;) pause();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    g_output = argv[2];
    if (argc > 3) g_result = atoi(argv[3]);
    pthread_t extra;
    pthread_create(&extra, nullptr, idle_thread, nullptr);
    const bool installed = mode != "quit_unarmed" && crashy::mac_exception_set_handler(handler);
    printf("installed %d\n", installed ? 1 : 0);
    fflush(stdout);
    if (mode == "segv") crash_null_write();
    if (mode == "ill") crash_invalid_instruction();
    if (mode == "fpe") printf("%d\n", crash_divide());
    if (mode == "trap") crash_breakpoint();
    if (mode == "throw") crash_throw();
    if (mode == "abort") crash_abort();
    if (mode == "stack_chk") __stack_chk_fail();
    if (mode == "race") {
        pthread_t threads[2];
        for (auto& t : threads) pthread_create(&t, nullptr, racing_thread, nullptr);
        while (g_ready.load() < 2) {
        }
        g_go.store(true);
        for (;;) pause();
    }
    if (mode == "wait") {
        // Blocked in the kernel: a hung main thread for the hang check.
        printf("ready\n");
        fflush(stdout);
        int fds[2];
        if (pipe(fds) != 0) return 2;
        char c;
        for (;;) read(fds[0], &c, 1);
    }
    if (mode == "quit" || mode == "quit_unarmed") return run_until_quit();
    if (mode == "busy") {
        printf("ready\n");
        fflush(stdout);
        keep_responding();
    }
    return 0;
}
