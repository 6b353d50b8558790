#include "Ostrel/NamedPipe.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Ostrel/String.h"
#include "Ostrel/Thread.h"

namespace System_NamedPipe {

namespace {

using Ostrel::NamedPipe::Dispatcher;
using Ostrel::NamedPipe::k_pieceBytes;

constexpr uint32_t k_error = 0xFFFFFFFFu;
constexpr int k_waitMilliseconds = 100;
constexpr int k_writeWaitMilliseconds = 30000;

sockaddr_un MakeAddress(const char* path) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    Ostrel::String::Copy(address.sun_path, path ? path : "", Ostrel::NamedPipe::k_maxPipeName + 1);
    return address;
}

// Writes all of it, continuing after short writes. False on failure (errno tells why).
bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return false;
            // A server connection does not block: wait, within reason, for the peer to read.
            pollfd ready = {fd, POLLOUT, 0};
            if (poll(&ready, 1, k_writeWaitMilliseconds) > 0) continue;
            errno = EAGAIN;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One frame: the length, then the message.
bool WriteFrame(int fd, const std::string& message) {
    const uint32_t length = static_cast<uint32_t>(message.size());
    std::string frame(sizeof length + message.size(), '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    std::memcpy(frame.data() + sizeof length, message.data(), message.size());
    return WriteAll(fd, frame.data(), frame.size());
}

enum class ReadResult { Ok, End, Failed };

// Reads exactly size bytes; an interrupted read is repeated, any other failure ends it.
ReadResult ReadExactly(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = recv(fd, p, size, 0);
        if (n == 0) return ReadResult::End;
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadResult::Failed;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return ReadResult::Ok;
}

void Disconnected(Dispatcher* d, int err) {
    d->Log("Pipe (%s) disconnected. Errno: %d\n", d->GetPipeName(), err);
}

// A connection's readable data: the rest of the length, then a piece of the message. False when
// the connection ended.
bool ReadFromConnection(Dispatcher* d, Ostrel::NamedPipe::PipeRecord* r, bool& complete) {
    complete = false;
    if (r->missing == 0) {
        const ssize_t n = recv(r->socket, r->header + r->headerBytes, sizeof r->header - r->headerBytes, 0);
        if (n == 0) return false;
        if (n < 0) return true;  // nothing this turn
        r->headerBytes += static_cast<uint32_t>(n);
        if (r->headerBytes < sizeof r->header) return true;
        uint32_t length = 0;
        std::memcpy(&length, r->header, sizeof length);
        r->headerBytes = 0;
        if (length == 0) return true;
        r->missing = length;
        return true;  // the message's bytes come on the next turns
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(r->missing, k_pieceBytes));
    const ssize_t n = recv(r->socket, r->buffer, want, 0);
    if (n == 0) return false;
    if (n < 0) return true;
    r->missing -= static_cast<uint64_t>(n);
    complete = r->missing == 0;
    d->HandleIncomingMessage(r->buffer, static_cast<uint64_t>(n), complete);
    return true;
}

}  // namespace

}  // namespace System_NamedPipe

namespace Ostrel::NamedPipe {

using namespace System_NamedPipe;

uint32_t PipeClientRoutine(void* argument) {
    Dispatcher* d = static_cast<Dispatcher*>(argument);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        d->Log("Error creating domain socket for pipe (%s). Errno: %d\n", d->GetPipeName(), errno);
        return k_error;
    }
    const sockaddr_un address = MakeAddress(d->GetPipeName());
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(address.sun_path));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        d->Log("Error connecting pipe (%s). Errno: %d\n", d->GetPipeName(), errno);
        close(fd);
        return k_error;
    }
    if (!d->AcceptPeer(fd)) {
        close(fd);
        return k_error;
    }
    std::string message;
    uint8_t buffer[k_pieceBytes];
    uint32_t result = 0;
    while (d->ContinueRunning()) {
        message.clear();
        d->NextOutgoingMessage(message);
        if (!WriteFrame(fd, message)) {
            d->Log("Error writing to pipe (%s). Errno: %d\n", d->GetPipeName(), errno);
            result = k_error;
            break;
        }
        // A reply whose length cannot be read cannot be skipped either: the exchange ends rather
        // than take its bytes for the next reply.
        uint32_t replyLength = 0;
        if (ReadExactly(fd, &replyLength, sizeof replyLength) != ReadResult::Ok) {
            Disconnected(d, errno);
            result = k_error;
            break;
        }
        uint64_t missing = replyLength;
        bool failed = false;
        while (missing > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(missing, k_pieceBytes));
            const ssize_t n = recv(fd, buffer, want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                Disconnected(d, n == 0 ? 0 : errno);
                failed = true;
                break;
            }
            missing -= static_cast<uint64_t>(n);
            d->HandleIncomingMessage(buffer, static_cast<uint64_t>(n), missing == 0);
        }
        if (failed) {
            result = k_error;
            break;
        }
    }
    close(fd);
    return result;
}

