// A portable face over BSD sockets: neutral enumerations and addresses, the usual calls with ocResult
// failures, readiness waits and host-name resolution.
#pragma once

#include <sys/select.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "oc/allocator.h"
#include "oc/clock.h"
#include "oc/result.h"

using ocSocket = int32_t;
constexpr ocSocket ocInvalidSocket = -1;

enum ocAddressFamily : int32_t {
    ocAddressFamilyOther = -1,  // any family the layer does not know
    ocAddressFamilyUnspecified = 0,
    ocAddressFamilyLocal = 1,
    ocAddressFamilyIPv4 = 2,
    ocAddressFamilyIPv6 = 3,
};

enum ocSocketType : int32_t {
    ocSocketTypeOther = -1,
    ocSocketTypeStream = 0,
    ocSocketTypeDatagram = 1,
    ocSocketTypeRaw = 2,
};

enum ocProtocol : int32_t {
    ocProtocolOther = -1,
    ocProtocolTCP = 0,
    ocProtocolUDP = 1,
    ocProtocolDefault = 2,
    ocProtocolICMP = 3,
    ocProtocolRawIP = 4,
};

enum ocMsgFlags : uint32_t {
    ocMsgNone = 0,
    ocMsgOutOfBand = 1,
    ocMsgPeek = 2,
};

enum ocSocketShutdownMode : int32_t {
    ocShutdownReceive = 0,
    ocShutdownSend = 1,
    ocShutdownBoth = 2,
};

struct ocInetAddress {
    uint8_t bytes[4];  // network order
};

struct ocInet6Address {
    uint8_t bytes[16];
};

struct ocMulticastGroup {
    ocInetAddress group;
    ocInetAddress localInterface;
};

struct ocSocketAddress {
    int32_t family = ocAddressFamilyUnspecified;
    union {
        struct {
            char path[104];
            uint32_t zero;
        } local;
        struct {
            uint16_t port;  // host order
            ocInetAddress address;
        } v4;
        struct {
            uint16_t port;      // host order
            uint32_t flowInfo;  // host order
            ocInet6Address address;
            uint32_t scopeId;  // host order
        } v6;
    };
    ocSocketAddress() : local{} {}
};

enum ocSocketOption : uint32_t {
    ocSocketOptionNonBlocking = 0,     // bool
    ocSocketOptionKeepAlive = 1,       // bool
    ocSocketOptionLingerOff = 2,       // no value
    ocSocketOptionLinger = 3,          // ocDuration
    ocSocketOptionRandomPort = 4,      // bool
    ocSocketOptionSendBuffer = 5,      // int
    ocSocketOptionReceiveBuffer = 6,   // int
    ocSocketOptionReuseAddress = 7,    // bool
    ocSocketOptionAddMembership = 8,   // ocMulticastGroup
    ocSocketOptionMulticastLoop = 9,   // bool
    ocSocketOptionMulticastTtl = 10,   // int
    ocSocketOptionKeepIdle = 11,       // ocDuration
    ocSocketOptionKeepInterval = 12,   // ocDuration
    ocSocketOptionKeepCount = 13,      // int
    ocSocketOptionKeepAliveTime = 14,  // ocDuration
    ocSocketOptionNoDelay = 15,        // bool
};

constexpr uint32_t ocPollReadable = 1;
constexpr uint32_t ocPollWritable = 2;
constexpr uint32_t ocPollError = 4;
constexpr uint32_t ocPollHangUp = 8;
constexpr uint32_t ocPollInvalid = 16;

struct ocPollFd {
    ocSocket socket;
    uint32_t events;
    uint32_t returnedEvents;
    void* user;  // left untouched
};

struct ocSocketFdSet {
    fd_set set;
    int32_t highest;  // -1 empty, -2 unknown after a removal
    ocSocketFdSet();
};

enum : uint32_t {
    ocAddressInfoPassive = 1,
    ocAddressInfoCanonicalName = 2,
    ocAddressInfoNumericHost = 4,
    ocAddressInfoNumericService = 8,
    ocAddressInfoAll = 16,
    ocAddressInfoAddressConfig = 32,
    ocAddressInfoV4Mapped = 64,
};

struct ocAddressInfo {
    uint32_t flags = 0;
    int32_t family = ocAddressFamilyUnspecified;
    int32_t socketType = ocSocketTypeStream;
    int32_t protocol = ocProtocolDefault;
    const char* canonicalName = nullptr;  // owned by the resolver
    ocSocketAddress address;
};

enum ocAddressInfoStatus : uint32_t {
    ocResolved = 0,
    ocResolveTryAgain = 1,
    ocResolveHostNotFound = 2,
    ocResolveServiceNotFound = 3,
    ocResolveInvalidRequest = 4,
    ocResolveFailed = 5,
};

struct addrinfo;

class ocAddressInfoResolver {
public:
    explicit ocAddressInfoResolver(ocMemoryAllocator& allocator) : m_allocator(&allocator) {}
    ocAddressInfoResolver(const ocAddressInfoResolver&) = delete;
    ocAddressInfoResolver& operator=(const ocAddressInfoResolver&) = delete;
    ~ocAddressInfoResolver() { FreeResources(); }

