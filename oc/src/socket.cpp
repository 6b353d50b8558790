/*
 * Wraps the system's socket calls in functions that report an ocResult instead of errno. Families,
 * types, protocols, flags and addresses are translated to system values on the way in, and
 * toSystem and ocMakeSocketAddress convert addresses in the two directions. Socket options go
 * through one table, which the set and get functions read in opposite order. Name lookup fills a
 * resolver that is then walked entry by entry, and waiting is offered both through poll and
 * through select with sets that remember their highest descriptor.
 */
#include "oc/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "oc/multitostring.h"

namespace {

// The result for what this layer refuses by itself; failures of a system call are reported through
// ocErrnoResult instead.
const ocResult kInvalidArgument = ocInternalResult(ocInternalCode::InvalidArgument);

// Startups not yet matched by a terminate. Only the steps from 0 to 1 and from 1 to 0 run the
// caller's hooks.
std::atomic<int32_t> s_users{0};

// Bytes of a local address as the system sees it: the family and our 104-byte path.
constexpr socklen_t kLocalLength = socklen_t(offsetof(sockaddr_un, sun_path) + 104);

// On false, out is left unset, so test the result before using it. Unspecified is accepted here
// because sockets and lookup hints may carry it, while toSystem has its own switch that refuses
// it.
bool systemFamily(int32_t f, int& out) {
    switch (f) {
        case ocAddressFamilyUnspecified:
            out = AF_UNSPEC;
            return true;
        case ocAddressFamilyLocal:
            out = AF_UNIX;
            return true;
        case ocAddressFamilyIPv4:
            out = AF_INET;
            return true;
        case ocAddressFamilyIPv6:
            out = AF_INET6;
            return true;
        default:
            return false;
    }
}

// Unlike systemFamily this cannot fail: a family without a counterpart becomes
// ocAddressFamilyOther, which systemFamily will not take back.
int32_t ourFamily(int f) {
    switch (f) {
        case AF_UNSPEC:
            return ocAddressFamilyUnspecified;
        case AF_UNIX:
            return ocAddressFamilyLocal;
        case AF_INET:
            return ocAddressFamilyIPv4;
        case AF_INET6:
            return ocAddressFamilyIPv6;
        default:
            return ocAddressFamilyOther;
    }
}

// Our number is the index into the table, so the order of the entries is part of the interface: 0
// gives SOCK_STREAM, 1 SOCK_DGRAM and 2 SOCK_RAW.
bool systemType(int32_t t, int& out) {
    static const int kTypes[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
    if (t < 0 || t > 2) return false;
    out = kTypes[t];
    return true;
}

int32_t ourType(int t) {
    switch (t) {
        case SOCK_STREAM:
            return ocSocketTypeStream;
        case SOCK_DGRAM:
            return ocSocketTypeDatagram;
        case SOCK_RAW:
            return ocSocketTypeRaw;
        default:
            return ocSocketTypeOther;
    }
}

// Indexed like systemType. Entry 2 is the system's 0, which lets it pick the usual protocol for
// the socket type; ourProtocol has to stay the inverse of this table.
bool systemProtocol(int32_t p, int& out) {
    static const int kProtocols[] = {IPPROTO_TCP, IPPROTO_UDP, 0, IPPROTO_ICMP, IPPROTO_RAW};
    if (p < 0 || p > 4) return false;
    out = kProtocols[p];
    return true;
}

int32_t ourProtocol(int p) {
    switch (p) {
        case IPPROTO_TCP:
            return ocProtocolTCP;
        case IPPROTO_UDP:
            return ocProtocolUDP;
        case 0:
            return ocProtocolDefault;
        case IPPROTO_ICMP:
            return ocProtocolICMP;
        case IPPROTO_RAW:
            return ocProtocolRawIP;
        default:
            return ocProtocolOther;
    }
}

// Sends never raise SIGPIPE: Linux has no per-socket switch for it, so every send asks.
int systemMsgFlags(uint32_t flags) {
    // Bits other than the two tested below are dropped without an error. Receiving calls take
    // MSG_NOSIGNAL out again, since it concerns sends only.
    int f = MSG_NOSIGNAL;
    if (flags & ocMsgOutOfBand) f |= MSG_OOB;
    if (flags & ocMsgPeek) f |= MSG_PEEK;
    return f;
}

// The system form of an address of a known family; false for any other family, which is refused
// here rather than handed to the system (connect with an unspecified family would disconnect).
bool toSystem(const ocSocketAddress& a, sockaddr_storage& ss, socklen_t& len) {
    // Clears what the cases below do not set, such as the padding of sockaddr_in, so that no stack
    // bytes reach the system.
    memset(&ss, 0, sizeof ss);
    switch (a.family) {
        case ocAddressFamilyLocal: {
            auto* un = reinterpret_cast<sockaddr_un*>(&ss);
            un->sun_family = AF_UNIX;
            // All 104 bytes are copied whatever the length of the path. They fit, because sun_path
            // holds 108 bytes on Linux, and the reported length is the same for every local
            // address.
            memcpy(un->sun_path, a.local.path, 104);
            len = kLocalLength;
            return true;
        }
        case ocAddressFamilyIPv6: {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(a.v6.port);
            in6->sin6_flowinfo = htonl(a.v6.flowInfo);
            memcpy(&in6->sin6_addr, a.v6.address.bytes, 16);
            in6->sin6_scope_id = htonl(a.v6.scopeId);
            len = sizeof(sockaddr_in6);
            return true;
        }
        case ocAddressFamilyIPv4: {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            // Ports are in host order on our side and in network order on the system's: 8080 is
            // 0x1F90 and goes out as the bytes 1F 90. Address bytes are already in network order,
            // so they are copied unchanged.
            in->sin_port = htons(a.v4.port);
            memcpy(&in->sin_addr, a.v4.address.bytes, 4);
            len = sizeof(sockaddr_in);
            return true;
        }
        default:
            return false;
    }
}

// Kinds of the option table: what the caller passes, and what the system takes.
enum class Caller { None, Bool, Int, Duration, Group };
enum class System { Flag, Int, Linger, Group, Ignored };

// One option: caller fixes the smallest accepted value and how it is read or written, system picks
// the call that is made. Flag and Ignored rows do not use level and name.
struct OptionRow {
    int level;
    int name;
    Caller caller;
    System system;
};

// Indexed by the ocSocketOption number, so rows must keep the order of that enumeration, and the
// limit of 15 in the set and get functions must move with the size. Rows 2 and 3 share SO_LINGER:
// the one without a value turns lingering off, the one with a duration turns it on. Rows 11 and 14
// both reach TCP_KEEPIDLE.
const OptionRow kOptions[16] = {
    {0, 0, Caller::Bool, System::Flag},
    {SOL_SOCKET, SO_KEEPALIVE, Caller::Bool, System::Int},
    {SOL_SOCKET, SO_LINGER, Caller::None, System::Linger},
    {SOL_SOCKET, SO_LINGER, Caller::Duration, System::Linger},
    // Linux always picks ephemeral ports at random; there is nothing to switch.
    {SOL_SOCKET, 0, Caller::Bool, System::Ignored},
    {SOL_SOCKET, SO_SNDBUF, Caller::Int, System::Int},
    {SOL_SOCKET, SO_RCVBUF, Caller::Int, System::Int},
    {SOL_SOCKET, SO_REUSEADDR, Caller::Bool, System::Int},
    {IPPROTO_IP, IP_ADD_MEMBERSHIP, Caller::Group, System::Group},
    {IPPROTO_IP, IP_MULTICAST_LOOP, Caller::Bool, System::Int},
    {IPPROTO_IP, IP_MULTICAST_TTL, Caller::Int, System::Int},
    {IPPROTO_TCP, TCP_KEEPIDLE, Caller::Duration, System::Int},
    {IPPROTO_TCP, TCP_KEEPINTVL, Caller::Duration, System::Int},
    {IPPROTO_TCP, TCP_KEEPCNT, Caller::Int, System::Int},
    {IPPROTO_TCP, TCP_KEEPIDLE, Caller::Duration, System::Int},
    {IPPROTO_TCP, TCP_NODELAY, Caller::Bool, System::Int},
};

// The least number of bytes a caller must supply; a larger buffer is accepted and its tail
// ignored.
size_t callerSize(Caller c) {
    switch (c) {
        case Caller::None:
            return 0;
        case Caller::Bool:
            return sizeof(bool);
        case Caller::Int:
            return sizeof(int);
        case Caller::Duration:
            return sizeof(ocDuration);
        case Caller::Group:
            return sizeof(ocMulticastGroup);
    }
    return 0;
}

// For calls that return 0 on success. Use it directly on the call, since another system call in
// between could overwrite errno. Calls that return a count or a descriptor need their own test.
ocResult systemResult(int r) {
    return r == 0 ? ocResult::Success : ocErrnoResult();
}

}  // namespace

ocSocketFdSet::ocSocketFdSet() {
    ocSocketFdSetZero(*this);
}

// fetch_add returns the count before the call, so with several threads starting at once exactly
// one sees 0 and runs start. The others return Success without waiting for it, and the count stays
// raised whatever start returns.
ocResult ocSocketStartup(ocMemoryAllocator& allocator, ocSocketStartFunc start, void* context) {
    if (s_users.fetch_add(1) == 0 && start) return start(allocator, context);
    return ocResult::Success;
}

// The old count of 1 marks the last user, which alone runs stop. Calls must balance: one terminate
// too many leaves -1, and the next startup would then not see 0 and would skip its hook.
ocResult ocSocketTerminate(ocMemoryAllocator& allocator, ocSocketStartFunc stop, void* context) {
    if (s_users.fetch_sub(1) == 1 && stop) return stop(allocator, context);
    return ocResult::Success;
}

ocResult ocOpenSocket(ocAddressFamily family, ocSocketType type, ocProtocol protocol, ocSocket& out) {
    // Set before anything can fail, so each error path leaves an invalid socket and not an old
    // number.
    out = ocInvalidSocket;
    int f, t, p;
    if (!systemFamily(family, f) || !systemType(type, t) || !systemProtocol(protocol, p))
        return kInvalidArgument;
    // Close-on-exec is requested together with the creation. Setting it in a second call would
    // leave a gap in which another thread's fork and exec could inherit the descriptor.
    const int s = socket(f, t | SOCK_CLOEXEC, p);
    if (s < 0) return ocErrnoResult();
    out = s;
    SetDefaultSockOptions(s);
    return ocResult::Success;
}

int SetDefaultSockOptions(ocSocket) {
    // Nothing to set: every send of this layer passes MSG_NOSIGNAL instead.
    return 0;
}

// Do not repeat the call after an error: Linux releases the descriptor even when close reports an
// interruption, and the number may already belong to another thread's file.
ocResult ocCloseSocket(ocSocket s) {
    return systemResult(close(s));
}

ocResult ocBind(ocSocket s, const ocSocketAddress& address) {
    sockaddr_storage ss;
    socklen_t len;
    if (!toSystem(address, ss, len)) return kInvalidArgument;
    return systemResult(bind(s, reinterpret_cast<sockaddr*>(&ss), len));
}

// On a non-blocking socket the usual outcome is EINPROGRESS, which ocGetSocketResult turns into
// ocSocketInProgress. Wait until the socket is writable, then read the outcome with
// ocGetSocketError.
ocResult ocConnect(ocSocket s, const ocSocketAddress& address) {
    sockaddr_storage ss;
    socklen_t len;
    if (!toSystem(address, ss, len)) return kInvalidArgument;
    return systemResult(connect(s, reinterpret_cast<sockaddr*>(&ss), len));
}

ocResult ocListen(ocSocket s, uint32_t backlog) {
    // Dropping the top bit keeps the int from going negative: 0xffffffff becomes 0x7fffffff. Linux
    // then lowers the value to its own limit.
    return systemResult(listen(s, int(backlog & 0x7fffffff)));
}

ocResult ocAccept(ocSocket s, ocSocketAddress* peer, ocSocket& out) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // An accepted socket does not inherit close-on-exec or non-blocking mode from the listener on
    // Linux. The first is asked for here; the second is up to the caller.
    const int c = accept4(s, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c < 0) {
        out = ocInvalidSocket;
        return ocErrnoResult();
    }
    out = c;
    if (peer) *peer = ocMakeSocketAddress(reinterpret_cast<sockaddr*>(&ss));
    return ocResult::Success;
}

