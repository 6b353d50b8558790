/*
 * Walks thread stacks on x86-64 Linux, turns code addresses into names and writes both out as
 * report text. dbghelp_trace_stack picks among three ways: the unwind tables for the calling
 * thread, a request that a parked thread trace itself, and a frame-pointer walk as the fallback.
 * Recorded addresses are then named by dbghelp_get_symbol, which finds the image and reads the
 * symbol table from its file. The image list is shared, unlocked and overwritten on each load, so
 * callers must not overlap. Threads other than the caller must be suspended first, or they yield
 * no frames.
 */
#include "crashy/dbghelp.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Ostrel/Digest.h"
#include "crashy/crashy.h"
#include "dbghelp_internal.h"

namespace crashy {

// ---------------------------------------------------------------------------------------------
// Formatting

int snprintf_safe(char* out, size_t size, const char* format, ...) {
    // The result is the length the full text would have had, so a value of size or more means that
    // the text was cut.
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out, size, format, args);
    va_end(args);
    return n;
}

char* snprintf_adv(char* out, size_t& remaining, const char* format, ...) {
    if (remaining == 0) return out;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out, remaining, format, args);
    va_end(args);
    if (n < 0) n = 0;
    size_t written = static_cast<size_t>(n);
    // Cut text counts as what really fitted. With 8 bytes remaining and 10 characters to write, 7
    // are kept, remaining drops to 1 and the returned pointer stands on the terminator. Further
    // calls then write nothing but that terminator, so a chain of calls needs no checks in
    // between.
    if (written > remaining - 1) written = remaining - 1;
    remaining -= written;
    return out + written;
}

