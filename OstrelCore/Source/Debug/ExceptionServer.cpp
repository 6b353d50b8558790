// The older core's catcher of its own processor faults. A handler on an alternate stack turns a
// fault into an exception message on a pipe, the port; a detached server thread checks the message,
// describes the fault and hands it to the fatal error display, which writes the report and ends the
// process.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Ostrel/CrashReport.h"
#include "Ostrel/ExceptionServer.h"
#include "crashy/suspend.h"
#include "platform/faultclaim.h"
#include "platform/preferences.h"

namespace System_ExceptionServer {

using namespace Ostrel::Debug;

namespace {

constexpr const char* k_owner = "the older core's fault catcher";
constexpr int k_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int k_maxWaiting = 16;

uint32_t s_params = 0;  // the port: the pipe's read end
int s_pipe[2] = {-1, -1};
pid_t s_serverThread = 0;

// The faulting threads' contexts, kept for ConvertContext while the handler waits.
struct Waiting {
    pid_t tid;
    ucontext_t* context;
    int replyFd;  // the write end of the thread's reply pipe
};
Waiting s_waiting[k_maxWaiting];

pid_t OwnTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

const char* const k_exceptionNames[] = {"EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",
                                        "EXC_EMULATION",  "EXC_SOFTWARE",        "EXC_BREAKPOINT",
                                        "EXC_SYSCALL",    "EXC_MACH_SYSCALL",    "EXC_RPC_ALERT"};
const char* const k_arithmeticNames[] = {" EXC_I386_DIV",    " EXC_I386_INTO",   " EXC_I386_NOEXT",
                                         " EXC_I386_EXTOVR", " EXC_I386_EXTERR", " EXC_I386_EMERR",
                                         " EXC_I386_BOUND",  " EXC_I386_SSEEXTERR"};

void Append(char* text, size_t size, const char* piece) {
    const size_t used = std::strlen(text);
    if (used + 1 < size) std::snprintf(text + used, size - used, "%s", piece);
}

// The exception type and codes a fault stands for.
void Classify(int signal, const siginfo_t* info, int32_t& type, int32_t* codes, uint32_t& count) {
    count = 2;
    codes[1] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(info->si_addr) & 0xFFFFFFFFu);
    switch (signal) {
        case SIGSEGV:
            type = 1;
            codes[0] = info->si_code == SEGV_MAPERR ? 1 : info->si_code == SEGV_ACCERR ? 2 : info->si_code;
            break;
        case SIGBUS:
            type = 1;
            codes[0] = 2;
            break;
        case SIGILL:
            type = 2;
            codes[0] = info->si_code == ILL_ILLOPC || info->si_code == ILL_ILLOPN ? 1 : info->si_code;
            break;
        default:  // SIGFPE, mapped as crash capture maps it
            type = 3;
            switch (info->si_code) {
                case FPE_INTDIV:
                    codes[0] = 1;
                    break;
                case FPE_INTOVF:
                    codes[0] = 2;
                    break;
                case FPE_FLTSUB:
                    codes[0] = 7;
                    break;
                case FPE_FLTDIV:
                case FPE_FLTOVF:
                case FPE_FLTUND:
                case FPE_FLTRES:
                case FPE_FLTINV:
                    codes[0] = 8;
                    break;
                default:
                    codes[0] = info->si_code;
                    break;
            }
            break;
    }
}

void FaultHandler(int signal, siginfo_t* info, void* context) {
    const pid_t self = OwnTid();
    // A fault while serving a fault cannot be reported.
    if (self == __atomic_load_n(&s_serverThread, __ATOMIC_ACQUIRE)) _exit(1);
    int reply[2];
    if (pipe2(reply, O_CLOEXEC) != 0) _exit(1);
    int slot = -1;
    for (int i = 0; i < k_maxWaiting && slot < 0; ++i) {
        pid_t expected = 0;
        if (__atomic_compare_exchange_n(&s_waiting[i].tid, &expected, self, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            slot = i;
    }
    if (slot < 0) _exit(1);
    s_waiting[slot].context = static_cast<ucontext_t*>(context);
    s_waiting[slot].replyFd = reply[1];

    ExceptionRequest request{};
    int32_t codes[2] = {};
    uint32_t count = 0;
    int32_t type = 0;
    Classify(signal, info, type, codes, count);
    request.header.bits = k_complexBits | 0x11;
    request.header.size = 60 + 8 + 4 * count;
    request.header.remotePort = static_cast<uint32_t>(reply[1]);
    request.header.localPort = s_params;
    request.header.id = k_exceptionRaiseId;
    request.descriptorCount = 2;
    request.thread = {static_cast<uint32_t>(self), 0, 0, k_portSend, k_portDescriptor};
    request.task = {static_cast<uint32_t>(getpid()), 0, 0, k_portSend, k_portDescriptor};
    request.exception = type;
    request.codeCount = count;
    request.code[0] = codes[0];
    request.code[1] = codes[1];
    if (write(s_pipe[1], &request, sizeof request) != static_cast<ssize_t>(sizeof request)) _exit(1);
    // A handled fault never gets a reply: the display ends the process. A refused message does.
    ExceptionReply answer{};
    while (read(reply[0], &answer, sizeof answer) < 0 && errno == EINTR) {
    }
    __atomic_store_n(&s_waiting[slot].tid, 0, __ATOMIC_RELEASE);
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
}

void* ExceptionHandlerThreadProc(void* port) {
    __atomic_store_n(&s_serverThread, OwnTid(), __ATOMIC_RELEASE);
    const int fd = static_cast<int>(*static_cast<uint32_t*>(port));
    for (;;) {
        unsigned char buffer[2048];
        const ssize_t n = read(fd, buffer, sizeof(ExceptionRequest));
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof(ExceptionRequest))) return nullptr;
        ExceptionReply reply{};
        auto* request = reinterpret_cast<ExceptionRequest*>(buffer);
        ostrel_core_exc_server(&request->header, &reply.header);
        const int replyFd = static_cast<int>(reply.header.remotePort);
        if (replyFd > 2) {
            const ssize_t ignored = write(replyFd, &reply, sizeof reply);
            (void)ignored;
        }
    }
}

ucontext_t* ContextOf(uint32_t thread) {
    for (Waiting& w : s_waiting) {
        if (static_cast<uint32_t>(__atomic_load_n(&w.tid, __ATOMIC_ACQUIRE)) == thread) return w.context;
    }
    return nullptr;
}

}  // namespace