ocResult ocShutdownSocket(ocSocket s, ocSocketShutdownMode mode) {
    // The mode goes through as a number without a table, so its enumerators have to equal SHUT_RD,
    // SHUT_WR and SHUT_RDWR.
    return systemResult(shutdown(s, int(mode)));
}

// Success does not mean that everything went out: a stream may take fewer bytes than length, so go
// on from *sent. A failure stores 0 there, never the -1 of the system call.
ocResult ocSend(ocSocket s, const void* data, uint32_t length, uint32_t flags, uint32_t* sent) {
    const ssize_t n = send(s, data, length, systemMsgFlags(flags));
    if (sent) *sent = n < 0 ? 0 : uint32_t(n);
    return n < 0 ? ocErrnoResult() : ocResult::Success;
}

// On a stream, Success with 0 bytes received for a non-zero length means that the peer has
// finished sending.
ocResult ocRecv(ocSocket s, void* buffer, uint32_t length, uint32_t flags, uint32_t* received) {
    const ssize_t n = recv(s, buffer, length, systemMsgFlags(flags) & ~MSG_NOSIGNAL);
    if (received) *received = n < 0 ? 0 : uint32_t(n);
    return n < 0 ? ocErrnoResult() : ocResult::Success;
}

ocResult ocSendTo(ocSocket s, const void* data, uint32_t length, uint32_t flags, uint32_t* sent,
                  const ocSocketAddress* to) {
    sockaddr_storage ss;
    socklen_t len = 0;
    // Without a destination this acts as a plain send on a connected socket. With a refused one,
    // *sent is still cleared, as on every other failure.
    if (to && !toSystem(*to, ss, len)) {
        if (sent) *sent = 0;
        return kInvalidArgument;
    }
    const ssize_t n = sendto(s, data, length, systemMsgFlags(flags),
                             to ? reinterpret_cast<sockaddr*>(&ss) : nullptr, to ? len : 0);
    if (sent) *sent = n < 0 ? 0 : uint32_t(n);
    return n < 0 ? ocErrnoResult() : ocResult::Success;
}

