#include "platform/faultclaim.h"

#include <atomic>
#include <cstring>

namespace platform::faultclaim {

namespace {
// Constant-initialised: claims may come from static constructors.
std::atomic<const char*> s_owner{nullptr};
}  // namespace

bool Claim(const char* owner) {
    if (!owner) return false;
    const char* expected = nullptr;
    if (s_owner.compare_exchange_strong(expected, owner)) return true;
    return expected == owner || std::strcmp(expected, owner) == 0;
}

const char* Owner() {
    return s_owner.load();
}

}  // namespace platform::faultclaim
