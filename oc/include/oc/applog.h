// The log bridge of the content stack: the libraries of the content stack log through this one
// function, which the application defines.
#pragma once

enum ocLogLevel {
    ocLogLevelDebug = 1,
    ocLogLevelInfo = 2,
    ocLogLevelWarning = 3,
    ocLogLevelError = 4,
};

namespace Bootstrapper {
void OcAppLogHandler(const char* channel, ocLogLevel level, const char* file, unsigned line,
                     const char* format, ...) __attribute__((format(printf, 5, 6)));
}  // namespace Bootstrapper
