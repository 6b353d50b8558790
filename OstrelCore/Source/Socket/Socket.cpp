#include "Ostrel/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Ostrel/Time.h"

namespace System_Socket {

int32_t s_internalError = 0;

int AddrCmp(const sockaddr_in& a, const sockaddr_in& b) {
    const uint32_t x = ntohl(a.sin_addr.s_addr);
    const uint32_t y = ntohl(b.sin_addr.s_addr);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int32_t rand_range(int32_t low, int32_t high) {
    return low + std::rand() % (high - low);
}

namespace {

constexpr int32_t k_defaultBufferSize = 16384;
constexpr int32_t k_maxResolved = 64;

void Fail(int32_t code) {
    s_internalError = code;
}

bool SetBufferSize(int fd, int option, int32_t size) {
    if (size == -1) return true;
    if (size == 0) size = k_defaultBufferSize;
    int current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(fd, SOL_SOCKET, option, &current, &length) == 0 && current == size) return true;
    return setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) == 0;
}

// Linux has no per-socket switch for the broken-pipe signal: senders pass MSG_NOSIGNAL instead.
bool SetNoSigPipe(int) {
    return true;
}

bool FitsSet(int32_t fd) {
    return fd >= 0 && fd < FD_SETSIZE;
}

timeval ToTimeval(uint64_t microseconds) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(microseconds / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
    return tv;
}

// Connects; on a failure other than in-progress the socket is closed and the reference cleared.
bool Connect(int32_t& socket, const sockaddr_in& address) {
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    const int err = errno;
    if (err == EINPROGRESS) return false;
    Ostrel::Socket::CloseSocket(socket);
    Fail(Ostrel::Socket::kErrConnect);
    errno = err;
    return false;
}

bool ResolveAll(const char* host, sockaddr_in* addresses, int32_t& count) {
    char own[257];
    if (!host) {
        if (gethostname(own, 256) != 0) {
            count = 0;
            return false;
        }
        own[256] = '\0';
        host = own;
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int32_t room = count;
    count = 0;
    if (room <= 0 || getaddrinfo(host, nullptr, &hints, &list) != 0) return false;
    for (addrinfo* ai = list; ai && count < room; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
        std::memset(&addresses[count], 0, sizeof addresses[count]);
        addresses[count].sin_addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        ++count;
    }
    freeaddrinfo(list);
    return count > 0;
}

}  // namespace
}  // namespace System_Socket

namespace Ostrel::Socket {

using namespace System_Socket;

bool Startup() {
    return true;
}

bool Shutdown() {
    return true;
}

int32_t GetLastInternalError() {
    return s_internalError;
}

void SetLastInternalError(int32_t code) {
    s_internalError = code;
}

int32_t GetLastExternalError() {
    return errno;
}

void SetLastExternalError(int32_t code) {
    errno = code;
}

int32_t NativeToSocketErr(int32_t native, int32_t operation) {
    if (native == EINPROGRESS && operation == kOpConnect) return kConnectInProgress;
    if ((native == EAGAIN || native == EWOULDBLOCK) &&
        (operation == kOpTransfer1 || operation == kOpTransfer2)) {
        return kWouldBlock;
    }
    return native;
}

int32_t GetLastError(int32_t operation) {
    return NativeToSocketErr(errno, operation);
}

bool Resolve(const char* host, sockaddr_in* addresses, int32_t& count) {
    if (!addresses) {
        count = 0;
        return false;
    }
    if (!ResolveAll(host, addresses, count)) return false;
    std::sort(addresses, addresses + count,
              [](const sockaddr_in& a, const sockaddr_in& b) { return AddrCmp(a, b) < 0; });
    // Spread callers over the host's addresses.
    std::srand(Time::Milliseconds());
    for (int i = 0; i < 5; ++i) std::rand();
    for (int32_t j = 0; j + 1 < count; ++j) {
        const int32_t r = rand_range(0, count - j);
        if (r != 0) std::swap(addresses[j], addresses[j + r]);
    }
    return true;
}

bool Resolve(const char* host, sockaddr_in& address) {
    sockaddr_in list[k_maxResolved];
    int32_t count = k_maxResolved;
    if (!Resolve(host, list, count)) return false;
    address.sin_addr = list[0].sin_addr;
    return true;
}

bool Resolve(const char* host, std::vector<std::string>& addresses) {
    if (!host) return false;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) return false;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                      sizeof text)) {
            addresses.emplace_back(text);
        }
    }
    freeaddrinfo(list);
    return true;
}

bool NewTCPSocket(int32_t& socket, int32_t receiveBufferSize, int32_t sendBufferSize) {
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) {
        socket = -1;
        Fail(kErrCreate);
        return false;
    }
    SetBufferSize(socket, SO_RCVBUF, receiveBufferSize);
    SetBufferSize(socket, SO_SNDBUF, sendBufferSize);
    SetNoSigPipe(socket);
    return true;
}

bool SetBlocking(int32_t socket) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        Fail(kErrSetBlocking);
        return false;
    }
    return true;
}

bool SetNonblocking(int32_t socket) {
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        Fail(kErrSetNonblocking);
        return false;
    }
    return true;
}

bool CloseSocket(int32_t& socket, bool) {
    if (socket == -1) return true;
    const int saved = errno;
    SetBlocking(socket);
    close(socket);
    socket = -1;
    errno = saved;
    return true;
}

bool ConnectTCP(int32_t socket, const sockaddr_in& address) {
    return Connect(socket, address);
}

