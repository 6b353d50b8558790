/*
 * Sends the server a request for a path that is unique to the call, then rereads the server's log
 * until a line holds that path. SettleServerLog runs both steps and gives up at once when the
 * request can't be sent, while IsLogMarker recognises the lines such requests leave.
 */
#include "test_support/server_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "test_support/wait.h"

namespace test_support {

namespace {

const char kMarker[] = "/.test-support-log-mark/";

// GET path over a fresh connection, read to the server's close (HTTP/1.0): false when unreachable.
bool Get(const std::string& address, uint16_t port, const std::string& path) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    bool ok = inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
              connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
    // A partial send counts as failure too.
    ok = ok && send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    const auto end = std::chrono::steady_clock::now() + WaitDeadline();
    char buffer[4096];
    while (ok && std::chrono::steady_clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        // Polling in 100 ms slices keeps a silent server from blocking past the deadline.
        if (poll(&p, 1, 100) <= 0) continue;
        // The reply is thrown away, so an error status such as 404 still counts as reached.
        if (read(s, buffer, sizeof buffer) <= 0) break;
    }
    close(s);
    return ok;
}

}  // namespace

bool SettleServerLog(const std::string& address, uint16_t port, const std::string& log) {
    static std::atomic<unsigned> next{0};
    // Process id plus counter: the second call in process 812 asks for
    // "/.test-support-log-mark/812-1".
    const std::string path = kMarker + std::to_string(getpid()) + "-" + std::to_string(next++);
    if (!Get(address, port, path)) return false;
    return WaitUntil([&] {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find(path) != std::string::npos) return true;
        return false;
    });
}

bool IsLogMarker(const std::string& line) { return line.find(kMarker) != std::string::npos; }

}  // namespace test_support
