#include "platform/alert.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace platform {
namespace {

std::atomic<AlertHook> g_hook{&DefaultAlert};

void WriteAll(const std::string& s) {
    const char* p = s.data();
    size_t n = s.size();
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

AlertHook SetAlertHook(AlertHook hook) {
    return g_hook.exchange(hook ? hook : &DefaultAlert);
}

AlertResponse ShowAlert(const AlertRequest& request) {
    return g_hook.load()(request);
}

AlertResponse DefaultAlert(const AlertRequest& request) {
    std::string line = "[";
    line += request.title ? request.title : "";
    line += "] ";
    // One line: the body's line breaks become blanks.
    for (const char* p = request.body ? request.body : ""; *p; ++p) line += (*p == '\n') ? ' ' : *p;
    line += " [";
    line += request.defaultButton ? request.defaultButton : "";
    line += "]\n";
    WriteAll(line);
    return AlertResponse{AlertChoice::Default, false};
}

}  // namespace platform
