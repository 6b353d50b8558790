// The check that the public calls on an instance make first.
#pragma once

#include "common/log.h"
#include "instance/instance.h"

// True for an instance whose initialisation has completed; otherwise the message is logged.
inline bool veskApiInitialized(const veskInstance* instance, const char* message) {
    if (instance != nullptr && instance->initialized) return true;
    VESK_LOG_ERROR("%s", message);
    return false;
}
