#include "oc/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "oc/thread.h"
#include "support/child.h"

namespace {

ocSocketAddress loopback(uint16_t port) {
    ocSocketAddress a;
    a.family = ocAddressFamilyIPv4;
    a.v4.port = port;
    EXPECT_EQ(ocFromString("127.0.0.1", a.v4.address), ocResult::Success);
    return a;
}

std::string text(const ocSocketAddress& a) {
    char buf[128];
    ocToString(buf, sizeof buf, a);
    return buf;
}

// A listening TCP socket on a free loopback port.
struct Listener {
    ocSocket s = ocInvalidSocket;
    uint16_t port = 0;
    Listener() {
        EXPECT_EQ(ocOpenSocket(ocAddressFamilyIPv4, ocSocketTypeStream, ocProtocolTCP, s), ocResult::Success);
        EXPECT_EQ(ocSetSocketOption(s, ocSocketOptionReuseAddress, true), ocResult::Success);
        EXPECT_EQ(ocBind(s, loopback(0)), ocResult::Success);
        EXPECT_EQ(ocListen(s, 8), ocResult::Success);
        ocSocketAddress me;
        EXPECT_EQ(ocGetSockName(s, me), ocResult::Success);
        port = me.v4.port;
    }
    ~Listener() { ocCloseSocket(s); }
};

TEST(Sockets, ConnectToALoopbackListenerAndPoll) {
    Listener l;
    ocSocket c;
    ASSERT_EQ(ocOpenSocket(ocAddressFamilyIPv4, ocSocketTypeStream, ocProtocolTCP, c), ocResult::Success);
    ASSERT_EQ(ocConnect(c, loopback(l.port)), ocResult::Success);
    ocSocketAddress peer;
    ocSocket a;
    ASSERT_EQ(ocAccept(l.s, &peer, a), ocResult::Success);
    EXPECT_EQ(text(peer), "127.0.0.1");
    ocSocketAddress remote;
    ASSERT_EQ(ocGetPeerName(c, remote), ocResult::Success);
    EXPECT_EQ(remote.v4.port, l.port);

    ocPollFd fds[2] = {{c, ocPollWritable, 0, &l}, {a, ocPollReadable, 0, nullptr}};
    uint32_t ready = 0;
    ASSERT_EQ(ocPoll(fds, 2, ocDuration(0), ready), ocResult::Success);
    EXPECT_EQ(ready, 1u);
    EXPECT_EQ(fds[0].returnedEvents, ocPollWritable);
    EXPECT_EQ(fds[0].user, &l);
    EXPECT_EQ(fds[1].returnedEvents, 0u);

    uint32_t n = 0;
    ASSERT_EQ(ocSend(c, "ping", 4, ocMsgNone, &n), ocResult::Success);
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(ocPoll(fds + 1, 1, ocSeconds(30), ready), ocResult::Success);
    EXPECT_EQ(fds[1].returnedEvents & ocPollReadable, ocPollReadable);
    char buf[8] = {};
    ASSERT_EQ(ocRecv(a, buf, sizeof buf, ocMsgPeek, &n), ocResult::Success);
    ASSERT_EQ(ocRecv(a, buf, sizeof buf, ocMsgNone, &n), ocResult::Success);
    EXPECT_EQ(std::string(buf, n), "ping");

    ASSERT_EQ(ocShutdownSocket(c, ocShutdownSend), ocResult::Success);
    ASSERT_EQ(ocRecv(a, buf, sizeof buf, ocMsgNone, &n), ocResult::Success);
    EXPECT_EQ(n, 0u);
    ocCloseSocket(a);
    ocCloseSocket(c);
}

TEST(Sockets, ExchangesWithAPythonPeer) {
    const char* server = R"(
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
data = b""
while not data.endswith(b"\n"):
    data += c.recv(100)
c.sendall(data.upper())
c.close()
)";
    TestChild peer;
    ASSERT_TRUE(peer.Start({"python3", "-c", server}));
    std::string line;
    ASSERT_TRUE(peer.ReadLine(line));
    ocSocket c;
    ASSERT_EQ(ocOpenSocket(ocAddressFamilyIPv4, ocSocketTypeStream, ocProtocolDefault, c), ocResult::Success);
    ASSERT_EQ(ocConnect(c, loopback(uint16_t(std::stoi(line)))), ocResult::Success);
    uint32_t n;
    ASSERT_EQ(ocSend(c, "hello\n", 6, ocMsgNone, &n), ocResult::Success);
    std::string got;
    while (got.size() < 6) {
        ocPollFd p{c, ocPollReadable, 0, nullptr};
        uint32_t ready;
        ASSERT_EQ(ocPoll(&p, 1, ocDuration(-1), ready), ocResult::Success);
        char buf[16];
        ASSERT_EQ(ocRecv(c, buf, sizeof buf, ocMsgNone, &n), ocResult::Success);
        if (n == 0) break;
        got.append(buf, n);
    }
    EXPECT_EQ(got, "HELLO\n");
    ocCloseSocket(c);
    EXPECT_EQ(peer.Wait(), 0);
}

