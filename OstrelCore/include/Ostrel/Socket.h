// A thin layer over IPv4 TCP sockets: name resolution with a shuffled address order, sockets with
// buffer sizes, blocking and non-blocking connects, listeners, accepting and selection. Failures
// leave a process-wide internal error code beside the operating system's error number.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Ostrel::Socket {

// Internal error codes.
enum InternalError : int32_t {
    kErrCreate = 8000,
    kErrSetNonblocking = 8001,
    kErrSetBlocking = 8002,
    kErrNoSigPipe = 8003,
    kErrResolve = 8004,
    kErrReuseAddress = 8005,
    kErrAccept = 8006,
    kErrBind = 8007,
    kErrListen = 8008,
    kErrConnect = 8009,
};

// Operations given to error mapping, and the mapped codes.
enum Operation : int32_t {
    kOpConnect = 7000,
    kOpTransfer1 = 7001,
    kOpTransfer2 = 7002,
};
enum MappedError : int32_t {
    kConnectInProgress = 9000,
    kWouldBlock = 9001,
};

namespace Selected {
// Readiness of one descriptor after selection.
enum Code : int32_t {
    None = 0,
    Readable = 1,
    Writable = 2,
    ReadWrite = 3,
};
}  // namespace Selected

bool Startup();
bool Shutdown();

int32_t GetLastInternalError();
void SetLastInternalError(int32_t code);
// The calling thread's errno.
int32_t GetLastExternalError();
void SetLastExternalError(int32_t code);
// The current errno mapped for the operation: EINPROGRESS during a connect gives 9000, EAGAIN
// during a transfer 9001, anything else stays; 0 when there is none.
int32_t GetLastError(int32_t operation);
int32_t NativeToSocketErr(int32_t native, int32_t operation);

// Null resolves this machine's own host name. At most count addresses (only the address part set),
// sorted and then shuffled; count becomes the number copied. False when nothing resolves.
bool Resolve(const char* host, sockaddr_in* addresses, int32_t& count);
// The first address (after ordering) into the record's address part.
bool Resolve(const char* host, sockaddr_in& address);
// Every IPv4 stream address, in dotted form, appended to the list.
bool Resolve(const char* host, std::vector<std::string>& addresses);

// Buffer sizes: -1 keeps the system's size, 0 means 16384.
bool NewTCPSocket(int32_t& socket, int32_t receiveBufferSize, int32_t sendBufferSize);
bool SetBlocking(int32_t socket);
bool SetNonblocking(int32_t socket);
// Keeps errno as it was; a socket of -1 is left alone. Always true.
bool CloseSocket(int32_t& socket, bool unused = false);

// True when connected at once. An in-progress connect gives false with the socket open; any other
// failure closes it (code 8009).
bool ConnectTCP(int32_t socket, const sockaddr_in& address);
bool ConnectTCP(const sockaddr_in& address, int32_t& socket, int32_t receiveBufferSize,
                int32_t sendBufferSize, bool blocking);
bool ConnectTCP(const char* host, uint16_t port, int32_t& socket, int32_t receiveBufferSize,
                int32_t sendBufferSize, bool blocking);
bool CreateTCPListener(uint16_t port, int32_t& socket, bool reuseAddress, int32_t backlog,
                       int32_t receiveBufferSize, int32_t sendBufferSize, bool loopbackOnly,
                       bool nonBlocking);
bool Accept(int32_t listener, int32_t& socket, sockaddr_in& address);
// 0: not ready yet; 1: connected; -1: the connect failed (errno holds why).
int32_t ConnectSuccess(int32_t socket, Selected::Code code);

// Time-outs are in microseconds. Descriptors that do not fit a descriptor set are never selected.
// Watches every socket for reading and writing; count becomes the number of ready sockets.
bool Select(const int32_t* sockets, Selected::Code* codes, int32_t& count, uint64_t timeoutMicroseconds);
// Lists end with -1 (either may be null); each is rewritten in place to its ready sockets.
bool Select(int32_t* readList, int32_t* writeList, uint64_t timeoutMicroseconds);
// Puts every given socket that is not -1 into both sets; the sets hold the ready ones afterwards.
bool SelectMultiple(fd_set* readSet, fd_set* writeSet, uint64_t timeoutMicroseconds, int32_t count, ...);

}  // namespace Ostrel::Socket

namespace System_Socket {

extern int32_t s_internalError;

int AddrCmp(const sockaddr_in& a, const sockaddr_in& b);
int32_t rand_range(int32_t low, int32_t high);

}  // namespace System_Socket