bool ConnectTCP(const sockaddr_in& address, int32_t& socket, int32_t receiveBufferSize,
                int32_t sendBufferSize, bool blocking) {
    sockaddr_in to = address;
    to.sin_family = AF_INET;
    if (!NewTCPSocket(socket, receiveBufferSize, sendBufferSize)) return false;
    if (!(blocking ? SetBlocking(socket) : SetNonblocking(socket))) {
        const int32_t code = s_internalError;
        CloseSocket(socket);
        Fail(code);
        return false;
    }
    return Connect(socket, to);
}

bool ConnectTCP(const char* host, uint16_t port, int32_t& socket, int32_t receiveBufferSize,
                int32_t sendBufferSize, bool blocking) {
    sockaddr_in address = {};
    if (!host || !Resolve(host, address)) {
        Fail(kErrResolve);
        CloseSocket(socket);
        return false;
    }
    address.sin_port = htons(port);
    return ConnectTCP(address, socket, receiveBufferSize, sendBufferSize, blocking);
}

bool CreateTCPListener(uint16_t port, int32_t& socket, bool reuseAddress, int32_t backlog,
                       int32_t receiveBufferSize, int32_t sendBufferSize, bool loopbackOnly,
                       bool nonBlocking) {
    if (!NewTCPSocket(socket, receiveBufferSize, sendBufferSize)) return false;
    int32_t code = 0;
    const int on = 1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = loopbackOnly ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);
    if (reuseAddress && setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        code = kErrReuseAddress;
    } else if (nonBlocking && !SetNonblocking(socket)) {
        code = kErrSetNonblocking;
    } else if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        code = kErrBind;
    } else if (listen(socket, backlog) != 0) {
        code = kErrListen;
    }
    if (code == 0) return true;
    CloseSocket(socket);
    Fail(code);
    return false;
}

bool Accept(int32_t listener, int32_t& socket, sockaddr_in& address) {
    socklen_t length = sizeof address;
    socket = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (socket < 0) {
        socket = -1;
        Fail(kErrAccept);
        return false;
    }
    if (!SetNoSigPipe(socket)) {
        CloseSocket(socket);
        Fail(kErrNoSigPipe);
        return false;
    }
    return true;
}

int32_t ConnectSuccess(int32_t socket, Selected::Code code) {
    if ((code & (Selected::Readable | Selected::Writable)) == 0) return 0;
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return -1;
    if (pending == 0) return 1;
    errno = pending;
    return -1;
}

bool Select(const int32_t* sockets, Selected::Code* codes, int32_t& count, uint64_t timeoutMicroseconds) {
    if (!sockets || !codes || count <= 0) {
        count = 0;
        return false;
    }
    fd_set readSet, writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    int highest = -1;
    for (int32_t i = 0; i < count; ++i) {
        codes[i] = Selected::None;
        if (!FitsSet(sockets[i])) continue;
        FD_SET(sockets[i], &readSet);
        FD_SET(sockets[i], &writeSet);
        highest = std::max(highest, sockets[i]);
    }
    timeval tv = ToTimeval(timeoutMicroseconds);
    const int n = highest < 0 ? 0 : select(highest + 1, &readSet, &writeSet, nullptr, &tv);
    const int32_t total = count;
    count = 0;
    if (n <= 0) return false;
    for (int32_t i = 0; i < total; ++i) {
        if (!FitsSet(sockets[i])) continue;
        int32_t code = Selected::None;
        if (FD_ISSET(sockets[i], &readSet)) code |= Selected::Readable;
        if (FD_ISSET(sockets[i], &writeSet)) code |= Selected::Writable;
        codes[i] = static_cast<Selected::Code>(code);
        if (code) ++count;
    }
    return count > 0;
}

bool Select(int32_t* readList, int32_t* writeList, uint64_t timeoutMicroseconds) {
    fd_set readSet, writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    int highest = -1;
    auto fill = [&](const int32_t* list, fd_set& set) {
        for (; list && *list != -1; ++list) {
            if (!FitsSet(*list)) continue;
            FD_SET(*list, &set);
            highest = std::max(highest, *list);
        }
    };
    fill(readList, readSet);
    fill(writeList, writeSet);
    timeval tv = ToTimeval(timeoutMicroseconds);
    const int n = highest < 0 ? 0 : select(highest + 1, &readSet, &writeSet, nullptr, &tv);
    auto keep = [&](int32_t* list, fd_set& set) {
        if (!list) return;
        int32_t* out = list;
        for (; *list != -1; ++list) {
            if (n > 0 && FitsSet(*list) && FD_ISSET(*list, &set)) *out++ = *list;
        }
        *out = -1;
    };
    keep(readList, readSet);
    keep(writeList, writeSet);
    return n > 0;
}

bool SelectMultiple(fd_set* readSet, fd_set* writeSet, uint64_t timeoutMicroseconds, int32_t count, ...) {
    if (readSet) FD_ZERO(readSet);
    if (writeSet) FD_ZERO(writeSet);
    if (count <= 0) return false;
    int highest = -1;
    va_list args;
    va_start(args, count);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t fd = va_arg(args, int32_t);
        if (!FitsSet(fd)) continue;
        if (readSet) FD_SET(fd, readSet);
        if (writeSet) FD_SET(fd, writeSet);
        highest = std::max(highest, fd);
    }
    va_end(args);
    if (highest < 0) return false;
    timeval tv = ToTimeval(timeoutMicroseconds);
    const int n = select(highest + 1, readSet, writeSet, nullptr, &tv);
    if (n <= 0) {
        if (readSet) FD_ZERO(readSet);
        if (writeSet) FD_ZERO(writeSet);
    }
    return n > 0;
}

}  // namespace Ostrel::Socket
