// The log bridge for programs without the application (benchmarks, fuzz targets, tools): lines
// have nowhere to go, so each is formatted and dropped.
#include <oc/applog.h>

#include <cstdarg>
#include <cstdio>

namespace Bootstrapper {
void OcAppLogHandler(const char*, ocLogLevel, const char*, unsigned, const char* format, ...) {
    // Still format, so that a bad format or argument shows under the sanitizers.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
}
}  // namespace Bootstrapper
