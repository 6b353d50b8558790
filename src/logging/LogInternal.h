// What the parts of the library share beyond the public headers.
#pragma once

namespace prl::log::internal {

// Set by Startup, cleared by Shutdown.
bool IsStarted();
// Frees the calling thread's timestamp and identifier buffers and state word.
void FreeThreadValues();

}  // namespace prl::log::internal