TEST(Sockets, WritingToAClosedPeerFailsWithoutASignal) {
    Listener l;
    ocSocket c, a;
    ASSERT_EQ(ocOpenSocket(ocAddressFamilyIPv4, ocSocketTypeStream, ocProtocolTCP, c), ocResult::Success);
    ASSERT_EQ(ocConnect(c, loopback(l.port)), ocResult::Success);
    ASSERT_EQ(ocAccept(l.s, nullptr, a), ocResult::Success);
    ocCloseSocket(a);
    ocResult r = ocResult::Success;
    std::vector<char> big(65536, 'x');
    for (int i = 0; i < 100 && r == ocResult::Success; ++i)
        r = ocSend(c, big.data(), uint32_t(big.size()), 0, nullptr);
    EXPECT_TRUE(r == ocPosixResult(EPIPE) || r == ocPosixResult(ECONNRESET)) << r.Value();
    ocCloseSocket(c);
}

TEST(Sockets, NonBlockingConnectIsInProgressOrDone) {
    Listener l;
    ocSocket c;
    ASSERT_EQ(ocOpenSocket(ocAddressFamilyIPv4, ocSocketTypeStream, ocProtocolTCP, c), ocResult::Success);
    ASSERT_EQ(ocSetSocketOption(c, ocSocketOptionNonBlocking, true), ocResult::Success);
    const ocResult r = ocConnect(c, loopback(l.port));
    EXPECT_TRUE(r == ocResult::Success || ocGetSocketResult(r) == ocSocketInProgress);
    ocSocketFdSet w;
    ASSERT_EQ(ocSocketFdSetSet(w, c), ocResult::Success);
    EXPECT_EQ(ocSocketSelect(nullptr, &w, nullptr, ocSeconds(30)), ocResult::Success);
    EXPECT_TRUE(ocSocketFdSetIsSet(w, c));
    EXPECT_EQ(ocGetSocketError(c), ocResult::Success);
    ocResult pending = ocPosixResult(EIO);
    EXPECT_EQ(ocGetSocketError(c, pending), ocResult::Success);
    EXPECT_EQ(pending, ocResult::Success);
    char b;
    EXPECT_EQ(ocGetSocketResult(ocRecv(c, &b, 1, 0, nullptr)), ocSocketWouldBlock);
    ocCloseSocket(c);
}

TEST(Sockets, RefusedConnectionIsReported) {
    uint16_t port;
    {
        Listener l;
        port = l.port;
    }
    ocSocket c;
    ASSERT_EQ(ocOpenSocket(ocAddressFamilyIPv4, ocSocketTypeStream, ocProtocolTCP, c), ocResult::Success);
    EXPECT_EQ(ocGetSocketResult(ocConnect(c, loopback(port))), ocSocketConnectionRefused);
    ocCloseSocket(c);
    EXPECT_EQ(ocGetSocketResult(ocCloseSocket(c)), ocSocketBadSocket);
}

