// Small containers of the older core: an array with inline storage, a bit set, and the queues through
// which the application stack hands work between threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <type_traits>
#include <utility>

#include "Ostrel/Lock.h"
#include "Ostrel/Memory.h"

namespace Ostrel {
namespace Util {

// Up to N elements inside the object, on the heap beyond. The count is the usable size; elements
// past the copied ones are left uninitialised, so T must be trivially copyable.
template <size_t N, class T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>, "Buffer moves its elements with memcpy");

public:
    Buffer() : m_count(N), m_data(Inline()) {}
    ~Buffer() {
        if (m_data != Inline()) Ostrel::Memory::Free(m_data);
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void Resize(uint64_t n) {
        if (n > N) {
            if (n == m_count) return;
            T* array = static_cast<T*>(Ostrel::Memory::Allocate(static_cast<uint32_t>(n * sizeof(T))));
            if (!array) return;
            const uint64_t keep = m_count < n ? m_count : n;
            if (keep) std::memcpy(array, m_data, keep * sizeof(T));
            if (m_data != Inline()) Ostrel::Memory::Free(m_data);
            m_data = array;
        } else if (m_data != Inline()) {
            const uint64_t keep = m_count < n ? m_count : n;
            if (keep) std::memcpy(Inline(), m_data, keep * sizeof(T));
            Ostrel::Memory::Free(m_data);
            m_data = Inline();
        }
        m_count = n;
    }

    uint64_t Count() const { return m_count; }
    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }
    bool IsInline() const { return m_data == Inline(); }

private:
    T* Inline() { return reinterpret_cast<T*>(m_inline); }
    const T* Inline() const { return reinterpret_cast<const T*>(m_inline); }

    uint64_t m_count;
    T* m_data;
    alignas(T) unsigned char m_inline[N > 0 ? N * sizeof(T) : 1];
};

// Bit i is bit (i mod 8), from the least significant, of byte i / 8. Indices are not checked.
class BitField {
public:
    using ReleaseFunction = void (*)(void*);
    static ReleaseFunction defaultDeleteFunction;

    explicit BitField(int32_t bitCount);
    BitField(const void* source, int32_t bitCount);
    BitField(void* storage, int32_t bitCount, void* releaseArgument, ReleaseFunction release);
    ~BitField();
    BitField(const BitField&) = delete;
    BitField& operator=(const BitField&) = delete;

    void Set(int32_t bit) { m_data[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7)); }
    void Clear(int32_t bit) { m_data[bit >> 3] &= static_cast<uint8_t>(~(1u << (bit & 7))); }
    bool IsSet(int32_t bit) const { return (m_data[bit >> 3] >> (bit & 7)) & 1; }
    void ClearAll();
    bool IsAllSet(int32_t lastBit) const;
    int32_t GetCountOfBitsSet() const;
    uint8_t* Ptr(int32_t firstBit, int32_t lastBit, int64_t& byteOffset, int32_t& byteCount) const;

    int32_t BitCount() const { return m_bitCount; }
    int32_t ByteCount() const { return m_byteCount; }
    uint8_t* Data() const { return m_data; }

private:
    uint8_t* m_data;
    int32_t m_bitCount;
    int32_t m_byteCount;
    void* m_releaseArgument;
    ReleaseFunction m_release;
};

// Scoped hold of a queue's mutex.
class QueueLock {
public:
    explicit QueueLock(Ostrel::Lock::Mutex& mutex) : m_mutex(mutex) { Ostrel::Lock::MutexEnter(m_mutex); }
    ~QueueLock() { Ostrel::Lock::MutexLeave(m_mutex); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    Ostrel::Lock::Mutex& m_mutex;
};

// Every operation holds the queue's recursive mutex, so an element's copy or destruction may push to
// the same queue.
template <class T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() { Ostrel::Lock::MutexCreate(m_mutex); }
    virtual ~ThreadSafeQueue() {
        Ostrel::Lock::MutexDestroy(m_mutex);
        // The deque and the elements still in it go with the members.
    }
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    virtual void Push(const T& value) {
        QueueLock lock(m_mutex);
        m_queue.push_back(value);
        m_size.store(m_queue.size(), std::memory_order_release);
    }

    // The queue must not be empty; the reference stays valid only while nobody pops.
    virtual T& Front() {
        QueueLock lock(m_mutex);
        return m_queue.front();
    }

    virtual bool Pop(T& value) {
        QueueLock lock(m_mutex);
        if (m_queue.empty()) return false;
        value = std::move(m_queue.front());
        m_queue.pop_front();
        m_size.store(m_queue.size(), std::memory_order_release);
        return true;
    }

    virtual bool Pop() {
        QueueLock lock(m_mutex);
        if (m_queue.empty()) return false;
        m_queue.pop_front();
        m_size.store(m_queue.size(), std::memory_order_release);
        return true;
    }

    size_t Size() const { return m_size.load(); }

    // For an owner that waits and takes elements itself: call with GetMutex() held.
    bool PopNoLock(T& value) {
        if (m_queue.empty()) return false;
        value = std::move(m_queue.front());
        m_queue.pop_front();
        m_size.store(m_queue.size(), std::memory_order_release);
        return true;
    }
    Ostrel::Lock::Mutex& GetMutex() { return m_mutex; }

protected:
    Ostrel::Lock::Mutex m_mutex;
    std::deque<T> m_queue;
    // Mirrors the deque's size for the unlocked emptiness check of BlockingQueue::Pop.
    std::atomic<size_t> m_size{0};
};

// Pop waits only when it finds the queue empty, and may then return false (another consumer took the
// element, or the signal was stale): consumers call it in a loop.
template <class T>
class BlockingQueue : public ThreadSafeQueue<T> {
    using Base = ThreadSafeQueue<T>;

public:
    BlockingQueue() { Ostrel::Lock::EventCreate(m_event); }
    ~BlockingQueue() override { Ostrel::Lock::EventDestroy(m_event); }

    void Push(const T& value) override {
        QueueLock lock(this->m_mutex);
        const bool wasEmpty = this->m_queue.empty();
        this->m_queue.push_back(value);
        this->m_size.store(this->m_queue.size());
        if (wasEmpty) Ostrel::Lock::EventSet(m_event);
    }

    bool Pop(T& value) override {
        // Counted before the emptiness check, so that a pop that leaves elements behind sees every
        // consumer that may be about to wait.
        m_waiters.fetch_add(1);
        if (this->Size() == 0) Ostrel::Lock::EventWaitForever(m_event);
        m_waiters.fetch_sub(1);
        QueueLock lock(this->m_mutex);
        if (this->m_queue.empty()) return false;
        value = std::move(this->m_queue.front());
        this->m_queue.pop_front();
        this->m_size.store(this->m_queue.size());
        // A push signals only into an empty queue and the event wakes one waiter: pass the wake-up on
        // while elements remain, or another waiting consumer would sleep beside a non-empty queue.
        if (!this->m_queue.empty() && m_waiters.load() > 0) Ostrel::Lock::EventSet(m_event);
        return true;
    }

    using Base::Pop;

    // Set by a push into an empty queue; an owner that takes elements with PopNoLock waits on it.
    Ostrel::Lock::Event& GetEvent() { return m_event; }

private:
    Ostrel::Lock::Event m_event;
    std::atomic<int32_t> m_waiters{0};
};

}  // namespace Util
}  // namespace Ostrel