// The sender's address is stored only on success. A datagram longer than the buffer loses its
// tail, and the count covers just the part that was stored.
ocResult ocRecvFrom(ocSocket s, void* buffer, uint32_t length, uint32_t flags, uint32_t* received,
                    ocSocketAddress* from) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    const ssize_t n = recvfrom(s, buffer, length, systemMsgFlags(flags) & ~MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&ss), &len);
    if (received) *received = n < 0 ? 0 : uint32_t(n);
    if (n < 0) return ocErrnoResult();
    if (from) *from = ocMakeSocketAddress(reinterpret_cast<sockaddr*>(&ss));
    return ocResult::Success;
}

// The typed overloads all end here. The value is first brought to an int according to the row's
// caller kind, then handed over in the form its system kind needs; a group skips the int and is
// copied whole.
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, const void* value, uint32_t size) {
    if (option > 15) return kInvalidArgument;
    const OptionRow& row = kOptions[option];
    // Only the size is compared, not the type: a bool given for an Int row is refused because 1 is
    // less than 4. Rows that take no value ignore both arguments.
    if (row.caller != Caller::None && (!value || size < callerSize(row.caller))) return kInvalidArgument;
    int asInt = 0;
    switch (row.caller) {
        case Caller::Bool:
            asInt = *static_cast<const bool*>(value) ? 1 : 0;
            break;
        case Caller::Int:
            memcpy(&asInt, value, sizeof asInt);
            break;
        case Caller::Duration: {
            ocDuration d;
            memcpy(&d, value, sizeof d);
            // The system takes whole seconds, so the fraction is cut: 1,500,000,000 ns gives 1 and
            // 999,999,999 ns gives 0. The clamp stops a very long duration from wrapping when it
            // is narrowed to int.
            const int64_t seconds = d.ns / 1000000000;
            asInt = int(seconds > INT_MAX ? INT_MAX : seconds < INT_MIN ? INT_MIN : seconds);
            break;
        }
        default:
            break;
    }
    switch (row.system) {
        case System::Flag: {
            // The current flags are read first because F_SETFL replaces them all; writing
            // O_NONBLOCK alone would clear the others, such as O_APPEND.
            const int flags = fcntl(s, F_GETFL);
            if (flags < 0) return ocErrnoResult();
            return systemResult(fcntl(s, F_SETFL, asInt ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
        }
        case System::Int:
            return systemResult(setsockopt(s, row.level, row.name, &asInt, sizeof asInt));
        case System::Linger: {
            linger l{};
            // Without a duration the zeroed struct switches lingering off. A duration of 0 is a
            // different setting, {1, 0}, with which close drops unsent data and resets a TCP
            // connection.
            if (row.caller == Caller::Duration) l = {1, asInt};
            return systemResult(setsockopt(s, row.level, row.name, &l, sizeof l));
        }
        case System::Group: {
            ip_mreq m;
            // Copied byte for byte, so ocMulticastGroup must be laid out like ip_mreq: the group's
            // address, then that of the local interface.
            memcpy(&m, value, sizeof m);
            return systemResult(setsockopt(s, row.level, row.name, &m, sizeof m));
        }
        case System::Ignored: {
            // Still report a bad descriptor.
            int type;
            socklen_t len = sizeof type;
            return systemResult(getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len));
        }
    }
    return kInvalidArgument;
}

// Succeeds only for rows that take no value; any other row refuses the null pointer.
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option) {
    return ocSetSocketOption(s, option, nullptr, 0);
}
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, bool value) {
    return ocSetSocketOption(s, option, &value, sizeof value);
}
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, int value) {
    return ocSetSocketOption(s, option, &value, sizeof value);
}
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, ocDuration value) {
    return ocSetSocketOption(s, option, &value, sizeof value);
}
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, const ocInetAddress& value) {
    return ocSetSocketOption(s, option, &value, sizeof value);
}
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, const ocMulticastGroup& value) {
    return ocSetSocketOption(s, option, &value, sizeof value);
}