TEST(Sockets, DatagramsAndLocalAddresses) {
    ocSocket a, b;
    ASSERT_EQ(ocOpenSocket(ocAddressFamilyIPv4, ocSocketTypeDatagram, ocProtocolUDP, a), ocResult::Success);
    ASSERT_EQ(ocOpenSocket(ocAddressFamilyIPv4, ocSocketTypeDatagram, ocProtocolUDP, b), ocResult::Success);
    ASSERT_EQ(ocBind(b, loopback(0)), ocResult::Success);
    ocSocketAddress to;
    ASSERT_EQ(ocGetSockName(b, to), ocResult::Success);
    uint32_t n;
    ASSERT_EQ(ocSendTo(a, "dgram", 5, 0, &n, &to), ocResult::Success);
    char buf[16];
    ocSocketAddress from;
    ASSERT_EQ(ocRecvFrom(b, buf, sizeof buf, 0, &n, &from), ocResult::Success);
    EXPECT_EQ(std::string(buf, n), "dgram");
    EXPECT_EQ(from.family, ocAddressFamilyIPv4);
    ocSocketAddress other;
    other.family = ocAddressFamilyOther;
    n = 9;
    EXPECT_EQ(ocSendTo(a, "x", 1, 0, &n, &other), ocPosixResult(EINVAL));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ocConnect(a, other), ocPosixResult(EINVAL));
    ocCloseSocket(a);
    ocCloseSocket(b);

    TestDir dir;
    ocSocketAddress local;
    local.family = ocAddressFamilyLocal;
    const std::string path = dir / "sock";
    ASSERT_LT(path.size(), sizeof local.local.path);
    strcpy(local.local.path, path.c_str());
    ocSocket ls, lc, la;
    ASSERT_EQ(ocOpenSocket(ocAddressFamilyLocal, ocSocketTypeStream, ocProtocolDefault, ls),
              ocResult::Success);
    ASSERT_EQ(ocBind(ls, local), ocResult::Success);
    ASSERT_EQ(ocListen(ls, 1), ocResult::Success);
    ASSERT_EQ(ocOpenSocket(ocAddressFamilyLocal, ocSocketTypeStream, ocProtocolDefault, lc),
              ocResult::Success);
    ASSERT_EQ(ocConnect(lc, local), ocResult::Success);
    ASSERT_EQ(ocAccept(ls, nullptr, la), ocResult::Success);
    ocSocketAddress named;
    ASSERT_EQ(ocGetSockName(ls, named), ocResult::Success);
    EXPECT_EQ(named.family, ocAddressFamilyLocal);
    EXPECT_EQ(text(named), path);
    for (ocSocket s : {ls, lc, la}) ocCloseSocket(s);
}

TEST(Sockets, Options) {
    ocSocket s;
    ASSERT_EQ(ocOpenSocket(ocAddressFamilyIPv4, ocSocketTypeStream, ocProtocolTCP, s), ocResult::Success);
    bool on = false;
    ASSERT_EQ(ocSetKeepAlive(s, true, ocSeconds(30), ocSeconds(5), 4), ocResult::Success);
    ASSERT_EQ(ocGetSocketOption(s, ocSocketOptionKeepAlive, on), ocResult::Success);
    EXPECT_TRUE(on);
    ocDuration d;
    ASSERT_EQ(ocGetSocketOption(s, ocSocketOptionKeepIdle, d), ocResult::Success);
    EXPECT_EQ(d, ocSeconds(30));
    ASSERT_EQ(ocGetSocketOption(s, ocSocketOptionKeepInterval, d), ocResult::Success);
    EXPECT_EQ(d, ocSeconds(5));
    int count = 0;
    ASSERT_EQ(ocGetSocketOption(s, ocSocketOptionKeepCount, count), ocResult::Success);
    EXPECT_EQ(count, 4);

    ASSERT_EQ(ocSetSocketOption(s, ocSocketOptionLinger, ocMilliseconds(2500)), ocResult::Success);
    ASSERT_EQ(ocGetSocketOption(s, ocSocketOptionLinger, d), ocResult::Success);
    EXPECT_EQ(d, ocSeconds(2));
    ASSERT_EQ(ocSetSocketOption(s, ocSocketOptionLingerOff), ocResult::Success);
    EXPECT_EQ(ocGetSocketOption(s, ocSocketOptionLinger, d), ocPosixResult(EINVAL));

    ASSERT_EQ(ocSetSocketOption(s, ocSocketOptionNoDelay, true), ocResult::Success);
    ASSERT_EQ(ocGetSocketOption(s, ocSocketOptionNoDelay, on), ocResult::Success);
    EXPECT_TRUE(on);
    ASSERT_EQ(ocSetSocketOption(s, ocSocketOptionReceiveBuffer, 65536), ocResult::Success);
    int size = 0;
    ASSERT_EQ(ocGetSocketOption(s, ocSocketOptionReceiveBuffer, size), ocResult::Success);
    EXPECT_GE(size, 65536);
    EXPECT_EQ(ocSetSocketOption(s, ocSocketOptionRandomPort, true), ocResult::Success);

    ASSERT_EQ(ocSetSocketOption(s, ocSocketOptionNonBlocking, true), ocResult::Success);
    EXPECT_NE(ocGetSocketOption(s, ocSocketOptionNonBlocking, on), ocResult::Success);
    EXPECT_EQ(ocSetSocketOption(s, ocSocketOption(16), true), ocPosixResult(EINVAL));
    EXPECT_EQ(ocSetSocketOption(s, ocSocketOptionKeepAlive, nullptr, 0), ocPosixResult(EINVAL));
    ocCloseSocket(s);
    EXPECT_EQ(ocSetSocketOption(s, ocSocketOptionNoDelay, true), ocPosixResult(EBADF));
}

