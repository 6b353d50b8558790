/*
 * Polls for conditions that another process or thread brings about. WaitUntil holds the only loop;
 * the path, socket and text waits just hand it a condition, and WaitDeadline supplies a limit that
 * the environment can override.
 */
#include "test_support/wait.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

std::chrono::milliseconds WaitDeadline() {
    // Text that isn't a number parses as 0 and, like a negative value, falls through to the
    // built-in limit.
    if (const char* text = std::getenv("TEST_WAIT_SECONDS")) {
        const long seconds = std::strtol(text, nullptr, 10);
        if (seconds > 0) return std::chrono::seconds(seconds);
    }
#ifdef TEST_SUPPORT_SANITIZED
    return std::chrono::seconds(120);
#else
    return std::chrono::seconds(30);
#endif
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (ready()) return true;
        // One last check catches a condition that came true after the previous one.
        if (std::chrono::steady_clock::now() >= end) return ready();
        std::this_thread::sleep_for(pause);
        // Pauses run 1, 2, 4 up to 64 ms, then stay there.
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
}

bool WaitForPath(const std::string& path, std::chrono::milliseconds deadline) {
    return WaitUntil(
        [&] {
            // lstat doesn't follow links, so a dangling symlink counts as present.
            struct stat st;
            return lstat(path.c_str(), &st) == 0;
        },
        deadline);
}

bool WaitForSocket(const std::string& path, std::chrono::milliseconds deadline) {
    return WaitUntil(
        [&] {
            struct stat st;
            return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        deadline);
}

bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds deadline) {
    return WaitUntil([&] { return ReadFile(path).find(text) != std::string::npos; }, deadline);
}

// A file that can't be opened reads as empty, which lets WaitForText start before the file exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace test_support
