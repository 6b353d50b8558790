#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include "Agent/Transport.h"

namespace Transport {

namespace {

// An address as /proc/net/tcp or tcp6 writes it: the words of the address in host order, then the
// port, in upper-case hex. v6 asks for the tcp6 form (an IPv4 address becomes its mapped form).
bool ProcAddress(const std::string& ip, long port, bool v6, std::string& out) {
    char text[64];
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
        if (!v6) {
            std::snprintf(text, sizeof text, "%08X:%04lX", static_cast<unsigned>(a4.s_addr), port);
        } else {
            std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04lX", 0u, 0u, static_cast<unsigned>(htonl(0xFFFF)),
                          static_cast<unsigned>(a4.s_addr), port);
        }
    } else if (v6 && inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
        uint32_t w[4];
        static_assert(sizeof w == sizeof a6.s6_addr);
        std::memcpy(w, a6.s6_addr, sizeof w);
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04lX", w[0], w[1], w[2], w[3], port);
    } else {
        return false;
    }
    out = text;
    return true;
}

// The table is read in one go and searched for the address pair, then the uid column (the fifth
// field after the remote address) is read.
bool FindIn(const char* table, const std::string& local, const std::string& remote, unsigned& uid) {
    std::FILE* f = std::fopen(table, "r");
    if (!f) return false;
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    const std::string key = " " + local + " " + remote + " ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const char* p = text.c_str() + at + key.size();
    for (int field = 0; field < 4; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ' && *p != '\n') ++p;
    }
    while (*p == ' ') ++p;
    char* end = nullptr;
    const unsigned long owner = std::strtoul(p, &end, 10);
    if (end == p) return false;
    uid = static_cast<unsigned>(owner);
    return true;
}

}  // namespace

bool FindTcpPeerUid(const std::string& peerIp, long peerPort, const std::string& localIp, long localPort,
                    unsigned& uid) {
    if (peerPort < 0 || peerPort > 65535 || localPort < 0 || localPort > 65535) return false;
    // The server side of the connection: its local end is our peer, its remote end is us.
    std::string local, remote;
    if (ProcAddress(peerIp, peerPort, false, local) && ProcAddress(localIp, localPort, false, remote) &&
        FindIn("/proc/net/tcp", local, remote, uid))
        return true;
    return ProcAddress(peerIp, peerPort, true, local) && ProcAddress(localIp, localPort, true, remote) &&
           FindIn("/proc/net/tcp6", local, remote, uid);
}

bool IsTrustedUid(unsigned uid) { return uid == 0 || uid == static_cast<unsigned>(geteuid()); }

}  // namespace Transport
