// Logging of the storage library: everything goes to the application's log bridge on the channel
// "qelt".
#pragma once

#include <oc/applog.h>

#define QEL_LOG(level, ...) ::Bootstrapper::OcAppLogHandler("qelt", level, __FILE__, __LINE__, __VA_ARGS__)
#define QEL_LOG_ERROR(...) QEL_LOG(ocLogLevelError, __VA_ARGS__)
#define QEL_LOG_WARNING(...) QEL_LOG(ocLogLevelWarning, __VA_ARGS__)
#define QEL_LOG_INFO(...) QEL_LOG(ocLogLevelInfo, __VA_ARGS__)
#define QEL_LOG_DEBUG(...) QEL_LOG(ocLogLevelDebug, __VA_ARGS__)
