// A kernel event queue: read and write interest per socket, a wake event that any thread can
// trigger, and a wait with a time-out.
#pragma once

#include <cstdint>

namespace platform {

struct EventQueueEvent {
    int fd;  // -1 for the wake event
    bool readable;
    bool writable;
    bool error;
};

class EventQueue {
public:
    EventQueue() = default;
    ~EventQueue() { Close(); }
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // errno on failure, 0 on success.
    int Open();
    void Close();
    bool IsOpen() const { return m_epoll >= 0; }
    // Replaces the interest of a socket; neither removes it. errno on failure.
    int SetInterest(int fd, bool read, bool write);
    int Wake();
    // Events written (at most capacity); 0 on time-out or a signal; -errno on failure. The wake
    // event is reported once per Wake (or once for several).
    int Wait(int64_t timeoutNs, EventQueueEvent* events, int capacity);

private:
    int m_epoll = -1;
    int m_wake = -1;
};

}  // namespace platform
