#include <platform/event_queue.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

int EventQueue::Open() {
    Close();
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) return errno;
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        int e = errno;
        Close();
        return e;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = -1;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0) {
        int e = errno;
        Close();
        return e;
    }
    return 0;
}

void EventQueue::Close() {
    if (m_wake >= 0) close(m_wake);
    if (m_epoll >= 0) close(m_epoll);
    m_wake = m_epoll = -1;
}

int EventQueue::SetInterest(int fd, bool read, bool write) {
    if (!read && !write) {
        if (epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != ENOENT && errno != EBADF) return errno;
        return 0;
    }
    epoll_event ev{};
    ev.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
    if (errno != ENOENT) return errno;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
    return errno;
}

int EventQueue::Wake() {
    uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) != sizeof one && errno != EAGAIN) return errno;
    return 0;
}

int EventQueue::Wait(int64_t timeoutNs, EventQueueEvent* events, int capacity) {
    epoll_event raw[32];
    if (capacity > 32) capacity = 32;
    int ms = int((timeoutNs + 999999) / 1000000);
    if (timeoutNs <= 0) ms = 0;
    int n = epoll_wait(m_epoll, raw, capacity, ms);
    if (n < 0) return errno == EINTR ? 0 : -errno;
    for (int i = 0; i < n; ++i) {
        EventQueueEvent& e = events[i];
        e.fd = raw[i].data.fd;
        e.readable = (raw[i].events & (EPOLLIN | EPOLLHUP)) != 0;
        e.writable = (raw[i].events & EPOLLOUT) != 0;
        e.error = (raw[i].events & EPOLLERR) != 0;
        if (e.fd == -1) {
            uint64_t count;
            while (read(m_wake, &count, sizeof count) == sizeof count) {
            }
        }
    }
    return n;
}

}  // namespace platform