    bool GetNextAddress(ocAddressInfo& info);
    void FreeResources();
    uint32_t Status() const { return m_status; }

    ocMemoryAllocator* m_allocator;
    addrinfo* m_list = nullptr;
    addrinfo* m_cursor = nullptr;
    uint32_t m_status = ocResolved;
};

// Coarse socket-level outcome of ocGetSocketResult.
enum ocSocketResult : uint32_t {
    ocSocketSuccess = 0,
    ocSocketFailure = 1,
    ocSocketInProgress = 2,
    ocSocketWouldBlock = 4,
    ocSocketOutOfMemory = 5,
    ocSocketNetworkDown = 6,
    ocSocketConnectionRefused = 7,
    ocSocketConnectionReset = 8,
    ocSocketInterrupted = 11,
    ocSocketBadSocket = 13,
    ocSocketInvalidArgument = 14,
    ocSocketTimedOut = 15,
    ocSocketNotSupported = 16,
};

using ocSocketStartFunc = ocResult (*)(ocMemoryAllocator& allocator, void* context);

ocResult ocSocketStartup(ocMemoryAllocator& allocator, ocSocketStartFunc start, void* context);
ocResult ocSocketTerminate(ocMemoryAllocator& allocator, ocSocketStartFunc stop, void* context);

ocResult ocOpenSocket(ocAddressFamily family, ocSocketType type, ocProtocol protocol, ocSocket& out);
int SetDefaultSockOptions(ocSocket s);
ocResult ocCloseSocket(ocSocket s);
ocResult ocBind(ocSocket s, const ocSocketAddress& address);
ocResult ocConnect(ocSocket s, const ocSocketAddress& address);
ocResult ocListen(ocSocket s, uint32_t backlog);
ocResult ocAccept(ocSocket s, ocSocketAddress* peer, ocSocket& out);
ocResult ocShutdownSocket(ocSocket s, ocSocketShutdownMode mode);
ocResult ocSend(ocSocket s, const void* data, uint32_t length, uint32_t flags, uint32_t* sent);
ocResult ocRecv(ocSocket s, void* buffer, uint32_t length, uint32_t flags, uint32_t* received);
ocResult ocSendTo(ocSocket s, const void* data, uint32_t length, uint32_t flags, uint32_t* sent,
                  const ocSocketAddress* to);
ocResult ocRecvFrom(ocSocket s, void* buffer, uint32_t length, uint32_t flags, uint32_t* received,
                    ocSocketAddress* from);

ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, const void* value, uint32_t size);
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option);
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, bool value);
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, int value);
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, ocDuration value);
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, const ocInetAddress& value);
ocResult ocSetSocketOption(ocSocket s, ocSocketOption option, const ocMulticastGroup& value);
ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, void* value, uint32_t size);
ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, bool& value);
ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, int& value);
ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, ocDuration& value);
ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, ocInetAddress& value);
ocResult ocGetSocketOption(ocSocket s, ocSocketOption option, ocMulticastGroup& value);

ocResult ocSetKeepAlive(ocSocket s, bool on);
ocResult ocSetKeepAlive(ocSocket s, bool on, ocDuration idle, ocDuration interval);
ocResult ocSetKeepAlive(ocSocket s, bool on, ocDuration idle, ocDuration interval, int32_t probes);

ocResult ocGetPeerName(ocSocket s, ocSocketAddress& address);
ocResult ocGetSockName(ocSocket s, ocSocketAddress& address);
ocResult ocGetHostName(char* buffer, size_t size);
uint32_t ocGetHostNameBufferSize();
ocResult ocGetSocketError(ocSocket s);
ocResult ocGetSocketError(ocSocket s, ocResult& pending);
ocSocketResult ocGetSocketResult(ocResult result);

// IPv4 and IPv6 addresses in their standard forms without the port; a local address as its path.
size_t ocToString(char* buffer, size_t size, const ocSocketAddress& address);
ocResult ocFromString(const char* text, ocInetAddress& out);
ocResult ocFromString(const char* text, ocInet6Address& out);

// Writes the system form into storage; size in: room, out: needed. Null when it does not fit.
void* ocMakeSockaddr(const ocSocketAddress& address, void* storage, socklen_t& size);
ocSocketAddress ocMakeSocketAddress(const sockaddr* address);

ocResult ocGetAddressInfo(const char* host, const char* service, const ocAddressInfo* hint,
                          ocAddressInfoResolver& resolver);

// At most 512 entries; a negative time-out waits without limit.
ocResult ocPoll(ocPollFd* entries, uint32_t count, ocDuration timeout, uint32_t& ready);
ocResult ocSocketSelect(ocSocketFdSet* read, ocSocketFdSet* write, ocSocketFdSet* error);
ocResult ocSocketSelect(ocSocketFdSet* read, ocSocketFdSet* write, ocSocketFdSet* error, ocDuration timeout);
void ocSocketFdSetZero(ocSocketFdSet& set);
ocResult ocSocketFdSetSet(ocSocketFdSet& set, ocSocket s);
ocResult ocSocketFdSetClear(ocSocketFdSet& set, ocSocket s);
bool ocSocketFdSetIsSet(const ocSocketFdSet& set, ocSocket s);