namespace {

// Copies with a cut at size - 1 and always terminates unless size is 0. Null text gives an empty
// string. The two buffers must not overlap.
void copy_text(char* out, size_t size, const char* text) {
    if (size == 0) return;
    size_t n = text ? strlen(text) : 0;
    if (n >= size) n = size - 1;
    if (n) memcpy(out, text, n);
    out[n] = '\0';
}

const char* last_component(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* last = slash ? slash + 1 : path;
    // A path that ends in a slash has no last part, so the whole path is returned: "/a/b" gives
    // "b", "/a/b/" stays as it is. The result points into the argument.
    return *last ? last : path;
}

pid_t own_tid() {
    // The kernel thread id is what thread_t holds; a pthread_t could not be compared with it.
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Reads a whole small file (for /proc) into buf without the C library's streams.
ssize_t read_small_file(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t total = 0;
    // Files in /proc may arrive in several short reads, so reading goes on until the end or until
    // one byte is left for the terminator. An interrupted read is repeated; another read error
    // keeps what has arrived so far. -1 is returned when the file cannot be opened.
    while (total + 1 < size) {
        ssize_t n = read(fd, buf + total, size - 1 - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    close(fd);
    buf[total] = '\0';
    return static_cast<ssize_t>(total);
}

}  // namespace

bool dbghelp_read_memory(uint64_t address, void* out, size_t size) {
    if (address == 0) return false;
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // Copying through the kernel turns a bad address into an error return where a plain load would
    // raise SIGSEGV. A range that is readable in part comes back short and counts as a failure, so
    // out has meaning only when the result is true.
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return n == static_cast<ssize_t>(size);
}

// ---------------------------------------------------------------------------------------------
// Thread utilities

bool dbghelp_is_debugger_connected() {
    char buf[4096];
    if (read_small_file("/proc/self/status", buf, sizeof buf) <= 0) return false;
    const char* p = strstr(buf, "TracerPid:");
    if (!p) return false;
    // Skips the 10 characters of the label; strtol passes over the blank after it. The kernel
    // reports 0 when no process is tracing this one.
    return strtol(p + 10, nullptr, 10) != 0;
}

void dbghelp_set_thread_name(const char* name) {
    // Linux allows 16 bytes with the terminator and refuses longer names outright, so the name is
    // cut to 15 characters here. Null sets an empty name.
    char kernelName[16];
    copy_text(kernelName, sizeof kernelName, name);
    pthread_setname_np(pthread_self(), kernelName);
}

void dbghelp_get_thread_name(thread_t thread, char* out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    char path[64];
    snprintf_safe(path, sizeof path, "/proc/self/task/%u/comm", thread);
    char buf[64];
    // A thread that has ended has no such file, and its name stays empty.
    if (read_small_file(path, buf, sizeof buf) <= 0) return;
    size_t n = strlen(buf);
    while (n && (buf[n - 1] == '\n')) buf[--n] = '\0';
    copy_text(out, size, buf);
}

void dbghelp_get_pid_name(int pid, char* out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    char path[64];
    char target[1024];
    snprintf_safe(path, sizeof path, "/proc/%d/exe", pid);
    // readlink does not terminate its result; the spare byte makes room for the terminator written
    // below.
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        // A program inside an application bundle is named by its bundle.
        char* app = strstr(target, ".app/Contents/MacOS/");
        if (app) {
            // Ends the text right after ".app", so "/x/Foo.app/Contents/MacOS/Foo" is reported as
            // "Foo.app" and not by the program inside.
            app[4] = '\0';
            copy_text(out, size, last_component(target));
            return;
        }
        copy_text(out, size, last_component(target));
        if (out[0]) return;
    }
    // Reached when the link cannot be read, for instance for lack of permission. The kernel's
    // short name of the process then has to do.
    snprintf_safe(path, sizeof path, "/proc/%d/comm", pid);
    char comm[64];
    if (read_small_file(path, comm, sizeof comm) > 0) {
        size_t len = strlen(comm);
        while (len && comm[len - 1] == '\n') comm[--len] = '\0';
        copy_text(out, size, comm);
    }
}

namespace {

// The mapping of /proc/self/maps that contains the address.
bool find_mapping(uint64_t address, uint64_t* start, uint64_t* end) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    size_t have = 0;
    bool found = false;
    for (;;) {
        ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        buf[have] = '\0';
        char* line = buf;
        char* nl;
        // A line starts like "7ffd1000-7ffd3000 rw-p". The first strtoull stops at the dash, and
        // the second reads on behind it. The end is exclusive, so 7ffd3000 already lies outside.
        while ((nl = static_cast<char*>(memchr(line, '\n', have - (line - buf))))) {
            *nl = '\0';
            char* dash;
            uint64_t s = strtoull(line, &dash, 16);
            uint64_t e = strtoull(dash + 1, nullptr, 16);
            if (address >= s && address < e) {
                *start = s;
                *end = e;
                found = true;
                break;
            }
            line = nl + 1;
        }
        if (found) break;
        // A read can end in the middle of a line. The unfinished rest moves to the front and the
        // next read appends to it; memmove is needed because the two ranges may overlap.
        size_t rest = have - (line - buf);
        memmove(buf, line, rest);
        have = rest;
    }
    close(fd);
    return found;
}

}  // namespace

// Describes the mapping that holds the stack pointer, with base as its upper end because stacks
// grow downwards. A thread that is neither the caller nor suspended gets zeros in all three
// values. If no mapping is found, size and base are 0 while the stack pointer is still given. Null
// outputs are skipped.
void dbghelp_get_thread_stackinfo(thread_t thread, uint64_t* size, uint64_t* base, uint64_t* stackPointer) {
    uint64_t sp = 0;
    if (thread == static_cast<thread_t>(own_tid())) {
        sp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    } else if (const ucontext_t* uc = dbghelp_suspended_context(thread)) {
        sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
    }
    uint64_t start = 0, end = 0;
    if (sp) find_mapping(sp, &start, &end);
    if (size) *size = end - start;
    if (base) *base = end;
    if (stackPointer) *stackPointer = sp;
}

// ---------------------------------------------------------------------------------------------
// Stack walking

namespace {

// mov $15, %rax; syscall: the kernel's signal return, where a handler returns to.
const uint8_t k_sigreturn_code[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};

}  // namespace

// Recognises the routine by its code bytes, which works where it has no symbol. Reading through
// dbghelp_read_memory makes a wild pc simply answer false.
bool is_signal_trampoline(uint64_t pc) {
    uint8_t code[sizeof k_sigreturn_code];
    return dbghelp_read_memory(pc, code, sizeof code) && memcmp(code, k_sigreturn_code, sizeof code) == 0;
}

// Must not be inlined: __builtin_frame_address(0) has to name this function's own frame, or the
// result would lie one caller too far out. For a thread that is neither the caller nor suspended
// it returns true with a zeroed frame, which dbghelp_trace_stack tests for.
__attribute__((noinline)) bool dbghelp_get_current_stack_frame(thread_t thread, dbghelp_stack_frame* frame) {
    if (!frame) return false;
    memset(frame, 0, sizeof *frame);
    if (thread == static_cast<thread_t>(own_tid())) {
        // The caller's frame: its frame pointer, and the address it resumes at.
        uint64_t fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
        uint64_t words[2];
        if (!dbghelp_read_memory(fp, words, sizeof words)) return false;
        // At the frame address lie the caller's saved rbp and, 8 bytes above, the return address.
        // With fp at 0x7000 these are the words at 0x7000 and 0x7008, and the caller's stack
        // pointer after the return is 0x7010.
        frame->fp = words[0];
        frame->pc = words[1];
        frame->sp = fp + 16;
        return true;
    }
    if (const ucontext_t* uc = dbghelp_suspended_context(thread)) {
        frame->pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
        frame->fp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
        frame->sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
        frame->interrupted = 1;
    }
    return true;
}

namespace {

// Whether the bytes before address end in a call instruction, as a return address's do.
bool follows_call(uint64_t address) {
    uint8_t before[7];
    if (!dbghelp_read_memory(address - sizeof before, before, sizeof before)) return false;
    // This form is 5 bytes long, so its opcode stands at index 7 - 5 = 2.
    if (before[2] == 0xe8) return true;  // call rel32
    // call through a register or memory: ff /2, two to seven bytes long
    for (int length = 2; length <= 7; ++length) {
        const uint8_t* op = before + sizeof before - length;
        // Bits 3 to 5 of the second byte select the operation, and 2 is the near call. For "call
        // *%rax", ff d0, 0xd0 >> 3 is 0x1a and its low three bits are 2.
        if (op[0] == 0xff && ((op[1] >> 3) & 7) == 2) return true;
        // The same with a REX prefix in front, as in 41 ff d2 for "call *%r10".
        if (length >= 3 && op[0] >= 0x40 && op[0] <= 0x4f && op[1] == 0xff && ((op[2] >> 3) & 7) == 2)
            return true;
    }
    return false;
}

// Steps out of an interrupted routine that has not (or never) set up its frame pointer: a leaf
// routine, or one stopped at its first instruction. False when the routine's frame is in place.
bool step_out_of_frameless(const dbghelp_stack_frame* current, dbghelp_stack_frame* next) {
    dbghelp_symbol symbol;
    dbghelp_get_symbol(current->pc, &symbol);
    if (!symbol.name[0]) return false;
    uint64_t start = current->pc - symbol.offset;
    uint8_t code[8];
    if (!dbghelp_read_memory(start, code, sizeof code)) return false;
    uint64_t prologue = start;
    const uint8_t* p = code;
    // An endbr64 may come before the prologue. Its 4 bytes and the 4 of "push %rbp; mov %rsp,%rbp"
    // are why 8 bytes are read.
    if (p[0] == 0xf3 && p[1] == 0x0f && p[2] == 0x1e && p[3] == 0xfa) {
        prologue += 4;
        p += 4;
    }
    const bool standard = p[0] == 0x55 && p[1] == 0x48 && p[2] == 0x89 && p[3] == 0xe5;
    uint64_t slot;
    // For a routine at 0x1000 that begins with endbr64, the prologue is at 0x1004. At pc 0x1008
    // the frame stands and the normal walk applies; at 0x1005 rbp has been pushed, so the return
    // address is one word up; at 0x1004 or before, the stack pointer still points at it.
    if (standard && current->pc >= prologue + 4) return false;
    if (standard && current->pc == prologue + 1)
        slot = current->sp + 8;  // rbp pushed, not yet moved
    else
        slot = current->sp;
    uint64_t ret;
    // In a routine without the standard prologue the slot is an assumption, since it may have
    // pushed or reserved something. The word is accepted only if a call precedes the address it
    // holds.
    if (!dbghelp_read_memory(slot, &ret, sizeof ret) || !follows_call(ret)) return false;
    next->pc = ret;
    next->sp = slot + 8;
    // rbp has not been changed yet, so it still holds the caller's frame pointer.
    next->fp = current->fp;
    next->index = current->index + 1;
    next->interrupted = 0;
    return true;
}

}  // namespace

bool dbghelp_get_next_stack_frame(const dbghelp_stack_frame* current, dbghelp_stack_frame* next) {
    if (is_signal_trampoline(current->pc)) {
        // The interrupted context lies right above the return address of the handler.
        ucontext_t uc;
        // Once the handler has returned into the trampoline, the stack pointer stands at the saved
        // context. The walk resumes from its registers, which may belong to another stack, so the
        // check for rising addresses further down is not applied here.
        if (!dbghelp_read_memory(current->sp, &uc, sizeof uc)) return false;
        next->pc = static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RIP]);
        next->sp = static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RSP]);
        next->fp = static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RBP]);
        next->index = current->index + 1;
        next->interrupted = 1;
        return next->pc != 0;
    }
    // Tried before the frame pointer, because in such a routine rbp still belongs to the caller
    // and following it would leave the caller out of the trace.
    if (current->interrupted && step_out_of_frameless(current, next)) return true;
    uint64_t words[2];
    if (!dbghelp_read_memory(current->fp, words, sizeof words)) return false;
    uint64_t saved = words[0];
    // Each saved frame pointer must be aligned and lie above the current one. That ends the walk
    // at a zero or damaged link and keeps it from running in a circle along one stack.
    if (saved % 8 != 0 || saved <= current->fp) return false;
    if (words[1] == 0) return false;
    next->index = current->index + 1;
    next->interrupted = 0;
    next->pc = words[1];
    next->sp = current->fp + 16;
    next->fp = saved;
    return true;
}

