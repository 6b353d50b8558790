#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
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

bool FindIn(const char* table, const std::string& local, const std::string& remote, unsigned& uid) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state, queues, timer, retransmits;
        unsigned owner = 0;
        if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> owner)) continue;
        if (l == local && r == remote) {
            uid = owner;
            return true;
        }
    }
    return false;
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