uint32_t Params() {
    return s_params;
}

}  // namespace System_ExceptionServer

using namespace System_ExceptionServer;

bool ostrel_core_exc_server(ExceptionHeader* request, ExceptionHeader* replyHeader) {
    auto* reply = reinterpret_cast<ExceptionReply*>(replyHeader);
    reply->header.bits = request->bits & 0xFF;
    reply->header.remotePort = request->remotePort;
    reply->header.size = 36;
    reply->header.localPort = 0;
    reply->header.id = request->id + 100;
    reply->header.reserved = 0;
    std::memset(reply->ndr, 0, sizeof reply->ndr);
    if (request->id != k_exceptionRaiseId) {
        reply->retCode = k_migBadId;
        return false;
    }
    _Xexception_raise(request, replyHeader);
    return true;
}

ExceptionRoutine ostrel_core_exc_server_routine(ExceptionHeader* request) {
    return request && request->id == k_exceptionRaiseId ? _Xexception_raise : nullptr;
}

void _Xexception_raise(ExceptionHeader* header, ExceptionHeader* replyHeader) {
    auto* reply = reinterpret_cast<ExceptionReply*>(replyHeader);
    auto* request = reinterpret_cast<ExceptionRequest*>(header);
    if (!(header->bits & k_complexBits) || request->descriptorCount != 2 || header->size < 68 || header->size > 76) {
        reply->retCode = k_migBadArguments;
        return;
    }
    if (request->thread.type != k_portDescriptor || request->thread.disposition != k_portSend ||
        request->task.type != k_portDescriptor || request->task.disposition != k_portSend) {
        reply->retCode = k_migTypeError;
        return;
    }
    if (request->codeCount > 2 || header->size != 68 + 4 * request->codeCount) {
        reply->retCode = k_migBadArguments;
        return;
    }
    reply->retCode = ostrel_core_catch_exception_raise(header->localPort, request->thread.name, request->task.name,
                                                       request->exception, request->code, request->codeCount);
}

int32_t ostrel_core_catch_exception_raise(uint32_t, uint32_t thread, uint32_t, int32_t type, const int32_t* codes,
                                          uint32_t count) {
    // The rest of the process stands still while the report is written; should this leave early
    // by an exception, the suspender resumes them.
    crashy::dbghelp_thread_suspender suspender;
    if (static_cast<pid_t>(thread) == __atomic_load_n(&s_serverThread, __ATOMIC_ACQUIRE)) _exit(1);
    static SContext context;
    std::memset(&context, 0, sizeof context);
    ConvertContext(context, thread, ContextOf(thread));

    static char description[256];
    std::memset(description, 0, sizeof description);
    DescribeException(description, sizeof description, type, codes, count);

    ErrorInfo* error = AcquireErrorBuffer(static_cast<int>(k_fatalException));
    if (!error) _exit(1);
    error->source = "short exception";
    error->expression = description;
    error->context = &context;
    context.exceptionRecord = &context;
    DisplayError(*error);
    ReleaseErrorBuffer(error);
    _exit(1);
}