int32_t CreateServerPipe(const char* path) {
    if (!path || !*path) return -1;
    const sockaddr_un address = MakeAddress(path);
    // Only a stale socket is cleared away; any other file at the path is left alone.
    struct stat st;
    if (lstat(address.sun_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EADDRINUSE;
            return -1;
        }
        unlink(address.sun_path);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The socket listens under a name of its own first and is then renamed into place, so that a
    // client that finds the name can connect: between bind and listen it would be refused.
    // The staging name sits in the same folder (rename stays within it) and is short, so that it
    // fits wherever the pipe's own name does.
    static std::atomic<unsigned> s_staged{0};
    sockaddr_un staging = address;
    const char* slash = std::strrchr(address.sun_path, '/');
    const size_t folder = slash ? static_cast<size_t>(slash - address.sun_path) + 1 : 0;
    const int suffix = std::snprintf(staging.sun_path + folder, sizeof staging.sun_path - folder, ".%d-%u.bind",
                                     static_cast<int>(getpid()), s_staged.fetch_add(1));
    const bool staged = suffix > 0 && folder + static_cast<size_t>(suffix) <= Ostrel::NamedPipe::k_maxPipeName;
    const sockaddr_un& bound = staged ? staging : address;
    if (staged) unlink(staging.sun_path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 || listen(fd, 5) != 0 ||
        (staged && rename(staging.sun_path, address.sun_path) != 0)) {
        const int err = errno;
        if (staged) unlink(staging.sun_path);
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

PipeRecord* AddNewConnection(int32_t listener, ConnectionList& connections) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return nullptr;
    PipeRecord* r = new PipeRecord;
    r->socket = fd;
    r->missing = 0;
    r->headerBytes = 0;
    connections.push_back(r);
    return r;
}

void CleanupPipe(PipeRecord* record) {
    if (!record) return;
    if (record->socket >= 0) close(record->socket);
    delete record;
}

void HandleEOF(int32_t queue, ConnectionList& connections, ConnectionList::iterator position,
               PipeRecord* record) {
    epoll_ctl(queue, EPOLL_CTL_DEL, record->socket, nullptr);
    connections.erase(position);
    CleanupPipe(record);
}

uint32_t PipeServerRoutine(void* argument) {
    Dispatcher* d = static_cast<Dispatcher*>(argument);
    const char* name = d->GetPipeName();
    const int listener = CreateServerPipe(name);
    if (listener < 0) {
        d->Log("Error creating pipe (%s). Errno: %d\n", name, errno);
        return k_error;
    }
    const sockaddr_un address = MakeAddress(name);
    ConnectionList connections;
    const int queue = epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch = {};
    watch.events = EPOLLIN;
    watch.data.fd = listener;
    uint32_t result = 0;
    if (queue < 0 || epoll_ctl(queue, EPOLL_CTL_ADD, listener, &watch) != 0) {
        d->Log("Error with pipe (%s) event (1). Errno: %d\n", name, errno);
        result = k_error;
    }
    while (result == 0 && d->ContinueRunning()) {
        epoll_event event;
        const int n = epoll_wait(queue, &event, 1, k_waitMilliseconds);
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0) {
            d->Log("Error with pipe (%s) event (2). Errno: %d\n", name, errno);
            result = k_error;
            break;
        }
        if (event.data.fd == listener) {
            PipeRecord* r = AddNewConnection(listener, connections);
            if (!r) continue;
            epoll_event add = {};
            add.events = EPOLLIN;
            add.data.fd = r->socket;
            if (epoll_ctl(queue, EPOLL_CTL_ADD, r->socket, &add) != 0) {
                d->Log("Error with pipe (%s) event (3). Errno: %d\n", name, errno);
                result = k_error;
            }
            continue;
        }
        auto it = std::find_if(connections.begin(), connections.end(),
                               [&](const PipeRecord* r) { return r->socket == event.data.fd; });
        if (it == connections.end()) continue;
        PipeRecord* r = *it;
        bool complete = false;
        if (!ReadFromConnection(d, r, complete)) {
            HandleEOF(queue, connections, it, r);
            continue;
        }
        if (complete) {
            std::string reply;
            d->NextOutgoingMessage(reply);
            if (!WriteFrame(r->socket, reply)) d->Log("Error writing to pipe (%s). Errno: %d\n", name, errno);
        }
    }
    for (PipeRecord* r : connections) CleanupPipe(r);
    if (queue >= 0) close(queue);
    close(listener);
    unlink(address.sun_path);
    return result;
}

void StartPipeClient(Dispatcher* dispatcher) {
    Thread::ThreadRecord* record = nullptr;
    if (Thread::Create(&PipeClientRoutine, dispatcher, record, "NamedPipe Client Thread", 0, 0)) {
        Thread::Close(record);
    }
}

void StartPipeServer(Dispatcher* dispatcher) {
    Thread::ThreadRecord* record = nullptr;
    if (StartPipeServer(dispatcher, record)) Thread::Close(record);
}

bool StartPipeServer(Dispatcher* dispatcher, Thread::ThreadRecord*& record) {
    return Thread::Create(&PipeServerRoutine, dispatcher, record, "NamedPipe Server Thread", 0, 0);
}

}  // namespace Ostrel::NamedPipe
