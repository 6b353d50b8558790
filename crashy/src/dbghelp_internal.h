// What crash capture and the stack walker share inside the library.
#pragma once

#include <ucontext.h>

#include <cstdint>

#include "crashy/dbghelp.h"

namespace crashy {

// Whether pc is the kernel's signal return code, so that the frame above holds a signal context.
bool is_signal_trampoline(uint64_t pc);

}  // namespace crashy
