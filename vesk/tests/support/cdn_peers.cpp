/*
 * Runs nginx and a Python fault server as child processes and reports each as started only once it
 * accepts connections. Nginx::Start writes a configuration into the test's folder, spawns the
 * server and, unless given a port, tries again on another one when the bind fails. Reading the log
 * through Log first settles it using the stored address and port, which Stop disables by clearing
 * the address. The fault server lives as long as the write end of a pipe held here stays open, so
 * its Stop closes that end before waiting.
 */
#include "cdn_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <test_support/server_log.h>
#include <test_support/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>

namespace cdnpeers {

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. Closing the
// socket gives the port up again, so nothing reserves it for the caller.
uint16_t FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Each poll uses a new socket, since one whose connect failed cannot be relied on for another try.
// The address must be a numeric IPv4 one. deadlineMs is a minimum: a longer shared wait deadline
// wins.
bool AwaitListening(const std::string& address, uint16_t port, int deadlineMs) {
    return test_support::WaitUntil(
        [&] {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
            bool up = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            close(s);
            return up;
        },
        std::max(std::chrono::milliseconds(deadlineMs), test_support::WaitDeadline()));
}

bool Nginx::Start(const std::string& folder, std::vector<std::string> addresses, uint16_t atPort) {
    dir = folder;
    address = addresses.empty() ? std::string() : addresses.front();
    // A free port can be taken by another test between the probe and nginx's bind. nginx then
    // retries its bind for a while and exits, and meanwhile the port answers for the other server:
    // only the pid file, written once every listening socket is bound, says the port is ours.
    const std::string pidFile = dir + "/nginx.pid";
    // A port the caller asked for gets one attempt; otherwise there are up to eight, each with a
    // newly probed port.
    for (int attempt = 0; attempt < (atPort != 0 ? 1 : 8); ++attempt) {
        port = atPort != 0 ? atPort : FreePort();
        std::ofstream conf(dir + "/nginx.conf");
        // Staying in the foreground as a single process keeps nginx itself under the process
        // guard; as a daemon, the spawned process would exit and leave the server running.
        conf << "daemon off; master_process off; pid " << pidFile << "; error_log " << dir << "/error.log;\n"
             << "events { worker_connections 256; }\n"
             << "http { log_format t '$server_addr \"$request\" \"$http_range\" \"$http_cache_control\" $status "
                "$body_bytes_sent $connection';\n"
             << "  access_log " << dir << "/access.log t;\n"
             << "  client_body_temp_path " << dir << "/b; proxy_temp_path " << dir << "/p; fastcgi_temp_path " << dir
             << "/f; uwsgi_temp_path " << dir << "/u; scgi_temp_path " << dir << "/s;\n"
             << "  server {";
        for (const std::string& a : addresses) conf << " listen " << a << ":" << port << ";";
        conf << " root " << dir << "/root; " << serverExtra << " }\n}\n";
        conf.close();
        // A pid file left by an earlier attempt or start would otherwise pass for proof that this
        // one has bound.
        unlink(pidFile.c_str());
        if (!process.Spawn({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"})) return false;
        bool bound = false;
        test_support::WaitUntil(
            [&] {
                // Returning true only ends the wait early; `bound` stays false, so the attempt
                // counts as failed.
                if (!process.Running()) return true;  // exited: a bind failed
                bound = access(pidFile.c_str(), F_OK) == 0;
                return bound;
            },
            std::max(std::chrono::milliseconds(8000), test_support::WaitDeadline()));
        if (bound) {
            bool up = true;
            for (const std::string& a : addresses) up = up && AwaitListening(a, port, 4000);
            if (up && process.Running()) return true;
        }
        process.Stop();
    }
    return false;
}

// If the wait runs out, this returns the lines there are, possibly fewer than expected, so callers
// should check the count.
std::vector<std::string> Nginx::Log(size_t expected) const {
    Settle();
    std::vector<std::string> lines;
    test_support::WaitUntil([&] {
        lines = Lines();
        return lines.size() >= expected;
    });
    return lines;
}

void Nginx::Settle() const {
    if (!address.empty() && port != 0) test_support::SettleServerLog(address, port, dir + "/access.log");
}

// Marker lines are left out, so the result and the count Log waits for cover the other requests
// only.
std::vector<std::string> Nginx::Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir + "/access.log");
    for (std::string l; std::getline(in, l);)
        if (!test_support::IsLogMarker(l)) lines.push_back(l);
    return lines;
}

void Nginx::Stop() {
    process.Stop();
    address.clear();  // it has logged all it will
}

bool FaultServer::StartFrom(const char* sourceDir, const std::string& address, uint16_t port,
                            const std::string& root, const std::string& fault) {
    const std::string script = std::string(sourceDir) + "/tools/fault_server/fault_server.py";
    int fds[2];
    // Close-on-exec keeps the write end out of spawned children. A child holding a copy would keep
    // the pipe open, and closing ours would no longer end the server's input.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    test_support::SpawnOptions options;
    options.stdinFd = fds[0];
    options.stdoutPath = "/dev/null";
    const bool started = process.Spawn(
        {"python3", script, address, std::to_string(port), root, fault}, options);
    close(fds[0]);
    // Kept even if the spawn failed; Stop closes it in either case.
    input = fds[1];
    return started && AwaitListening(address, port, 6000) && process.Running();
}

void FaultServer::Stop() {
    if (input >= 0) close(input);
    // Marks the pipe as closed, so a second Stop, such as the destructor's, does not close a
    // descriptor number that may have been reused.
    input = -1;
    // It ends when its standard input closes; what is left of it after a moment is killed.
    if (process.Owned()) process.Wait(std::chrono::seconds(2));
    process.Stop();
}

}  // namespace cdnpeers