// The reverse of setting: the system kind is read into an int first, then converted to the
// caller's type. The caller's value is written only after every check has passed, so a failure
// leaves it as it was.
ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, void* value, uint32_t size) {
    if (option > 15) return kInvalidArgument;
    const OptionRow& row = kOptions[option];
    if (row.caller != Caller::None && (!value || size < callerSize(row.caller))) return kInvalidArgument;
    int asInt = 0;
    switch (row.system) {
        case System::Flag: {
            // Not readable as an option: let the system refuse it.
            int dummy;
            socklen_t len = sizeof dummy;
            if (getsockopt(s, SOL_SOCKET, -1, &dummy, &len) != 0) return ocErrnoResult();
            return kInvalidArgument;
        }
        case System::Int: {
            socklen_t len = sizeof asInt;
            // The answer may differ from what was set: Linux doubles SO_SNDBUF and SO_RCVBUF for
            // its bookkeeping, so 65536 normally reads back as 131072.
            if (getsockopt(s, row.level, row.name, &asInt, &len) != 0) return ocErrnoResult();
            if (len != sizeof asInt) return kInvalidArgument;
            break;
        }
        case System::Linger: {
            linger l{};
            socklen_t len = sizeof l;
            if (getsockopt(s, row.level, row.name, &l, &len) != 0) return ocErrnoResult();
            // With lingering off there is no time to report. Returning 0 would be mistaken for the
            // setting that resets on close.
            if (len != sizeof l || !l.l_onoff) return kInvalidArgument;
            asInt = l.l_linger;
            break;
        }
        case System::Group: {
            ip_mreq m;
            socklen_t len = sizeof m;
            if (getsockopt(s, row.level, row.name, &m, &len) != 0) return ocErrnoResult();
            if (len != sizeof m) return kInvalidArgument;
            memcpy(value, &m, sizeof m);
            return ocResult::Success;
        }
        case System::Ignored: {
            int type;
            socklen_t len = sizeof type;
            if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return ocErrnoResult();
            // Ports are picked at random whatever was set, so the answer is true for any valid
            // socket.
            asInt = 1;
            break;
        }
    }
    switch (row.caller) {
        case Caller::Bool:
            *static_cast<bool*>(value) = asInt != 0;
            break;
        case Caller::Int:
            memcpy(value, &asInt, sizeof asInt);
            break;
        case Caller::Duration: {
            // Widened before multiplying: 3 seconds are already 3,000,000,000 ns, more than an int
            // holds, while even INT_MAX seconds fit in 64 bits.
            const ocDuration d(int64_t(asInt) * 1000000000);
            memcpy(value, &d, sizeof d);
            break;
        }
        default:
            break;
    }
    return ocResult::Success;
}

ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, bool& value) {
    return ocGetSocketOption(s, option, &value, sizeof value);
}
ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, int& value) {
    return ocGetSocketOption(s, option, &value, sizeof value);
}
ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, ocDuration& value) {
    return ocGetSocketOption(s, option, &value, sizeof value);
}
ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, ocInetAddress& value) {
    return ocGetSocketOption(s, option, &value, sizeof value);
}
ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, ocMulticastGroup& value) {
    return ocGetSocketOption(s, option, &value, sizeof value);
}

