// Logging of the content-transfer library: everything goes to the application's log bridge on the
// channel "vesk".
#pragma once

#include <oc/applog.h>

#define VESK_LOG(level, ...) ::Bootstrapper::OcAppLogHandler("vesk", level, nullptr, 0, __VA_ARGS__)
#define VESK_LOG_ERROR(...) VESK_LOG(ocLogLevelError, __VA_ARGS__)
#define VESK_LOG_WARNING(...) VESK_LOG(ocLogLevelWarning, __VA_ARGS__)
#define VESK_LOG_INFO(...) VESK_LOG(ocLogLevelInfo, __VA_ARGS__)
#define VESK_LOG_DEBUG(...) VESK_LOG(ocLogLevelDebug, __VA_ARGS__)