TEST(Addresses, TextForms) {
    ocInetAddress v4;
    EXPECT_EQ(ocFromString("256.1.1.1", v4), ocPosixResult(EINVAL));
    EXPECT_EQ(ocFromString("", v4), ocPosixResult(EINVAL));
    ocInet6Address v6;
    EXPECT_EQ(ocFromString("::1", v6), ocResult::Success);
    EXPECT_EQ(ocFromString("1.2.3.4", v6), ocPosixResult(EINVAL));

    char buf[64];
    EXPECT_EQ(ocToString(buf, sizeof buf, loopback(80)), 9u);
    EXPECT_STREQ(buf, "127.0.0.1");
    char small[4];
    EXPECT_EQ(ocToString(small, sizeof small, loopback(80)), 9u);
    EXPECT_STREQ(small, "127");
    ocSocketAddress a6;
    a6.family = ocAddressFamilyIPv6;
    a6.v6.address = v6;
    EXPECT_EQ(text(a6), "::1");
    EXPECT_EQ(text(ocSocketAddress()), "");
}

TEST(Addresses, SystemForms) {
    ocSocketAddress a6;
    a6.family = ocAddressFamilyIPv6;
    a6.v6.port = 443;
    a6.v6.flowInfo = 5;
    a6.v6.scopeId = 7;
    ASSERT_EQ(ocFromString("fe80::1", a6.v6.address), ocResult::Success);
    sockaddr_storage ss;
    socklen_t size = 16;
    EXPECT_EQ(ocMakeSockaddr(a6, &ss, size), nullptr);
    EXPECT_EQ(size, 28u);
    size = sizeof ss;
    ASSERT_EQ(ocMakeSockaddr(a6, &ss, size), &ss);
    EXPECT_EQ(size, 28u);
    const ocSocketAddress back = ocMakeSocketAddress(reinterpret_cast<sockaddr*>(&ss));
    EXPECT_EQ(back.family, ocAddressFamilyIPv6);
    EXPECT_EQ(back.v6.port, 443);
    EXPECT_EQ(back.v6.flowInfo, 5u);
    EXPECT_EQ(back.v6.scopeId, 7u);
    EXPECT_EQ(text(back), "fe80::1");

    size = sizeof ss;
    ASSERT_EQ(ocMakeSockaddr(loopback(8080), &ss, size), &ss);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port), 8080);
    ocSocketAddress local;
    local.family = ocAddressFamilyLocal;
    size = sizeof ss;
    ASSERT_EQ(ocMakeSockaddr(local, &ss, size), &ss);
    EXPECT_EQ(size, 106u);

    sockaddr other{};
    other.sa_family = AF_PACKET;
    EXPECT_EQ(ocMakeSocketAddress(&other).family, ocAddressFamilyOther);
}

std::set<std::string> getentAddresses(const std::string& name) {
    std::set<std::string> out;
    std::istringstream lines(RunCommand("getent ahosts '" + name + "'"));
    std::string addr, rest;
    while (lines >> addr && std::getline(lines, rest)) out.insert(addr);
    return out;
}