ocResult ocSetKeepAlive(ocSocket s, bool on) {
    return ocSetSocketOption(s, ocSocketOptionKeepAlive, on);
}

// Stops at the first failure and does not undo the steps before it, so keep-alive can be left on
// with the old times. When switching off, the times are not touched.
ocResult ocSetKeepAlive(ocSocket s, bool on, ocDuration idle, ocDuration interval) {
    ocResult r = ocSetSocketOption(s, ocSocketOptionKeepAlive, on);
    if (!(r == ocResult::Success) || !on) return r;
    r = ocSetSocketOption(s, ocSocketOptionKeepAliveTime, idle);
    if (!(r == ocResult::Success)) return r;
    return ocSetSocketOption(s, ocSocketOptionKeepInterval, interval);
}

// Example: idle 60 s, interval 10 s and 5 probes give up on a silent peer after about 60 + 5 * 10
// = 110 s.
ocResult ocSetKeepAlive(ocSocket s, bool on, ocDuration idle, ocDuration interval, int32_t probes) {
    const ocResult r = ocSetKeepAlive(s, on, idle, interval);
    if (!(r == ocResult::Success) || !on) return r;
    return ocSetSocketOption(s, ocSocketOptionKeepCount, int(probes));
}

ocResult ocGetPeerName(ocSocket s, ocSocketAddress& address) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return ocErrnoResult();
    address = ocMakeSocketAddress(reinterpret_cast<sockaddr*>(&ss));
    return ocResult::Success;
}

