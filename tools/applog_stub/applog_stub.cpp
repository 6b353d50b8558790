// Stand-in for the application's log bridge: writes each line to stderr and keeps the last
// lines so that tests can look for a message.
#include <oc/applog.h>

#include "testlog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {
std::mutex g_lock;
std::vector<std::string> g_lines;
}  // namespace

namespace Bootstrapper {
void OcAppLogHandler(const char* channel, ocLogLevel level, const char*, unsigned, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "[%s:%d] %s\n", channel, int(level), text);
    std::lock_guard<std::mutex> hold(g_lock);
    g_lines.push_back(std::string(channel) + "|" + std::to_string(int(level)) + "|" + text);
    if (g_lines.size() > 1000) g_lines.erase(g_lines.begin(), g_lines.begin() + 500);
}
}  // namespace Bootstrapper

namespace testlog {
void Clear() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_lines.clear();
}
std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_lines;
}
bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (const auto& l : g_lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}
}  // namespace testlog