TEST(Resolution, EtcHostsEntriesMatchGetent) {
    std::ifstream hosts("/etc/hosts");
    std::set<std::string> names;
    std::string line;
    while (std::getline(hosts, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string addr, name;
        if (!(words >> addr)) continue;
        while (words >> name) names.insert(name);
    }
    if (names.empty()) GTEST_SKIP() << "no names in /etc/hosts";
    ASSERT_EQ(ocSocketStartup(ocGetDefaultAllocator(), nullptr, nullptr), ocResult::Success);
    for (const std::string& name : names) {
        ocAddressInfoResolver resolver(ocGetDefaultAllocator());
        ocAddressInfo hint;
        hint.socketType = ocSocketTypeStream;
        hint.protocol = ocProtocolTCP;
        ASSERT_EQ(ocGetAddressInfo(name.c_str(), "80", &hint, resolver), ocResult::Success) << name;
        EXPECT_EQ(resolver.Status(), uint32_t(ocResolved)) << name;
        std::set<std::string> ours;
        ocAddressInfo info;
        while (resolver.GetNextAddress(info)) {
            EXPECT_TRUE(info.family == ocAddressFamilyIPv4 || info.family == ocAddressFamilyIPv6);
            EXPECT_EQ(info.socketType, ocSocketTypeStream);
            EXPECT_EQ(info.protocol, ocProtocolTCP);
            EXPECT_EQ(info.family == ocAddressFamilyIPv4 ? info.address.v4.port : info.address.v6.port, 80);
            ours.insert(text(info.address));
        }
        EXPECT_EQ(ours, getentAddresses(name)) << name;
        std::istringstream first(RunCommand("getent hosts '" + name + "'"));
        std::string addr;
        if (first >> addr) {
            EXPECT_EQ(ours.count(addr), 1u) << name << " " << addr;
        }
    }
    EXPECT_EQ(ocSocketTerminate(ocGetDefaultAllocator(), nullptr, nullptr), ocResult::Success);
}

TEST(Resolution, FailuresLeaveAnEmptyList) {
    ocAddressInfoResolver resolver(ocGetDefaultAllocator());
    ASSERT_EQ(ocGetAddressInfo("localhost", nullptr, nullptr, resolver), ocResult::Success);
    ocAddressInfo hint;
    hint.flags = ocAddressInfoNumericHost;
    ASSERT_EQ(ocGetAddressInfo("not-a-number", nullptr, &hint, resolver), ocResult::Success);
    EXPECT_EQ(resolver.Status(), uint32_t(ocResolveHostNotFound));
    ocAddressInfo info;
    EXPECT_FALSE(resolver.GetNextAddress(info));

    ASSERT_EQ(ocGetAddressInfo("no-such-host.invalid", nullptr, nullptr, resolver), ocResult::Success);
    EXPECT_TRUE(resolver.Status() == ocResolveHostNotFound || resolver.Status() == ocResolveTryAgain);
    EXPECT_FALSE(resolver.GetNextAddress(info));

    hint.flags = 0;
    ASSERT_EQ(ocGetAddressInfo("localhost", "no-such-service-name", &hint, resolver), ocResult::Success);
    EXPECT_EQ(resolver.Status(), uint32_t(ocResolveServiceNotFound));
    hint.family = 99;
    EXPECT_EQ(ocGetAddressInfo("localhost", nullptr, &hint, resolver), ocPosixResult(EINVAL));
}

TEST(Resolution, StartupRunsOnceForTheFirstUser) {
    static int starts, stops;
    auto start = [](ocMemoryAllocator&, void* ctx) {
        ++*static_cast<int*>(ctx);
        return ocResult::Success;
    };
    auto stop = [](ocMemoryAllocator&, void*) {
        ++stops;
        return ocPosixResult(EIO);
    };
    ocMemoryAllocator& a = ocGetDefaultAllocator();
    EXPECT_EQ(ocSocketStartup(a, start, &starts), ocResult::Success);
    EXPECT_EQ(ocSocketStartup(a, start, &starts), ocResult::Success);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ocSocketTerminate(a, stop, nullptr), ocResult::Success);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(ocSocketTerminate(a, stop, nullptr), ocPosixResult(EIO));
    EXPECT_EQ(stops, 1);
}