// After binding to port 0, this is the way to learn which port the system chose.
ocResult ocGetSockName(ocSocket s, ocSocketAddress& address) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return ocErrnoResult();
    address = ocMakeSocketAddress(reinterpret_cast<sockaddr*>(&ss));
    return ocResult::Success;
}

ocResult ocGetHostName(char* buffer, size_t size) {
    return systemResult(gethostname(buffer, size));
}

uint32_t ocGetHostNameBufferSize() {
    // Room for 255 characters and the terminating zero; host names on Linux are at most 64
    // characters long.
    return 256;
}

// Merges two outcomes, so the caller cannot tell a failed query from an error that was waiting on
// the socket. Use the other overload where that matters.
ocResult ocGetSocketError(ocSocket s) {
    ocResult pending;
    const ocResult r = ocGetSocketError(s, pending);
    return r == ocResult::Success ? pending : r;
}

// Reading SO_ERROR also clears it: a second call reports Success unless a new error has come up,
// so keep the first answer. When the query itself fails, pending is not written.
ocResult ocGetSocketError(ocSocket s, ocResult& pending) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return ocErrnoResult();
    pending = err ? ocPosixResult(err) : ocResult::Success;
    return ocResult::Success;
}

// Compares against each errno in its encoded form; whatever is not listed becomes ocSocketFailure.
// ETIMEDOUT also covers a select of this layer that ran out of time.
ocSocketResult ocGetSocketResult(ocResult result) {
    if (result == ocResult::Success) return ocSocketSuccess;
    const struct {
        int err;
        ocSocketResult code;
    } kTable[] = {
        {EINPROGRESS, ocSocketInProgress},
        {EAGAIN, ocSocketWouldBlock},
        {ENOMEM, ocSocketOutOfMemory},
        {ENETDOWN, ocSocketNetworkDown},
        {ECONNREFUSED, ocSocketConnectionRefused},
        {ECONNRESET, ocSocketConnectionReset},
        {EINTR, ocSocketInterrupted},
        {EBADF, ocSocketBadSocket},
        {EINVAL, ocSocketInvalidArgument},
        {ETIMEDOUT, ocSocketTimedOut},
        {EOPNOTSUPP, ocSocketNotSupported},
    };
    for (const auto& row : kTable)
        if (result == ocPosixResult(row.err)) return row.code;
    return ocSocketFailure;
}

// Writes the address without its port. A family with no text form gives an empty string.
size_t ocToString(char* buffer, size_t size, const ocSocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = "";
    switch (address.family) {
        case ocAddressFamilyIPv4:
            inet_ntop(AF_INET, address.v4.address.bytes, text, sizeof text);
            break;
        case ocAddressFamilyIPv6:
            inet_ntop(AF_INET6, address.v6.address.bytes, text, sizeof text);
            break;
        case ocAddressFamilyLocal: {
            // One byte more than the path, because a path that fills all 104 bytes has no
            // terminator of its own.
            char path[105];
            memcpy(path, address.local.path, 104);
            path[104] = 0;
            return ocStrCopy(buffer, size, path);
        }
        default:
            break;
    }
    return ocStrCopy(buffer, size, text);
}

ocResult ocFromString(const char* text, ocInetAddress& out) {
    if (!text || inet_pton(AF_INET, text, out.bytes) != 1) return kInvalidArgument;
    return ocResult::Success;
}

ocResult ocFromString(const char* text, ocInet6Address& out) {
    if (!text || inet_pton(AF_INET6, text, out.bytes) != 1) return kInvalidArgument;
    return ocResult::Success;
}

void* ocMakeSockaddr(const ocSocketAddress& address, void* storage, socklen_t& size) {
    sockaddr_storage ss;
    socklen_t len;
    if (!toSystem(address, ss, len)) return storage;
    // On entry size is the room in storage, on return the length the address needs. An IPv4
    // address with room for 8 bytes yields null and a size of 16, so the caller can come back with
    // a larger buffer.
    const socklen_t room = size;
    size = len;
    if (room < len) return nullptr;
    memcpy(storage, &ss, len);
    return storage;
}

