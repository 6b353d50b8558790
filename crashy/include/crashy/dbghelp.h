// Machine state for crash reports: stack walks by frame pointers, symbols and loaded images,
// register dumps, and the thread utilities crash capture needs (suspending the rest of the
// process, naming threads, finding the thread that runs a routine).
//
// A thread is named by its kernel thread id. Threads other than the caller can be inspected only
// while suspended (dbghelp_thread_suspender); the registers then come from the context that the
// suspend signal interrupted.
//
// Every text function hands its output to a text callback in pieces; the receiver appends them.
// These functions take no locks and allocate nothing of their own except symbol demangling.
#pragma once

#include "crashy/suspend.h"
#include <cstddef>
#include <cstdint>

#include <ucontext.h>

namespace crashy {

using thread_t = uint32_t;

struct dbghelp_stack_frame {
    uint64_t pc;  // program counter
    uint64_t fp;  // address of the frame's saved frame-pointer slot
    uint64_t sp;
    uint32_t index;  // position counted from the innermost recorded frame
    // Set when the frame is an interrupted context (a fault or a suspended thread): its program
    // counter is exact and its stack pointer is the thread's own, so a routine that had not set
    // up its frame yet can still be stepped out of.
    uint32_t interrupted;
};

struct dbghelp_symbol {
    char name[512];  // demangled, else raw; empty when the address has no symbol
    uint64_t offset;
    char identifier[64];  // the image's identifier
    uint32_t image_index;
    char file[256];  // source location; left empty
    uint32_t line;
};

struct dbghelp_module {
    uint64_t start;  // address of the image's ELF header
    uint64_t size;   // extent of the image's loaded segments
    char version[32];
    char identifier[64];
    char path[256];
    uint8_t uuid[16];  // the first 16 bytes of the ELF build-id, zero when absent
};

using dbghelp_text_callback = void (*)(void* context, const char* text);
using dbghelp_module_callback = void (*)(void* context, const dbghelp_module* module);

// Thread and process utilities.
bool dbghelp_is_debugger_connected();
void dbghelp_get_thread_stackinfo(thread_t thread, uint64_t* size, uint64_t* base, uint64_t* stackPointer);
void dbghelp_set_thread_name(const char* name);
void dbghelp_get_thread_name(thread_t thread, char* out, size_t size);
void dbghelp_get_pid_name(int pid, char* out, size_t size);
thread_t dbghelp_find_thread_with_symbol(const char* name);
void* dbghelp_find_symbol_address(const char* imagePath, const char* name);
// The threads of the process in the system's order; returns how many were written.
size_t dbghelp_list_threads(thread_t* out, size_t capacity);
// The interrupted context of a suspended thread, or null.
const ucontext_t* dbghelp_suspended_context(thread_t thread);

// Stack walking.
bool dbghelp_get_current_stack_frame(thread_t thread, dbghelp_stack_frame* frame);
bool dbghelp_get_next_stack_frame(const dbghelp_stack_frame* current, dbghelp_stack_frame* next);
uint32_t dbghelp_trace_stack(thread_t thread, uint32_t skip, dbghelp_stack_frame* frames, uint32_t capacity);
uint32_t dbghelp_trace_stack_with_start_frame(const dbghelp_stack_frame* start, dbghelp_stack_frame* frames,
                                              uint32_t capacity);
void dbghelp_get_stack_signature(thread_t thread, uint8_t out[16]);

struct StackFrame {
    uint64_t address;
};
bool IsEntryPoint(uint64_t address, const uint64_t* list, uint32_t count);
uint32_t GetNumFramesFromEntryPoint(const StackFrame* frames, uint32_t count, const uint64_t* list,
                                    uint32_t listCount);

// Images and symbols.
void dbghelp_get_image_identifier(const char* path, char* out, size_t size);
void dbghelp_get_image_version(const char* path, char* out, size_t size);
// Calls back for the images with the given indices (all when indices is null or count is 0), in
// ascending order of their header addresses.
void dbghelp_enum_modules(dbghelp_module_callback callback, void* context, const uint32_t* indices,
                          uint32_t count);
bool dbghelp_demangle(const char* name, char* out, size_t size);
void dbghelp_get_symbol(uint64_t address, dbghelp_symbol* symbol);
uint64_t dbghelp_get_module_relative_address(uint64_t address);

// Text output.
void dbghelp_format_symbol(char* out, size_t size, uint64_t address, uint32_t index,
                           const dbghelp_symbol* symbol);
void dbghelp_format_module(char* out, size_t size, const dbghelp_module* module);
void dbghelp_log_modules(dbghelp_text_callback callback, void* context);
void dbghelp_log_thread_registers(thread_t thread, dbghelp_text_callback callback, void* context);
void dbghelp_log_thread_stack_frames(thread_t thread, const dbghelp_stack_frame* frames, uint32_t count,
                                     dbghelp_text_callback callback, void* context, bool withModules);
void dbghelp_log_thread_stack_trace(thread_t thread, dbghelp_text_callback callback, void* context,
                                    uint32_t skip, bool withModules);
void dbghelp_log_all_threads(dbghelp_text_callback callback, void* context, thread_t excludedThread);

// Bounded formatting: as snprintf; snprintf_adv also advances out past what it wrote and lowers
// remaining by as much (never below one byte for the terminator).
int snprintf_safe(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
char* snprintf_adv(char* out, size_t& remaining, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reads a word of memory without faulting; false when the address is not readable.
bool dbghelp_read_memory(uint64_t address, void* out, size_t size);

}  // namespace crashy
