/*
 * Runs the Ostrel::Socket wrappers on real loopback sockets, with one thread playing both client
 * and server. That works because the kernel finishes a TCP handshake by itself and holds the
 * connection until Accept takes it. Listeners ask for port 0 and PortOf reads back what the system
 * chose, so no fixed port has to be free. Failures are checked twice over, as the library's code
 * for the step that failed and as the native error, which GetLastError translates for a given
 * operation. A handle of -1 means no socket, and CloseSocket sets it back to that.
 */
#include "Ostrel/Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

using namespace Ostrel::Socket;

namespace {

// Needed after binding to port 0. If getsockname fails, the structure stays zeroed and the result
// is 0.
uint16_t PortOf(int32_t socket) {
    sockaddr_in a = {};
    socklen_t n = sizeof a;
    getsockname(socket, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Port and address are stored in network byte order, as the socket calls expect them.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int BufferSize(int32_t socket, int option) {
    int v = 0;
    socklen_t n = sizeof v;
    getsockopt(socket, SOL_SOCKET, option, &v, &n);
    return v;
}

// A port that nothing listens on: bound, then closed.
uint16_t ClosedPort() {
    int32_t s = -1;
    EXPECT_TRUE(CreateTCPListener(0, s, true, 1, -1, -1, true, false));
    // The port has to be read before the close, which sets the handle to -1.
    const uint16_t port = PortOf(s);
    CloseSocket(s);
    return port;
}

// Waits until the socket is connected or failed; the result of ConnectSuccess.
int32_t AwaitConnect(int32_t socket) {
    // Fresh code and count keep one round's outcome out of the next. ConnectSuccess gives 1 for
    // connected, -1 for failed and 0 for undecided, so only 0 goes round again, at most 100 times.
    for (int i = 0; i < 100; ++i) {
        Selected::Code code = Selected::None;
        int32_t count = 1;
        Select(&socket, &code, count, 100000);
        const int32_t r = ConnectSuccess(socket, code);
        if (r != 0) return r;
    }
    return 0;
}

TEST(SocketTest, ListenConnectAcceptSelectOnLoopback) {
    ASSERT_TRUE(Startup());
    int32_t listener = -1;
    ASSERT_TRUE(CreateTCPListener(0, listener, true, 5, -1, -1, true, false));
    const uint16_t port = PortOf(listener);
    ASSERT_NE(port, 0);

    // Nothing is waiting yet: the listener is not readable.
    int32_t readList[] = {listener, -1};
    // The list ends at -1 and is rewritten to hold just the ready sockets. An idle listener
    // therefore leaves -1 in front, and each call needs a list built anew.
    EXPECT_FALSE(Select(readList, nullptr, 0));
    EXPECT_EQ(readList[0], -1);

    int32_t client = -1;
    errno = 0;
    // A loopback connect may finish at once even when it does not block, so both outcomes are
    // allowed. Only the pending one leaves EINPROGRESS, and client holds a socket in either case.
    const bool immediate = ConnectTCP(Loopback(port), client, -1, -1, false);
    ASSERT_NE(client, -1);
    if (!immediate) {
        EXPECT_EQ(errno, EINPROGRESS);
        EXPECT_EQ(GetLastError(kOpConnect), kConnectInProgress);
    }
    EXPECT_EQ(AwaitConnect(client), 1);

    int32_t other = -1;
    // This connect waits for its result, so there is nothing to poll for as there was with client.
    ASSERT_TRUE(ConnectTCP("127.0.0.1", port, other, 0, 0, true));

    // Both connections wait on the listener; accept them.
    int32_t accepted[2] = {-1, -1};
    for (int32_t& a : accepted) {
        int32_t list[] = {listener, -1};
        // The listener is readable while a connection waits, so Accept has one to take and does
        // not block.
        ASSERT_TRUE(Select(list, nullptr, 5000000));
        EXPECT_EQ(list[0], listener);
        sockaddr_in from = {};
        ASSERT_TRUE(Accept(listener, a, from));
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }

    // Only the connection that has been written to is readable; the list keeps it alone.
    ASSERT_EQ(send(client, "ping", 4, MSG_NOSIGNAL), 4);
    int32_t both[] = {accepted[0], accepted[1], -1};
    fd_set probe;
    FD_ZERO(&probe);
    ASSERT_TRUE(Select(both, nullptr, 5000000));
    // The ready socket moves to the front whichever slot it came from, and the -1 behind it shows
    // that the other was dropped.
    ASSERT_NE(both[0], -1);
    EXPECT_EQ(both[1], -1);
    char buffer[8];
    EXPECT_EQ(recv(both[0], buffer, sizeof buffer, 0), 4);

    fd_set readSet, writeSet;
    // The 3 counts the handles that follow, including the -1, which is passed over. Both sockets
    // have room to send and so are writable; nobody has written to client, so it is not readable.
    EXPECT_TRUE(SelectMultiple(&readSet, &writeSet, 1000000, 3, client, -1, other));
    EXPECT_TRUE(FD_ISSET(client, &writeSet));
    EXPECT_TRUE(FD_ISSET(other, &writeSet));
    EXPECT_FALSE(FD_ISSET(client, &readSet));
    // With no handle, or with -1 as the only one, there is nothing to wait for and the result is
    // false.
    EXPECT_FALSE(SelectMultiple(&readSet, &writeSet, 0, 0));
    EXPECT_FALSE(SelectMultiple(&readSet, &writeSet, 0, 1, -1));

    // Goes through pointers so that the variables themselves are reset to -1.
    for (int32_t* s : {&client, &other, &accepted[0], &accepted[1], &listener}) {
        EXPECT_TRUE(CloseSocket(*s));
        EXPECT_EQ(*s, -1);
    }
    EXPECT_TRUE(Shutdown());
}

TEST(SocketTest, RefusedConnects) {
    const uint16_t port = ClosedPort();

    int32_t s = -1;
    // Cleared first, so that kErrConnect below has to come from this call.
    SetLastInternalError(0);
    EXPECT_FALSE(ConnectTCP(Loopback(port), s, -1, -1, true));
    // A failed blocking connect leaves no socket to close, yet the native reason can still be read
    // afterwards.
    EXPECT_EQ(s, -1);
    EXPECT_EQ(GetLastInternalError(), kErrConnect);
    EXPECT_EQ(GetLastExternalError(), ECONNREFUSED);

    // Non-blocking: the failure shows when the connect completes.
    if (!ConnectTCP(Loopback(port), s, -1, -1, false) && s != -1) {
        // Reached only if the connect was still pending. The wait then reports the failure and the
        // reason is in errno; a refusal at once would have skipped this block.
        EXPECT_EQ(AwaitConnect(s), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        CloseSocket(s);
    }

    s = -1;
    // The .invalid domain is reserved and does not resolve, so the call fails before there is an
    // address to connect to.
    EXPECT_FALSE(ConnectTCP("no-such-host.invalid", port, s, -1, -1, true));
    EXPECT_EQ(GetLastInternalError(), kErrResolve);
    EXPECT_EQ(s, -1);
}

TEST(SocketTest, ListenerFailures) {
    int32_t first = -1, second = -1;
    ASSERT_TRUE(CreateTCPListener(0, first, false, 5, -1, -1, true, true));
    EXPECT_NE(fcntl(first, F_GETFL) & O_NONBLOCK, 0);
    // The first listener still holds the port, so the bind fails and the second handle stays -1.
    EXPECT_FALSE(CreateTCPListener(PortOf(first), second, false, 5, -1, -1, true, false));
    EXPECT_EQ(GetLastInternalError(), kErrBind);
    EXPECT_EQ(second, -1);

    // Accepting on a non-blocking listener with nobody waiting fails.
    int32_t accepted = 0;
    sockaddr_in from;
    EXPECT_FALSE(Accept(first, accepted, from));
    // The variable started at 0, a possible descriptor, so a failed Accept has to write the -1
    // itself.
    EXPECT_EQ(accepted, -1);
    EXPECT_EQ(GetLastInternalError(), kErrAccept);
    EXPECT_EQ(GetLastError(kOpTransfer1), kWouldBlock);
    CloseSocket(first);
}

TEST(SocketTest, BufferSizesAndClosing) {
    int32_t plain = -1, defaults = -1, sized = -1;
    plain = socket(AF_INET, SOCK_STREAM, 0);
    // -1 leaves the system's buffer sizes alone, which is why this socket matches a plain one; 0
    // asks for the library's 16384.
    ASSERT_TRUE(NewTCPSocket(defaults, -1, -1));
    ASSERT_TRUE(NewTCPSocket(sized, 0, 0));
    EXPECT_EQ(BufferSize(defaults, SO_RCVBUF), BufferSize(plain, SO_RCVBUF));
    EXPECT_EQ(BufferSize(defaults, SO_SNDBUF), BufferSize(plain, SO_SNDBUF));
    // The kernel reports twice a size it was given; a size that already was 16384 is not set.
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        const int size = BufferSize(sized, option);
        EXPECT_TRUE(size == 16384 || size == 2 * 16384) << option << ": " << size;
    }

    // Closing keeps errno; -1 is left alone.
    errno = ETIMEDOUT;
    EXPECT_TRUE(CloseSocket(sized));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(sized, -1);
    // The handle is already -1 here, and closing it again still reports success.
    EXPECT_TRUE(CloseSocket(sized));
    CloseSocket(defaults);
    close(plain);
}

TEST(SocketTest, ErrorMapping) {
    struct Case {
        int32_t native, operation, expected;
    };
    // EINPROGRESS is translated for the connect and EAGAIN for the two transfers. In the other
    // pairings the native number passes through unchanged.
    const Case cases[] = {
        {EINPROGRESS, kOpConnect, kConnectInProgress},
        {EINPROGRESS, kOpTransfer1, EINPROGRESS},
        {EAGAIN, kOpTransfer1, kWouldBlock},
        {EAGAIN, kOpTransfer2, kWouldBlock},
        {EAGAIN, kOpConnect, EAGAIN},
        {ECONNRESET, kOpTransfer1, ECONNRESET},
        {0, kOpConnect, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeToSocketErr(c.native, c.operation), c.expected) << c.native << " " << c.operation;
    }
    // GetLastError translates the stored external error, so a case can be set up without a call
    // that fails.
    SetLastExternalError(0);
    EXPECT_EQ(GetLastError(kOpConnect), 0);
    SetLastExternalError(EINPROGRESS);
    EXPECT_EQ(GetLastError(kOpConnect), kConnectInProgress);
}

TEST(SocketTest, Resolution) {
    sockaddr_in list[8];
    // Goes in as the room in the list and comes out as the number of addresses written.
    int32_t count = 8;
    ASSERT_TRUE(Resolve("127.0.0.1", list, count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(list[0].sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The list was not initialised, so these zeros come from Resolve. It fills in the address
    // alone; a caller has to set family and port before connecting.
    EXPECT_EQ(list[0].sin_port, 0);
    EXPECT_EQ(list[0].sin_family, 0);

    // Room for one address caps the result, even if the name has several.
    count = 1;
    EXPECT_TRUE(Resolve("localhost", list, count));
    EXPECT_EQ(count, 1);

    count = 8;
    EXPECT_FALSE(Resolve("no-such-host.invalid", list, count));
    EXPECT_EQ(count, 0);

    sockaddr_in one = {};
    EXPECT_TRUE(Resolve("127.0.0.1", one));
    EXPECT_EQ(one.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    std::vector<std::string> texts = {"kept"};
    EXPECT_TRUE(Resolve("127.0.0.1", texts));
    ASSERT_GE(texts.size(), 2u);
    // The text form appends to the vector and does not clear it.
    EXPECT_EQ(texts[0], "kept");
    EXPECT_EQ(texts[1], "127.0.0.1");

    // This machine's own name.
    count = 8;
    EXPECT_TRUE(Resolve(nullptr, list, count));
    EXPECT_GE(count, 1);
}

TEST(SocketTest, AddressOrder) {
    sockaddr_in a = {}, b = {};
    a.sin_addr.s_addr = htonl(0x0A000002);
    b.sin_addr.s_addr = htonl(0x0B000001);
    EXPECT_EQ(System_Socket::AddrCmp(a, b), -1);
    EXPECT_EQ(System_Socket::AddrCmp(b, a), 1);
    EXPECT_EQ(System_Socket::AddrCmp(a, a), 0);
    for (int i = 0; i < 100; ++i) {
        // The lower bound is included and the upper one is not, so the results are 3 to 6.
        const int32_t r = System_Socket::rand_range(3, 7);
        EXPECT_GE(r, 3);
        EXPECT_LT(r, 7);
    }
}

}  // namespace