void* sendLater(void* p) {
    ocSleep(ocMilliseconds(50));
    ocSend(*static_cast<ocSocket*>(p), "!", 1, 0, nullptr);
    return nullptr;
}

TEST(Readiness, PollWithoutLimitWaitsForData) {
    Listener l;
    ocSocket c, a;
    ASSERT_EQ(ocOpenSocket(ocAddressFamilyIPv4, ocSocketTypeStream, ocProtocolTCP, c), ocResult::Success);
    ASSERT_EQ(ocConnect(c, loopback(l.port)), ocResult::Success);
    ASSERT_EQ(ocAccept(l.s, nullptr, a), ocResult::Success);
    ocThread t;
    ASSERT_EQ(ocCreateThread(t, sendLater, &c, 0), ocResult::Success);
    ocPollFd p{a, ocPollReadable, 0, nullptr};
    uint32_t ready = 0;
    ASSERT_EQ(ocPoll(&p, 1, ocDuration(-1), ready), ocResult::Success);
    EXPECT_EQ(ready, 1u);
    EXPECT_EQ(p.returnedEvents, ocPollReadable);
    ocJoinThread(t);

    ocSocketFdSet r;
    ASSERT_EQ(ocSocketFdSetSet(r, a), ocResult::Success);
    EXPECT_EQ(ocSocketSelect(&r, nullptr, nullptr), ocResult::Success);
    EXPECT_TRUE(ocSocketFdSetIsSet(r, a));
    char b;
    ocRecv(a, &b, 1, 0, nullptr);
    ocSocketFdSetZero(r);
    ocSocketFdSetSet(r, a);
    EXPECT_EQ(ocSocketSelect(&r, nullptr, nullptr, ocDuration(0)), ocPosixResult(ETIMEDOUT));

    std::vector<ocPollFd> many(513, p);
    EXPECT_EQ(ocPoll(many.data(), 513, ocDuration(0), ready), ocPosixResult(EINVAL));
    ocPollFd closed{1023, ocPollReadable, 0, nullptr};
    ASSERT_EQ(ocPoll(&closed, 1, ocDuration(0), ready), ocResult::Success);
    EXPECT_EQ(closed.returnedEvents, ocPollInvalid);
    ocCloseSocket(a);
    ocCloseSocket(c);
}

TEST(Readiness, DescriptorSets) {
    ocSocketFdSet s;
    EXPECT_EQ(s.highest, -1);
    EXPECT_EQ(ocSocketFdSetSet(s, 1024), ocPosixResult(EINVAL));
    EXPECT_EQ(ocSocketFdSetSet(s, -1), ocPosixResult(EINVAL));
    EXPECT_EQ(s.highest, -1);
    ASSERT_EQ(ocSocketFdSetSet(s, 5), ocResult::Success);
    ASSERT_EQ(ocSocketFdSetSet(s, 9), ocResult::Success);
    EXPECT_EQ(s.highest, 9);
    ASSERT_EQ(ocSocketFdSetClear(s, 9), ocResult::Success);
    EXPECT_EQ(s.highest, -2);
    EXPECT_FALSE(ocSocketFdSetIsSet(s, 9));
    EXPECT_TRUE(ocSocketFdSetIsSet(s, 5));
    EXPECT_FALSE(ocSocketFdSetIsSet(s, 4096));
    EXPECT_EQ(ocSocketFdSetClear(s, 2000), ocPosixResult(EINVAL));
    ocSocketFdSetZero(s);
    EXPECT_EQ(s.highest, -1);
    EXPECT_EQ(ocSocketSelect(&s, nullptr, nullptr, ocDuration(0)), ocPosixResult(ETIMEDOUT));
}

TEST(SocketResult, Classification) {
    const struct {
        int err;
        ocSocketResult code;
    } cases[] = {{EINPROGRESS, ocSocketInProgress},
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
                 {EIO, ocSocketFailure}};
    for (const auto& c : cases) EXPECT_EQ(ocGetSocketResult(ocPosixResult(c.err)), c.code) << c.err;
    EXPECT_EQ(ocGetSocketResult(ocResult::Success), ocSocketSuccess);
    char host[256];
    ASSERT_EQ(ocGetHostName(host, ocGetHostNameBufferSize()), ocResult::Success);
    EXPECT_GT(strlen(host), 0u);
}

}  // namespace