namespace {

// Records from the given frame outwards. Past capacity it keeps the innermost frames and lets the
// outermost slide through the last three quarters. With capacity 50, tail is 37: for 60 frames,
// entries 0 to 12 stay and the other 37 end up holding frames 23 to 59. The stored index keeps the
// true position, so the gap remains visible. Capacity must not be 0.
uint32_t trace_from(dbghelp_stack_frame frame, uint32_t skip, dbghelp_stack_frame* frames,
                    uint32_t capacity) {
    const uint32_t tail = static_cast<uint32_t>(capacity * 0.75);
    uint32_t recorded = 0;
    for (;;) {
        if (skip) {
            --skip;
        } else {
            dbghelp_stack_frame stored = frame;
            stored.index = recorded;
            if (recorded < capacity) {
                frames[recorded] = stored;
            } else if (tail > 1) {
                // Drops the oldest entry of the sliding part by moving the others down one place,
                // which frees the last slot.
                memmove(&frames[capacity - tail + 1 - 1], &frames[capacity - tail + 1],
                        (tail - 1) * sizeof frames[0]);
                frames[capacity - 1] = stored;
            } else {
                frames[capacity - 1] = stored;
            }
            ++recorded;
        }
        dbghelp_stack_frame next{};
        if (!dbghelp_get_next_stack_frame(&frame, &next)) break;
        // A bound for chains that do not end by themselves, such as signal contexts that lead back
        // to each other.
        if (recorded > 100000) break;
        frame = next;
    }
    return recorded < capacity ? recorded : capacity;
}

// State handed through _Unwind_Backtrace to unwind_step. recorded counts frames past capacity too,
// so readers must clamp it before using it as a length.
struct UnwindTrace {
    uint32_t skip;
    dbghelp_stack_frame* frames;
    uint32_t capacity;
    uint32_t tail;
    uint32_t recorded;
};

_Unwind_Reason_Code unwind_step(_Unwind_Context* context, void* data) {
    auto* t = static_cast<UnwindTrace*>(data);
    int exact = 0;
    // exact is set when pc is the interrupted instruction itself and not a return address; it
    // becomes the frame's interrupted flag, on which symbol lookup depends.
    const uint64_t pc = _Unwind_GetIPInfo(context, &exact);
    if (pc == 0) return _URC_END_OF_STACK;
    if (t->skip) {
        --t->skip;
        return _URC_NO_REASON;
    }
    dbghelp_stack_frame f{};
    f.pc = pc;
    f.sp = _Unwind_GetCFA(context);
    // Register 6 is rbp in the x86-64 DWARF numbering.
    f.fp = _Unwind_GetGR(context, 6);
    f.index = t->recorded;
    f.interrupted = exact ? 1 : 0;
    if (t->recorded < t->capacity) {
        t->frames[t->recorded] = f;
    } else {
        // The same sliding tail as in trace_from, so both walks leave the same frames out of a
        // deep stack.
        if (t->tail > 1)
            memmove(&t->frames[t->capacity - t->tail], &t->frames[t->capacity - t->tail + 1],
                    (t->tail - 1) * sizeof f);
        t->frames[t->capacity - 1] = f;
    }
    ++t->recorded;
    return t->recorded > 100000 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Frames of a parked thread from its interrupted routine outwards: the frames of the suspend
// handler, up to and including the signal frame, are left out.
struct ParkedTrace {
    UnwindTrace trace;
    bool past_signal_frame;
};

_Unwind_Reason_Code parked_step(_Unwind_Context* context, void* data) {
    auto* t = static_cast<ParkedTrace*>(data);
    if (!t->past_signal_frame) {
        int exact = 0;
        const uint64_t pc = _Unwind_GetIPInfo(context, &exact);
        if (pc == 0) return _URC_END_OF_STACK;
        // Frames up to here belong to the handler. The flag takes effect from the next call, so
        // the trampoline is dropped as well and the interrupted routine becomes entry 0. If no
        // trampoline turns up, nothing is recorded.
        if (is_signal_trampoline(pc)) t->past_signal_frame = true;
        return _URC_NO_REASON;
    }
    return unwind_step(context, &t->trace);
}

// Has to run on the parked thread itself, inside the signal handler, since _Unwind_Backtrace walks
// the stack it is called on.
uint32_t unwind_self_from_signal(dbghelp_stack_frame* frames, uint32_t capacity) {
    ParkedTrace t{{0, frames, capacity, static_cast<uint32_t>(capacity * 0.75), 0}, false};
    _Unwind_Backtrace(parked_step, &t);
    return t.trace.recorded < capacity ? t.trace.recorded : capacity;
}

uint32_t trace_self(void* frames, uint32_t capacity) {
    return unwind_self_from_signal(static_cast<dbghelp_stack_frame*>(frames), capacity);
}

// Asks a parked thread to trace itself; 0 when it is not parked or does not answer.
uint32_t trace_parked(thread_t thread, dbghelp_stack_frame* frames, uint32_t capacity) {
    // The qualified name is needed: a plain trace_parked would find this function and hide the one
    // in the enclosing namespace.
    return crashy::trace_parked(thread, frames, capacity, trace_self);
}

}  // namespace

// Entry 0 is the caller of this function when a thread traces itself with skip 0. Both ways of
// getting there count this function's own frame, so it must not be inlined. Returns how many
// entries were filled, at most capacity.
__attribute__((noinline)) uint32_t dbghelp_trace_stack(thread_t thread, uint32_t skip,
                                                       dbghelp_stack_frame* frames, uint32_t capacity) {
    if (capacity == 0 || thread == 0) return 0;
    dbghelp_stack_frame frame;
    if (!dbghelp_get_current_stack_frame(thread, &frame)) return 0;
    // An all-zero frame means that the thread is neither the caller nor suspended, so there is
    // nothing to start from.
    if (frame.pc == 0 && frame.fp == 0 && frame.sp == 0) return 0;
    if (thread == static_cast<thread_t>(own_tid())) {
        // The calling thread is unwound by its unwind tables, which also step through the C
        // library's frames and the signal frame; the frame-pointer walk is the fallback.
        UnwindTrace t{skip + 1, frames, capacity, static_cast<uint32_t>(capacity * 0.75), 0};
        _Unwind_Backtrace(unwind_step, &t);
        // A single frame is taken as a failed unwind. The fallback also begins in this function,
        // hence the extra skip.
        if (t.recorded > 1) return t.recorded < capacity ? t.recorded : capacity;
        ++skip;
    } else if (skip == 0 && crash_context_thread() != thread) {
        uint32_t n = trace_parked(thread, frames, capacity);
        if (n > 1) {
            // Marks the pc as exact, so that its symbol is looked up at the address itself and not
            // one byte before.
            frames[0].interrupted = 1;
            return n;
        }
    }
    return trace_from(frame, skip, frames, capacity);
}

uint32_t dbghelp_trace_stack_with_start_frame(const dbghelp_stack_frame* start, dbghelp_stack_frame* frames,
                                              uint32_t capacity) {
    if (!start || capacity == 0) return 0;
    return trace_from(*start, 0, frames, capacity);
}

void dbghelp_get_stack_signature(thread_t thread, uint8_t out[16]) {
    memset(out, 0, 16);
    dbghelp_stack_frame frames[50];
    uint32_t n = dbghelp_trace_stack(thread, 0, frames, 50);
    Ostrel::Util::MD5 md5;
    md5.Prepare();
    for (uint32_t i = 0; i < n; ++i) {
        // Offsets within the image stay the same when it is loaded elsewhere, so equal stacks give
        // equal signatures across runs. An address outside the images adds 0. At most 50 frames
        // take part; of a deeper stack those are its innermost 13 and outermost 37.
        uint64_t relative = dbghelp_get_module_relative_address(frames[i].pc);
        md5.Process(&relative, sizeof relative);
    }
    Ostrel::Util::Digest<16> digest;
    md5.Finish(digest);
    memcpy(out, digest.bytes, 16);
}

bool IsEntryPoint(uint64_t address, const uint64_t* list, uint32_t count) {
    if (!list) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (list[i] && list[i] == address) return true;
    return false;
}

uint32_t GetNumFramesFromEntryPoint(const StackFrame* frames, uint32_t count, const uint64_t* list,
                                    uint32_t listCount) {
    for (uint32_t i = 0; i < count; ++i)
        if (IsEntryPoint(frames[i].address, list, listCount)) return i;
    return count;
}

// ---------------------------------------------------------------------------------------------
// Images

namespace {

// One loaded image. bias is what the loader added to the addresses in the file and differs from
// start: a program linked at 0x400000 and loaded there has bias 0. name and phdr belong to the
// loader and hold while the image stays loaded.
struct ImageInfo {
    uint64_t start;  // lowest loaded address (the ELF header)
    uint64_t end;
    uint64_t bias;
    uint32_t index;
    const char* name;
    const ElfW(Phdr) * phdr;
    uint16_t phnum;
};

constexpr size_t kMaxImages = 1024;

struct ImageList {
    ImageInfo images[kMaxImages];
    size_t count;
};

int collect_image(dl_phdr_info* info, size_t, void* data) {
    auto* list = static_cast<ImageList*>(data);
    // A nonzero result ends dl_iterate_phdr, so images past the first 1024 are left out.
    if (list->count >= kMaxImages) return 1;
    uint64_t lo = ~0ull, hi = 0;
    for (uint16_t i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uint64_t s = info->dlpi_addr + ph.p_vaddr;
        uint64_t e = s + ph.p_memsz;
        if (s < lo) lo = s;
        if (e > hi) hi = e;
    }
    ImageInfo& im = list->images[list->count];
    // The position in the loader's order. dbghelp_symbol's image_index and the index filter of
    // dbghelp_enum_modules both refer to it.
    im.index = static_cast<uint32_t>(list->count);
    ++list->count;
    // Rounds down to the 4096-byte page, so 0x401234 becomes 0x401000. An image without loadable
    // segments gets start and end 0: image_of cannot match it and dbghelp_enum_modules passes it
    // over.
    im.start = lo == ~0ull ? 0 : lo & ~0xfffull;
    im.end = hi;
    im.bias = info->dlpi_addr;
    im.name = info->dlpi_name ? info->dlpi_name : "";
    im.phdr = info->dlpi_phdr;
    im.phnum = info->dlpi_phnum;
    return 0;
}

// Filled and read only during crash handling or by one caller at a time.
ImageList s_images;

void load_images() {
    // Starts over on each call, which makes pointers from image_of refer to other entries if the
    // set of images has changed.
    s_images.count = 0;
    dl_iterate_phdr(collect_image, &s_images);
}

void image_path(const ImageInfo& im, char* out, size_t size) {
    char raw[1024];
    // The loader lists the main program first and with an empty name, so its path comes from
    // /proc. Another nameless image gets an empty path.
    if (im.index == 0 || !im.name[0]) {
        ssize_t n = readlink("/proc/self/exe", raw, sizeof raw - 1);
        if (n < 0) n = 0;
        raw[n] = '\0';
        if (im.index != 0 && !im.name[0]) raw[0] = '\0';
    } else {
        copy_text(raw, sizeof raw, im.name);
    }
    char real[PATH_MAX];
    // Symbolic links are resolved for absolute paths alone; a bare name would be taken relative to
    // the working directory. If resolving fails, the unresolved text is used.
    if (raw[0] == '/' && realpath(raw, real))
        copy_text(out, size, real);
    else
        copy_text(out, size, raw);
}

// Reads the notes from the loaded image, not from the file. An id shorter than 16 bytes leaves the
// rest zero.
void build_id(const ImageInfo& im, uint8_t uuid[16]) {
    memset(uuid, 0, 16);
    for (uint16_t i = 0; i < im.phnum; ++i) {
        const ElfW(Phdr)& ph = im.phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(im.bias + ph.p_vaddr);
        const uint8_t* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) nh;
            memcpy(&nh, p, sizeof nh);
            const uint8_t* name = p + sizeof nh;
            // Name and content are each padded to a multiple of 4, so a length of 5 takes up 8
            // bytes. The sizes in the header remain the unpadded ones.
            const uint8_t* desc = name + ((nh.n_namesz + 3) & ~3u);
            const uint8_t* next = desc + ((nh.n_descsz + 3) & ~3u);
            if (next > end) break;
            // The length of 4 takes in the terminator of "GNU", and so does the comparison.
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
                memcpy(uuid, desc, nh.n_descsz < 16 ? nh.n_descsz : 16);
                return;
            }
            p = next;
        }
    }
}

