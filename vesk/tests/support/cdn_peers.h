// Real CDN peers for tests: Debian's nginx serving a folder on loopback addresses, and the fault
// server (tools/fault_server) that misbehaves on one address. Each is owned by the shared process
// guard: ended on every way out of the test, and with the thread that started it (start them from a
// thread that outlives them).
#pragma once

#include <test_support/process.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cdnpeers {

uint16_t FreePort();
// True once something accepts on address:port, polling up to the deadline.
bool AwaitListening(const std::string& address, uint16_t port, int deadlineMs);

// nginx serving dir/root on each address at one port; its access log is dir/access.log.
struct Nginx {
    std::string dir;
    std::string address;  // the first one it listens on
    uint16_t port = 0;
    // Directives added to the server block (for instance "limit_rate 64k;"), set before Start.
    std::string serverExtra;
    test_support::Process process;

    bool Start(const std::string& folder, std::vector<std::string> addresses = {"127.0.0.2", "127.0.0.3",
                                                                                 "127.0.0.6"},
               uint16_t atPort = 0);
    // The access log's lines once every request answered so far and at least expected in all are
    // there (a bounded wait: nginx logs a request after its last byte has gone).
    std::vector<std::string> Log(size_t expected) const;
    // Waits until the log holds every request answered so far.
    void Settle() const;
    // The access log's lines as they are now.
    std::vector<std::string> Lines() const;
    void Stop();
    ~Nginx() { Stop(); }
};

// The fault server on one address, stopped when its standard input closes (else killed).
struct FaultServer {
    test_support::Process process;
    int input = -1;
    bool StartFrom(const char* sourceDir, const std::string& address, uint16_t port, const std::string& root,
                   const std::string& fault);
#ifdef PARLON_SOURCE_DIR
    bool Start(const std::string& address, uint16_t port, const std::string& root, const std::string& fault) {
        return StartFrom(PARLON_SOURCE_DIR, address, port, root, fault);
    }
#endif
    void Stop();
    ~FaultServer() { Stop(); }
};

}  // namespace cdnpeers
