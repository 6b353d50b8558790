// SIGSEGV, SIGBUS, SIGILL and SIGFPE have one owner per process: crash capture or the older core's
// fault catcher, whichever claims them first. The other installs no handler for them.
#pragma once

namespace platform::faultclaim {

// True for the first claimant, and again for the owner itself; false for anyone else.
bool Claim(const char* owner);
// The owner's name, or null while the signals are unclaimed.
const char* Owner();

}  // namespace platform::faultclaim