void fill_module(const ImageInfo& im, dbghelp_module* m) {
    memset(m, 0, sizeof *m);
    m->start = im.start;
    m->size = im.end - im.start;
    // The path has to come first, since identifier and version are both taken from it, or from the
    // loader's name when it is empty.
    image_path(im, m->path, sizeof m->path);
    const char* idPath = m->path[0] ? m->path : im.name;
    dbghelp_get_image_identifier(idPath, m->identifier, sizeof m->identifier);
    dbghelp_get_image_version(idPath, m->version, sizeof m->version);
    build_id(im, m->uuid);
}

const ImageInfo* image_of(uint64_t address) {
    for (size_t i = 0; i < s_images.count; ++i) {
        const ImageInfo& im = s_images.images[i];
        if (address >= im.start && address < im.end) return &im;
    }
    return nullptr;
}

// The function symbol containing the file-relative address, from the image's symbol table (its
// dynamic symbol table when stripped).
bool elf_lookup(const char* path, uint64_t relative, char* name, size_t size, uint64_t* start) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
        close(fd);
        return false;
    }
    size_t length = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping outlives the descriptor, so it can be closed at once.
    close(fd);
    if (map == MAP_FAILED) return false;
    const auto* base = static_cast<const uint8_t*>(map);
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base);
    bool found = false;
    // The section table must lie within the file, or reading its entries would run past the
    // mapping. Other formats and 32-bit files are passed over.
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 && eh->e_shoff &&
        eh->e_shoff + static_cast<uint64_t>(eh->e_shnum) * sizeof(ElfW(Shdr)) <= length) {
        const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(base + eh->e_shoff);
        // The full table comes first because it also names static functions. The dynamic one is
        // searched whenever the first gave no match.
        for (uint32_t pass = 0; pass < 2 && !found; ++pass) {
            const uint32_t want = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
            for (uint16_t i = 0; i < eh->e_shnum && !found; ++i) {
                if (sh[i].sh_type != want || sh[i].sh_link >= eh->e_shnum) continue;
                const ElfW(Shdr)& strs = sh[sh[i].sh_link];
                if (sh[i].sh_offset + sh[i].sh_size > length || strs.sh_offset + strs.sh_size > length)
                    continue;
                const auto* syms = reinterpret_cast<const ElfW(Sym)*>(base + sh[i].sh_offset);
                size_t n = sh[i].sh_size / sizeof(ElfW(Sym));
                const ElfW(Sym)* best = nullptr;
                for (size_t k = 0; k < n; ++k) {
                    const ElfW(Sym)& s = syms[k];
                    int type = ELF64_ST_TYPE(s.st_info);
                    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF) continue;
                    // A symbol without a size matches just its own address.
                    if (relative >= s.st_value && relative < s.st_value + (s.st_size ? s.st_size : 1)) {
                        best = &s;
                        // Several symbols may cover one address. A global one ends the search;
                        // otherwise the last match found is used.
                        if (ELF64_ST_BIND(s.st_info) == STB_GLOBAL) break;
                    }
                }
                if (best && best->st_name < strs.sh_size) {
                    copy_text(name, size,
                              reinterpret_cast<const char*>(base + strs.sh_offset + best->st_name));
                    *start = best->st_value;
                    found = true;
                }
            }
        }
    }
    munmap(map, length);
    return found;
}

}  // namespace

