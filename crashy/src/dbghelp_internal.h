// What crash capture and the stack walker share inside the library.
#pragma once

#include <ucontext.h>

#include <cstdint>

#include "crashy/dbghelp.h"

namespace crashy {

// The interrupted context of the thread whose crash is being handled, so that its registers and
// stack read as they were at the fault; null clears it.
void set_crash_context(thread_t thread, const ucontext_t* context);
// Whether pc is the kernel's signal return code, so that the frame above holds a signal context.
bool is_signal_trampoline(uint64_t pc);

}  // namespace crashy
