// Redirects a routine to a replacement by rewriting its first instructions into a jump, and hands
// back a re-entry island that runs the displaced instructions and continues in the routine, so
// that the replacement can still call the original code. x86-64 only.
#pragma once

namespace platform::function_hook {

enum class Result {
    Ok,
    InvalidArgument,
    UndecodableInstruction,  // an instruction that cannot be decoded or moved
    NoIsland,                // no memory within reach of the routine for the islands
    ProtectionFailed,        // the routine's code could not be made writable
};

// Jump stubs (a jump or an indirect jump through a pointer) in front of the routine are followed
// first. On failure a message goes to standard error and the routine is left as it was.
Result Override(void* routine, const void* replacement, void** reentry);

// The routine that a chain of jump stubs at address ends in.
void* ResolveJumpStubs(void* address);

}  // namespace platform::function_hook
