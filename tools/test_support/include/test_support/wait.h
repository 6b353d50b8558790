// Waiting for something another process does: poll until it holds or a generous deadline passes.
// Tests check that a thing happened, never how long it took.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace test_support {

// 30 s, or 120 s under the sanitizers; TEST_WAIT_SECONDS, when set, gives another figure.
std::chrono::milliseconds WaitDeadline();

// Polls ready every few milliseconds (backing off to 50 ms) until it returns true: true then, false
// once the deadline has passed and one last look still said no.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds deadline = WaitDeadline());

// The path exists (any kind of file).
bool WaitForPath(const std::string& path, std::chrono::milliseconds deadline = WaitDeadline());
// The path is a socket.
bool WaitForSocket(const std::string& path, std::chrono::milliseconds deadline = WaitDeadline());
// The file exists and its content holds text.
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds deadline = WaitDeadline());

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace test_support