void dbghelp_get_image_identifier(const char* path, char* out, size_t size) {
    copy_text(out, size, path ? last_component(path) : "");
}

void dbghelp_get_image_version(const char* path, char* out, size_t size) {
    // The version a shared library carries in its file name (libfoo.so.1.2.3), else 0.0.0.
    unsigned parts[3] = {0, 0, 0};
    const char* name = path ? last_component(path) : "";
    const char* so = strstr(name, ".so.");
    if (so) {
        // Steps over the 4 characters of ".so.". "libfoo.so.6" gives 6.0.0, and a fourth number in
        // the name is ignored.
        const char* p = so + 4;
        for (int i = 0; i < 3 && *p >= '0' && *p <= '9'; ++i) {
            char* end;
            parts[i] = static_cast<unsigned>(strtoul(p, &end, 10));
            p = *end == '.' ? end + 1 : end;
        }
    }
    snprintf_safe(out, size, "%u.%u.%u", parts[0], parts[1], parts[2]);
}

void dbghelp_enum_modules(dbghelp_module_callback callback, void* context, const uint32_t* indices,
                          uint32_t count) {
    // Loaded afresh to include recently loaded images. Given indices must therefore come from a
    // time with the same set of images.
    load_images();
    // Ascending header address, by selection over the unsorted list.
    uint64_t last = 0;
    bool first = true;
    for (;;) {
        const ImageInfo* pick = nullptr;
        for (size_t i = 0; i < s_images.count; ++i) {
            const ImageInfo& im = s_images.images[i];
            if (im.start == 0) continue;
            // Each round takes the lowest start above the previous one and so needs no sorted
            // copy: starts 0x5000, 0x2000 and 0x9000 come out as 0x2000, 0x5000, 0x9000. The round
            // that finds nothing ends the loop.
            if (!first && im.start <= last) continue;
            if (!pick || im.start < pick->start) pick = &im;
        }
        if (!pick) break;
        first = false;
        last = pick->start;
        bool wanted = !indices || count == 0;
        for (uint32_t i = 0; i < count && !wanted && indices; ++i) wanted = indices[i] == pick->index;
        if (!wanted) continue;
        dbghelp_module module;
        fill_module(*pick, &module);
        if (!module.path[0] && !pick->name[0]) continue;
        if (!module.path[0]) copy_text(module.path, sizeof module.path, pick->name);
        // The module lives on this stack frame and is gone after the call; a receiver that needs
        // it longer has to copy it.
        callback(context, &module);
    }
}

