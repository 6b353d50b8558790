// Intrusive reference counting: objects free themselves when the last reference goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

class ocRefCount {
public:
    ocRefCount() = default;
    ocRefCount(const ocRefCount&) = delete;
    ocRefCount& operator=(const ocRefCount&) = delete;
    virtual ~ocRefCount() = default;

    // Called once, by the thread that dropped the count to 0. Each class destroys itself and
    // gives its memory back to the allocator it came from.
    virtual void FreeObject() const = 0;

    void AddRef() const { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    void Release() const {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeObject();
    }
    int32_t GetRefCount() const { return m_refCount.load(std::memory_order_relaxed); }

private:
    // A new object has no references; the first ocRefCountPtr to it makes one.
    mutable std::atomic<int32_t> m_refCount{0};
};

template <class T>
class ocRefCountPtr {
public:
    constexpr ocRefCountPtr() = default;
    constexpr ocRefCountPtr(std::nullptr_t) {}
    // Takes a reference of its own.
    explicit ocRefCountPtr(T* object) : m_object(object) {
        if (m_object) m_object->AddRef();
    }
    ocRefCountPtr(const ocRefCountPtr& other) : ocRefCountPtr(other.m_object) {}
    ocRefCountPtr(ocRefCountPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    template <class U>
    ocRefCountPtr(const ocRefCountPtr<U>& other) : ocRefCountPtr(other.Get()) {}
    template <class U>
    ocRefCountPtr(ocRefCountPtr<U>&& other) noexcept : m_object(other.Detach()) {}
    ~ocRefCountPtr() { Reset(); }

    ocRefCountPtr& operator=(const ocRefCountPtr& other) {
        ocRefCountPtr(other).Swap(*this);
        return *this;
    }
    ocRefCountPtr& operator=(ocRefCountPtr&& other) noexcept {
        ocRefCountPtr(std::move(other)).Swap(*this);
        return *this;
    }

    void Reset() {
        if (T* p = std::exchange(m_object, nullptr)) p->Release();
    }
    void Reset(T* object) { ocRefCountPtr(object).Swap(*this); }
    // Gives up the reference without releasing it.
    T* Detach() { return std::exchange(m_object, nullptr); }
    void Swap(ocRefCountPtr& other) noexcept { std::swap(m_object, other.m_object); }

    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator==(const ocRefCountPtr& other) const { return m_object == other.m_object; }
    bool operator==(std::nullptr_t) const { return m_object == nullptr; }

private:
    T* m_object = nullptr;
};