// Reads by family alone and gets no length, so sa must point to storage large enough for that
// family; a local address reads all 104 path bytes. For an unknown family just the family field is
// set.
ocSocketAddress ocMakeSocketAddress(const sockaddr* sa) {
    ocSocketAddress a;
    a.family = ourFamily(sa->sa_family);
    switch (sa->sa_family) {
        case AF_UNIX: {
            const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
            memcpy(a.local.path, un->sun_path, 104);
            a.local.zero = 0;
            break;
        }
        case AF_INET: {
            const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
            a.v4.port = ntohs(in->sin_port);
            memcpy(a.v4.address.bytes, &in->sin_addr, 4);
            break;
        }
        case AF_INET6: {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
            a.v6.port = ntohs(in6->sin6_port);
            a.v6.flowInfo = ntohl(in6->sin6_flowinfo);
            memcpy(a.v6.address.bytes, &in6->sin6_addr, 16);
            a.v6.scopeId = ntohl(in6->sin6_scope_id);
            break;
        }
        default:
            break;
    }
    return a;
}

// Success means that the lookup was carried out, not that it found something: an unknown host also
// returns Success, with ocResolveHostNotFound in the resolver's status.
ocResult ocGetAddressInfo(const char* host, const char* service, const ocAddressInfo* hint,
                          ocAddressInfoResolver& resolver) {
    addrinfo hints{};
    if (hint) {
        const struct {
            uint32_t ours;
            int system;
        } kFlags[] = {{ocAddressInfoPassive, AI_PASSIVE},
                      {ocAddressInfoCanonicalName, AI_CANONNAME},
                      {ocAddressInfoNumericHost, AI_NUMERICHOST},
                      {ocAddressInfoNumericService, AI_NUMERICSERV},
                      {ocAddressInfoAll, AI_ALL},
                      {ocAddressInfoAddressConfig, AI_ADDRCONFIG},
                      {ocAddressInfoV4Mapped, AI_V4MAPPED}};
        for (const auto& f : kFlags)
            if (hint->flags & f.ours) hints.ai_flags |= f.system;
        // A hint has no value for any type: a socketType of 0 selects SOCK_STREAM and a protocol
        // of 0 TCP. To get entries of all types, pass no hint.
        if (!systemFamily(hint->family, hints.ai_family) ||
            !systemType(hint->socketType, hints.ai_socktype) ||
            !systemProtocol(hint->protocol, hints.ai_protocol))
            return kInvalidArgument;
    }
    addrinfo* list = nullptr;
    // A null hint is not the same as a zeroed one: glibc then applies its own default flags.
    const int r = getaddrinfo(host, service, hint ? &hints : nullptr, &list);
    uint32_t status;
    switch (r) {
        case 0:
            status = ocResolved;
            break;
        case EAI_AGAIN:
            status = ocResolveTryAgain;
            break;
        case EAI_BADFLAGS:
        case EAI_FAMILY:
        case EAI_SOCKTYPE:
            status = ocResolveInvalidRequest;
            break;
        case EAI_FAIL:
        case EAI_MEMORY:
            status = ocResolveFailed;
            break;
        case EAI_NONAME:
            status = ocResolveHostNotFound;
            break;
        case EAI_SERVICE:
            status = ocResolveServiceNotFound;
            break;
        // EAI_SYSTEM arrives here, for which errno holds the cause. The resolver is not touched,
        // so it keeps the results of its previous lookup.
        default:
            if (list) freeaddrinfo(list);
            return ocErrnoResult();
    }
    // The old list is released before its pointer is overwritten, otherwise it would leak. The
    // cursor starts at the head of the new list, or at null when the lookup found nothing.
    resolver.FreeResources();
    resolver.m_status = status;
    resolver.m_list = r == 0 ? list : nullptr;
    resolver.m_cursor = resolver.m_list;
    return ocResult::Success;
}

// Hands out each entry once, in the order of the system's list, and cannot be rewound. At the end
// it returns false and leaves info unchanged.
bool ocAddressInfoResolver::GetNextAddress(ocAddressInfo& info) {
    if (!m_cursor) return false;
    const addrinfo* e = m_cursor;
    m_cursor = m_cursor->ai_next;
    info.flags = 0;
    info.family = ourFamily(e->ai_family);
    info.socketType = ourType(e->ai_socktype);
    info.protocol = ourProtocol(e->ai_protocol);
    info.canonicalName = e->ai_canonname;
    if (e->ai_addr)
        info.address = ocMakeSocketAddress(e->ai_addr);
    else
        info.address = ocSocketAddress();
    return true;
}

void ocAddressInfoResolver::FreeResources() {
    if (m_list) freeaddrinfo(m_list);
    // The cursor points into the freed list, so it must go too. After that GetNextAddress returns
    // false and a second call here does nothing.
    m_list = m_cursor = nullptr;
}