bool dbghelp_demangle(const char* name, char* out, size_t size) {
    if (size == 0) return false;
    out[0] = '\0';
    if (!name || !*name) return false;
    const char* mangled = name;
    // Drops one underscore, so "__Z3foov" is read as "_Z3foov" and gives "foo()". If demangling
    // fails, the name is returned with both underscores.
    if (name[0] == '_' && name[1] == '_') mangled = name + 1;
    int status = -1;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        copy_text(out, size, demangled);
        // __cxa_demangle allocates its result with malloc, and the caller has to release it.
        free(demangled);
        return true;
    }
    free(demangled);
    copy_text(out, size, name);
    return false;
}

void dbghelp_get_symbol(uint64_t address, dbghelp_symbol* symbol) {
    memset(symbol, 0, sizeof *symbol);
    if (s_images.count == 0) load_images();
    const ImageInfo* im = image_of(address);
    if (!im) {
        // The address may belong to an image loaded since the list was filled, so the list is read
        // once more before giving up. All fields then stay zero, including image_index, which is
        // also the main program's index; an empty identifier tells the two apart.
        load_images();
        im = image_of(address);
    }
    if (!im) return;
    symbol->image_index = im->index;
    char path[256];
    image_path(*im, path, sizeof path);
    dbghelp_get_image_identifier(path[0] ? path : im->name, symbol->identifier, sizeof symbol->identifier);
    // Named here without a symbol table, with offset 0.
    if (is_signal_trampoline(address)) {
        copy_text(symbol->name, sizeof symbol->name, "__restore_rt");
        return;
    }
    char raw[512];
    uint64_t start = 0;
    if (path[0] && elf_lookup(path, address - im->bias, raw, sizeof raw, &start)) {
        dbghelp_demangle(raw, symbol->name, sizeof symbol->name);
        // With bias 0x7f0000000000 and a symbol at 0x1130, address 0x7f0000001145 is 0x1145 in the
        // file and lies at offset 0x15.
        symbol->offset = address - im->bias - start;
        return;
    }
    Dl_info info;
    // Used when the file cannot be read or has no matching symbol. The loader knows just the
    // dynamic symbols.
    if (dladdr(reinterpret_cast<void*>(address), &info) && info.dli_sname) {
        dbghelp_demangle(info.dli_sname, symbol->name, sizeof symbol->name);
        symbol->offset = address - reinterpret_cast<uint64_t>(info.dli_saddr);
    }
}

uint64_t dbghelp_get_module_relative_address(uint64_t address) {
    if (s_images.count == 0) load_images();
    const ImageInfo* im = image_of(address);
    // Measured from the image's first page, not from bias, so a program linked at a fixed address
    // also gets small values.
    return im ? address - im->start : 0;
}

void* dbghelp_find_symbol_address(const char* imagePath, const char* name) {
    if (!name) return nullptr;
    // RTLD_NOLOAD yields a handle only for an image that is already loaded, so a lookup brings in
    // no new code. A null path stands for the main program. dlclose gives back the reference taken
    // here.
    void* handle = dlopen(imagePath, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle) {
        void* address = dlsym(handle, name);
        dlclose(handle);
        if (address) return address;
    }
    return nullptr;
}