namespace Ostrel {
namespace Debug {

void DescribeException(char* text, size_t size, int32_t type, const int32_t* codes, uint32_t count) {
    text[0] = '\0';
    Append(text, size, type >= 1 && type <= 9 ? k_exceptionNames[type - 1] : "UNKNOWN EXCEPTION");
    char piece[32];
    if (type == 1 && count >= 2) {
        if (codes[0] == 1) {
            Append(text, size, " KERN_INVALID_ADDRESS");
        } else if (codes[0] == 2) {
            Append(text, size, " KERN_PROTECTION_FAILURE");
        } else {
            std::snprintf(piece, sizeof piece, " %8.8x", static_cast<uint32_t>(codes[0]));
            Append(text, size, piece);
        }
        std::snprintf(piece, sizeof piece, " %8.8x", static_cast<uint32_t>(codes[1]));
        Append(text, size, piece);
    } else if (type == 2 && count >= 1 && codes[0] == 1) {
        Append(text, size, " EXC_I386_INVOP");
    } else if (type == 3 && count >= 1 && codes[0] >= 1 && codes[0] <= 8) {
        Append(text, size, k_arithmeticNames[codes[0] - 1]);
    }
}

void ConvertContext(SContext& context, uint32_t thread, const ucontext_t* uc) {
    if (uc) {
        const greg_t* g = uc->uc_mcontext.gregs;
        const struct {
            const char* name;
            uint64_t value;
        } registers[] = {
            {"rax", static_cast<uint64_t>(g[REG_RAX])}, {"rbx", static_cast<uint64_t>(g[REG_RBX])},
            {"rcx", static_cast<uint64_t>(g[REG_RCX])}, {"rdx", static_cast<uint64_t>(g[REG_RDX])},
            {"rdi", static_cast<uint64_t>(g[REG_RDI])}, {"rsi", static_cast<uint64_t>(g[REG_RSI])},
            {"rbp", static_cast<uint64_t>(g[REG_RBP])}, {"rsp", static_cast<uint64_t>(g[REG_RSP])},
            {"r8", static_cast<uint64_t>(g[REG_R8])},   {"r9", static_cast<uint64_t>(g[REG_R9])},
            {"r10", static_cast<uint64_t>(g[REG_R10])}, {"r11", static_cast<uint64_t>(g[REG_R11])},
            {"r12", static_cast<uint64_t>(g[REG_R12])}, {"r13", static_cast<uint64_t>(g[REG_R13])},
            {"r14", static_cast<uint64_t>(g[REG_R14])}, {"r15", static_cast<uint64_t>(g[REG_R15])},
            {"rip", static_cast<uint64_t>(g[REG_RIP])}, {"rflags", static_cast<uint64_t>(g[REG_EFL])},
            {"cs", static_cast<uint64_t>(g[REG_CSGSFS]) & 0xFFFF},
            {"fs", (static_cast<uint64_t>(g[REG_CSGSFS]) >> 32) & 0xFFFF},
            {"gs", (static_cast<uint64_t>(g[REG_CSGSFS]) >> 16) & 0xFFFF},
        };
        if (context.registerCount + 21 <= 128) {
            for (const auto& r : registers) {
                SContextRegister& out = context.registers[context.registerCount++];
                out.flags = 0x21;
                std::snprintf(out.name, sizeof out.name, "%s", r.name);
                out.value = r.value;
            }
            context.sp = static_cast<uint64_t>(g[REG_RSP]);
            context.bp = static_cast<uint64_t>(g[REG_RBP]);
            context.ip = static_cast<uint64_t>(g[REG_RIP]);
        }
    }
    context.thread = thread;
}

void InitializeExceptionHandler() {
    bool disabled = false;
    std::string domain;
    {
        char path[1024];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            const char* name = std::strrchr(path, '/');
            domain = name ? name + 1 : path;
        }
    }
    if (platform::preferences::ReadBool(domain, "DisableExceptionHandler", disabled) && disabled) return;
    if (s_pipe[0] >= 0) return;  // installed once
    if (pipe2(s_pipe, O_CLOEXEC) != 0) {
        s_pipe[0] = s_pipe[1] = -1;
        return;
    }
    s_params = static_cast<uint32_t>(s_pipe[0]);
    // Crash capture may own the fault signals already; then this catcher installs nothing more.
    if (!platform::faultclaim::Claim(k_owner)) return;

    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = FaultHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int signal : k_signals) sigaction(signal, &sa, nullptr);

    pthread_t server;
    if (pthread_create(&server, nullptr, ExceptionHandlerThreadProc, &s_params) == 0) pthread_detach(server);
}

}  // namespace Debug
}  // namespace Ostrel
