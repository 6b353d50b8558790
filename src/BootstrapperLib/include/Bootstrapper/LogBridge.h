// The log bridge of the content stack: Bootstrapper::OcAppLogHandler (declared in oc/applog.h) turns
// each call into one statement on a source named after the channel.
#pragma once

#include <oc/applog.h>

#include "prl/log/Log.h"

namespace Bootstrapper {

// The channel's source, made on first use and kept until the process ends.
const prl::log::Source& GetDiagLogSource(const char* channel);

}  // namespace Bootstrapper