thread_t dbghelp_find_thread_with_symbol(const char* name) {
    if (!name || !*name) return 0;
    thread_t threads[1024];
    size_t n = dbghelp_list_threads(threads, 1024);
    dbghelp_stack_frame frames[50];
    for (size_t i = 0; i < n; ++i) {
        // Threads that are neither the caller nor suspended give no frames and cannot be found.
        uint32_t count = dbghelp_trace_stack(threads[i], 0, frames, 50);
        for (uint32_t k = 0; k < count; ++k) {
            dbghelp_symbol symbol;
            // A call may be the last instruction of a routine, and its return address then belongs
            // to the next one. Looking one byte earlier stays inside the caller.
            dbghelp_get_symbol(frames[k].interrupted ? frames[k].pc : frames[k].pc - 1, &symbol);
            // Compares the whole demangled name, parameters included, as in "foo(int)".
            if (strcmp(symbol.name, name) == 0) return threads[i];
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Text output

void dbghelp_format_symbol(char* out, size_t size, uint64_t address, uint32_t index,
                           const dbghelp_symbol* symbol) {
    if (size > 1024) size = 1024;
    size_t remaining = size;
    char* p = snprintf_adv(out, remaining, "%3u 0x%016lX", index, static_cast<unsigned long>(address));
    size_t idLength = strlen(symbol->identifier);
    if (idLength) p = snprintf_adv(p, remaining, " \"%s\"", symbol->identifier);
    // Pads the identifier to 36 characters so that the names after it line up; a longer one is not
    // cut to fit.
    for (size_t i = idLength; i < 36; ++i) p = snprintf_adv(p, remaining, " ");
    if (symbol->name[0]) {
        p = snprintf_adv(p, remaining, " %s", symbol->name);
        if (symbol->offset)
            p = snprintf_adv(p, remaining, " + %lu", static_cast<unsigned long>(symbol->offset));
        if (symbol->file[0]) p = snprintf_adv(p, remaining, " (%s:%u)", symbol->file, symbol->line);
    }
}

void dbghelp_format_module(char* out, size_t size, const dbghelp_module* m) {
    if (size > 512) size = 512;
    size_t remaining = size;
    // The last address is inclusive: start 0x400000 with size 0x1000 prints 0x0000000000400FFF.
    char* p = snprintf_adv(out, remaining, "0x%016lX - 0x%016lX", static_cast<unsigned long>(m->start),
                           static_cast<unsigned long>(m->start + m->size - 1));
    p = snprintf_adv(p, remaining, " \"%s\"", m->identifier);
    for (size_t i = strlen(m->identifier); i < 36; ++i) p = snprintf_adv(p, remaining, " ");
    p = snprintf_adv(p, remaining, " (%s)", m->version);
    for (size_t i = strlen(m->version); i < 11; ++i) p = snprintf_adv(p, remaining, " ");
    const uint8_t* u = m->uuid;
    p = snprintf_adv(p, remaining, " <%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X>",
                     u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                     u[14], u[15]);
    snprintf_adv(p, remaining, " \"%s\"", m->path);
}

namespace {

struct TextTarget {
    dbghelp_text_callback callback;
    void* context;
};

// Adapts the module callback to the text callback. The context is a TextTarget on the caller's
// stack, which holds because dbghelp_enum_modules calls back before it returns.
void module_line(void* context, const dbghelp_module* module) {
    auto* target = static_cast<TextTarget*>(context);
    char line[512];
    dbghelp_format_module(line, sizeof line, module);
    target->callback(target->context, line);
    target->callback(target->context, "\n");
}

}  // namespace

void dbghelp_log_modules(dbghelp_text_callback callback, void* context) {
    TextTarget target{callback, context};
    dbghelp_enum_modules(module_line, &target, nullptr, 0);
}

void dbghelp_log_thread_registers(thread_t thread, dbghelp_text_callback callback, void* context) {
    if (thread == 0) return;
    ucontext_t own;
    // A suspended context comes first. The calling thread without one reports its registers as
    // they are inside this function; other threads report nothing.
    const ucontext_t* uc = dbghelp_suspended_context(thread);
    if (!uc && thread == static_cast<thread_t>(own_tid())) {
        if (getcontext(&own) != 0) return;
        uc = &own;
    }
    if (!uc) return;
    const greg_t* g = uc->uc_mcontext.gregs;
    // Three segment registers share this word: cs in bits 0 to 15, gs in 16 to 31 and fs in 32 to
    // 47.
    const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
    struct Entry {
        const char* name;
        uint64_t value;
    };
    const Entry entries[] = {
        {"rax", uint64_t(g[REG_RAX])}, {"rbx", uint64_t(g[REG_RBX])},   {"rcx", uint64_t(g[REG_RCX])},
        {"rdx", uint64_t(g[REG_RDX])}, {"rsi", uint64_t(g[REG_RSI])},   {"rdi", uint64_t(g[REG_RDI])},
        {"rbp", uint64_t(g[REG_RBP])}, {"rsp", uint64_t(g[REG_RSP])},   {"r8", uint64_t(g[REG_R8])},
        {"r9", uint64_t(g[REG_R9])},   {"r10", uint64_t(g[REG_R10])},   {"r11", uint64_t(g[REG_R11])},
        {"r12", uint64_t(g[REG_R12])}, {"r13", uint64_t(g[REG_R13])},   {"r14", uint64_t(g[REG_R14])},
        {"r15", uint64_t(g[REG_R15])}, {"rip", uint64_t(g[REG_RIP])},   {"rflags", uint64_t(g[REG_EFL])},
        {"cs", csgsfs & 0xffff},       {"fs", (csgsfs >> 32) & 0xffff}, {"gs", (csgsfs >> 16) & 0xffff},
    };
    char text[4096];
    size_t remaining = sizeof text;
    char* p = text;
    const size_t count = sizeof entries / sizeof entries[0];
    for (size_t i = 0; i < count; ++i) {
        // Five registers to a line, and a blank line after the last.
        const char* end = i + 1 == count ? "\n\n" : (i % 5 == 4 ? "\n" : "");
        p = snprintf_adv(p, remaining, "%10s : 0x%016llX%s", entries[i].name,
                         static_cast<unsigned long long>(entries[i].value), end);
    }
    callback(context, text);

    const _libc_fpstate* fp = uc->uc_mcontext.fpregs;
    if (!fp) return;
    _libc_fpstate state;
    // The pointer comes from a saved context, so it is read without risking a fault. On failure
    // the general registers have already been delivered.
    if (!dbghelp_read_memory(reinterpret_cast<uint64_t>(fp), &state, sizeof state)) return;
    remaining = sizeof text;
    p = snprintf_adv(text, remaining, "%10s : 0x%08X", "mxcsr", state.mxcsr);
    p = snprintf_adv(p, remaining, "%10s : 0x%08X\n\n", "mxcsrmask", state.mxcr_mask);
    for (int i = 0; i < 16; ++i) {
        char name[8];
        snprintf_safe(name, sizeof name, "xmm%d", i);
        const uint32_t* w = state._xmm[i].element;
        p = snprintf_adv(p, remaining, "%10s : 0x%08X 0x%08X 0x%08X 0x%08X%s", name, w[0], w[1], w[2], w[3],
                         i % 2 == 1 ? "\n" : "");
    }
    callback(context, text);
}

namespace {

void thread_header(thread_t thread, uint64_t framePointer, dbghelp_text_callback callback, void* context) {
    char name[64];
    dbghelp_get_thread_name(thread, name, sizeof name);
    uint64_t size = 0, base = 0, sp = 0;
    dbghelp_get_thread_stackinfo(thread, &size, &base, &sp);
    if (sp == 0) sp = framePointer;
    // Without a known mapping the base is set to the stack pointer, so the used space prints as 0
    // instead of wrapping to a huge number.
    if (base == 0 && sp) base = sp;
    char text[512];
    size_t remaining = sizeof text;
    char* p = snprintf_adv(text, remaining, "Thread 0x%08X", thread);
    if (name[0]) p = snprintf_adv(p, remaining, " \"%s\"", name);
    snprintf_adv(p, remaining, " [Stack Base: 0x%016lX Used Space: %lu/%lu bytes]\n",
                 static_cast<unsigned long>(base), static_cast<unsigned long>(base - sp),
                 static_cast<unsigned long>(size));
    callback(context, text);
}

}  // namespace

void dbghelp_log_thread_stack_frames(thread_t thread, const dbghelp_stack_frame* frames, uint32_t count,
                                     dbghelp_text_callback callback, void* context, bool withModules) {
    thread_header(thread, count ? frames[0].sp : 0, callback, context);
    uint32_t indices[256];
    uint32_t imageCount = 0;
    int64_t previous = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const dbghelp_stack_frame& f = frames[i];
        // Indices jump where a deep stack was cut. From 12 to 23 the line says that 10 frames were
        // skipped. previous is signed and starts at -1, so a first index of 0 shows no gap.
        if (static_cast<int64_t>(f.index) > previous + 1) {
            char gap[64];
            snprintf_safe(gap, sizeof gap, "...<skipped %d frames>...\n",
                          static_cast<int>(f.index - previous - 1));
            callback(context, gap);
        }
        previous = f.index;
        // Caller frames hold return addresses; name them by the call instruction before it.
        const bool exact = f.interrupted || is_signal_trampoline(f.pc);
        dbghelp_symbol symbol;
        dbghelp_get_symbol(exact || f.pc == 0 ? f.pc : f.pc - 1, &symbol);
        // Undoes the step back, so the offset fits the printed pc: for return address 0x1150 in a
        // routine at 0x1130, the lookup at 0x114f gives 0x1f and the line shows 32.
        if (symbol.name[0] && !exact) ++symbol.offset;
        char line[1024];
        dbghelp_format_symbol(line, sizeof line, f.pc, f.index, &symbol);
        callback(context, line);
        callback(context, "\n");
        // Frames outside any image have no identifier, and their index 0 would wrongly add the
        // main program.
        if (symbol.identifier[0]) {
            bool seen = false;
            for (uint32_t k = 0; k < imageCount && !seen; ++k) seen = indices[k] == symbol.image_index;
            if (!seen && imageCount < 256) indices[imageCount++] = symbol.image_index;
        }
    }
    if (withModules) {
        callback(context, "\nModules\n");
        TextTarget target{callback, context};
        // dbghelp_enum_modules takes a count of 0 as "all". That is wanted when there are no
        // frames, but frames without any known image must list nothing, hence the second test.
        if (count == 0)
            dbghelp_enum_modules(module_line, &target, nullptr, 0);
        else if (imageCount)
            dbghelp_enum_modules(module_line, &target, indices, imageCount);
    }
}

// Kept out of line so that skip means the same in every build: when a thread traces itself, skip 0
// shows this function first and skip 1 begins with its caller.
__attribute__((noinline)) void dbghelp_log_thread_stack_trace(thread_t thread, dbghelp_text_callback callback,
                                                              void* context, uint32_t skip,
                                                              bool withModules) {
    if (thread == 0) return;
    dbghelp_stack_frame frames[50];
    uint32_t n = dbghelp_trace_stack(thread, skip, frames, 50);
    dbghelp_log_thread_stack_frames(thread, frames, n, callback, context, withModules);
}

void dbghelp_log_all_threads(dbghelp_text_callback callback, void* context, thread_t excludedThread) {
    thread_t threads[1024];
    size_t n = dbghelp_list_threads(threads, 1024);
    for (size_t i = 0; i < n; ++i) {
        // No thread has id 0, so passing 0 leaves none out.
        if (threads[i] == excludedThread) continue;
        dbghelp_stack_frame frames[50];
        uint32_t count = dbghelp_trace_stack(threads[i], 0, frames, 50);
        // Called with no frames as well, so a thread that could not be traced still gets its
        // header line.
        dbghelp_log_thread_stack_frames(threads[i], frames, count, callback, context, false);
        if (i + 1 < n) callback(context, "\n\n");
    }
}

}  // namespace crashy