ocResult ocPoll(ocPollFd* entries, uint32_t count, ocDuration timeout, uint32_t& ready) {
    ready = 0;
    // The limit is the size of the array below, which lives on the stack. An empty list may come
    // with a null pointer and turns the call into a plain wait.
    if (count > 512 || (count && !entries)) return kInvalidArgument;
    pollfd fds[512];
    for (uint32_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].socket;
        fds[i].events = short(((entries[i].events & ocPollReadable) ? POLLRDNORM : 0) |
                              ((entries[i].events & ocPollWritable) ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    int ms;
    // A negative time waits without limit. Others are cut to whole milliseconds, so 1,500,000 ns
    // waits 1 ms and 500,000 ns does not wait at all.
    if (timeout.ns < 0)
        ms = -1;
    else
        ms = timeout.ns / 1000000 > INT_MAX ? INT_MAX : int(timeout.ns / 1000000);
    const int n = poll(fds, count, ms);
    if (n < 0) return ocErrnoResult();
    // Counts entries with at least one event, not the events. Running out of time is Success with
    // 0 here, whereas the select functions report ETIMEDOUT.
    ready = uint32_t(n);
    for (uint32_t i = 0; i < count; ++i) {
        const short r = fds[i].revents;
        // Error, hang-up and invalid can be returned without having been asked for, as poll adds
        // them by itself.
        entries[i].returnedEvents = ((r & POLLRDNORM) ? ocPollReadable : 0) |
                                    ((r & POLLOUT) ? ocPollWritable : 0) | ((r & POLLERR) ? ocPollError : 0) |
                                    ((r & POLLHUP) ? ocPollHangUp : 0) | ((r & POLLNVAL) ? ocPollInvalid : 0);
    }
    return ocResult::Success;
}

// Finds the descriptor limit over the given sets, any of which may be null, and waits. select
// overwrites the sets with the ready descriptors, so fill them again before the next call.
static ocResult selectWith(ocSocketFdSet* read, ocSocketFdSet* write, ocSocketFdSet* error, timeval* tv) {
    int nfds = 0;
    for (ocSocketFdSet* s : {read, write, error}) {
        if (!s) continue;
        // -2 means that the highest descriptor was cleared and the next one is not known. With 4
        // and 9 in the set, clearing 9 leaves -2; the scan then finds 4 and the limit becomes 5.
        if (s->highest == -2) {
            s->highest = -1;
            for (int fd = FD_SETSIZE - 1; fd >= 0; --fd)
                if (FD_ISSET(fd, &s->set)) {
                    s->highest = fd;
                    break;
                }
        }
        if (s->highest + 1 > nfds) nfds = s->highest + 1;
    }
    const int n = select(nfds, read ? &read->set : nullptr, write ? &write->set : nullptr,
                         error ? &error->set : nullptr, tv);
    if (n < 0) return ocErrnoResult();
    if (n == 0) return ocPosixResult(ETIMEDOUT);
    return ocResult::Success;
}

ocResult ocSocketSelect(ocSocketFdSet* read, ocSocketFdSet* write, ocSocketFdSet* error) {
    return selectWith(read, write, error, nullptr);
}

ocResult ocSocketSelect(ocSocketFdSet* read, ocSocketFdSet* write, ocSocketFdSet* error, ocDuration timeout) {
    // A negative time means no waiting here, unlike in ocPoll. The rest is split and cut to
    // microseconds: 1,500,000,999 ns gives 1 s and 500,000 us.
    const int64_t ns = timeout.ns < 0 ? 0 : timeout.ns;
    timeval tv{time_t(ns / 1000000000), suseconds_t((ns % 1000000000) / 1000)};
    return selectWith(read, write, error, &tv);
}

void ocSocketFdSetZero(ocSocketFdSet& set) {
    FD_ZERO(&set.set);
    set.highest = -1;
}

ocResult ocSocketFdSetSet(ocSocketFdSet& set, ocSocket s) {
    // FD_SET does not check its argument: a descriptor outside this range would write beyond the
    // set.
    if (s < 0 || s >= FD_SETSIZE) return kInvalidArgument;
    FD_SET(s, &set.set);
    // An unknown highest stays unknown, because a descriptor above s may still be in the set; the
    // scan in selectWith settles it.
    if (set.highest != -2 && s > set.highest) set.highest = s;
    return ocResult::Success;
}

ocResult ocSocketFdSetClear(ocSocketFdSet& set, ocSocket s) {
    if (s < 0 || s >= FD_SETSIZE) return kInvalidArgument;
    FD_CLR(s, &set.set);
    // Searching for the next highest is put off until a select needs it, so clearing many
    // descriptors in a row stays cheap.
    if (s == set.highest) set.highest = -2;
    return ocResult::Success;
}

bool ocSocketFdSetIsSet(const ocSocketFdSet& set, ocSocket s) {
    return s >= 0 && s < FD_SETSIZE && FD_ISSET(s, &set.set);
}
