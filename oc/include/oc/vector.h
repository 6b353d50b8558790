// Allocator-backed growable arrays, arrays with inline storage, and borrowed spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "oc/allocator.h"

// Passed to Resize to leave new elements uninitialised.
struct ocDefaultInitType {};
inline constexpr ocDefaultInitType ocDefaultInit{};

// Move-constructs n elements into uninitialised storage; on an exception the elements already
// made are destroyed before it passes on.
template <class T>
T* ocMoveConstruct(void* destination, T* source, size_t n) {
    T* d = static_cast<T*>(destination);
    if constexpr (std::is_trivially_copyable_v<T>) {
        // An empty vector passes a null source, and memcpy must not get null even for zero bytes.
        if (n) std::memcpy(static_cast<void*>(d), static_cast<const void*>(source), n * sizeof(T));
    } else {
        size_t i = 0;
        try {
            // Sources are left moved-from but alive; the caller destroys them. If a constructor
            // throws, i still counts just the finished elements, so cleanup stops short of the
            // failed one.
            for (; i < n; ++i) ::new (static_cast<void*>(d + i)) T(std::move(source[i]));
        } catch (...) {
            while (i > 0) d[--i].~T();
            throw;
        }
    }
    return d;
}

template <class T>
T* ocCopyConstruct(void* destination, const T* source, size_t n) {
    T* d = static_cast<T*>(destination);
    if constexpr (std::is_trivially_copyable_v<T>) {
        if (n) std::memcpy(static_cast<void*>(d), static_cast<const void*>(source), n * sizeof(T));
    } else {
        size_t i = 0;
        try {
            for (; i < n; ++i) ::new (static_cast<void*>(d + i)) T(source[i]);
        } catch (...) {
            while (i > 0) d[--i].~T();
            throw;
        }
    }
    return d;
}

namespace oc_detail {

template <class T>
inline void DestroyRange(T* p, size_t n) {
    if constexpr (!std::is_trivially_destructible_v<T>)
        for (size_t i = 0; i < n; ++i) p[i].~T();
}

// Keeping counts below 2^31 leaves the top bit of a 32-bit capacity free, which ocEmbeddedVector
// uses as its inline flag.
constexpr uint64_t kMaxCount = 0x7fffffffu;

// Capacity for one more element: 8, 12, 18, 27, 40, ...
inline uint32_t GrowOne(uint32_t size) {
    // The 64-bit sum cannot wrap. Size 1 gives 1 here, is raised to 2 and then to the minimum of
    // 8; size 8 gives 12.
    uint64_t c = uint64_t{size} + size / 2;
    if (c < uint64_t{size} + 1) c = uint64_t{size} + 1;
    if (c < 8) c = 8;
    if (c > kMaxCount) c = kMaxCount;
    return static_cast<uint32_t>(c);
}

// Capacity for n elements, from the current capacity.
inline uint32_t GrowTo(uint32_t capacity, uint64_t n) {
    uint64_t c = uint64_t{capacity} + capacity / 2;
    // From capacity 12, n = 13 gives 18 while n = 30 gives 30. The later clamp does not fall below
    // an n that has passed CheckCount, which the callers run first.
    if (c < n) c = n;
    if (c < 8) c = 8;
    if (c > kMaxCount) c = kMaxCount;
    return static_cast<uint32_t>(c);
}

template <class T>
inline void CheckCount(uint64_t n) {
    if (n > kMaxCount) _ocOutOfMemory(n * sizeof(T));
}

}  // namespace oc_detail

// Elements [0, m_size) are alive and the rest of the block is raw storage. Growth moves the
// elements to a new block, which invalidates pointers and iterators. The allocator must outlive
// the vector.
template <class T>
class ocVector {
public:
    explicit ocVector(ocMemoryAllocator& allocator) : m_allocator(&allocator) {}

    ocVector(const ocVector& other) : m_allocator(other.m_allocator) {
        if (other.m_size) {
            _Realloc(other.m_size > 8 ? other.m_size : 8);
            ocCopyConstruct(m_data, other.m_data, other.m_size);
            m_size = other.m_size;
        }
    }

    ocVector(ocVector&& other) noexcept
        : m_allocator(other.m_allocator),
          m_data(other.m_data),
          m_size(other.m_size),
          m_capacity(other.m_capacity) {
        // The source gives up the block so that it is freed once; it keeps its allocator and can
        // be filled again.
        other.m_data = nullptr;
        other.m_size = other.m_capacity = 0;
    }

    ocVector& operator=(const ocVector& other) {
        if (this == &other) return *this;
        // Clearing first means a reallocation has no old elements to move. This vector's own
        // allocator stays in use, and a large enough block is reused.
        Clear();
        _GrowToSize(other.m_size);
        ocCopyConstruct(m_data, other.m_data, other.m_size);
        m_size = other.m_size;
        return *this;
    }

    ocVector& operator=(ocVector&& other) {
        if (this == &other) return *this;
        Clear();
        // A block has to go back to the allocator that supplied it, so ownership passes over just
        // when both vectors share one.
        if (m_allocator == other.m_allocator) {
            if (m_data) m_allocator->Free(m_data);
            m_data = other.m_data;
            m_size = other.m_size;
            m_capacity = other.m_capacity;
            other.m_data = nullptr;
            other.m_size = other.m_capacity = 0;
        } else {
            // The other keeps its storage; its elements move here.
            _GrowToSize(other.m_size);
            ocMoveConstruct(m_data, other.m_data, other.m_size);
            m_size = other.m_size;
            other.Clear();
        }
        return *this;
    }

    ~ocVector() {
        oc_detail::DestroyRange(m_data, m_size);
        if (m_data) m_allocator->Free(m_data);
    }

    template <class... Args>
    T& EmplaceBack(Args&&... args) {
        if (m_size == m_capacity) {
            if (m_size >= oc_detail::kMaxCount) _ocOutOfMemory(uint64_t{m_size} * sizeof(T));
            // The arguments may refer into this vector: make the element before moving storage.
            T value(std::forward<Args>(args)...);
            // For a call such as v.EmplaceBack(v[0]), the old v[0] is gone once this returns, but
            // value was already made from it. A full vector of 8 moves to room for at least 12.
            _Realloc(oc_detail::GrowOne(m_size));
            T* p = ::new (static_cast<void*>(m_data + m_size)) T(std::move(value));
            ++m_size;
            return *p;
        }
        T* p = ::new (static_cast<void*>(m_data + m_size)) T(std::forward<Args>(args)...);
        ++m_size;
        return *p;
    }

    void Resize(uint64_t n) {
        ResizeWith(n, [](T* p) { ::new (static_cast<void*>(p)) T(); });
    }
    void Resize(uint64_t n, const T& value) {
        // A value inside this vector needs a copy just when growth would free its storage; without
        // growth the existing elements stay in place.
        if (n > m_capacity && &value >= m_data && &value < m_data + m_size) {
            const T copy(value);
            ResizeWith(n, [&](T* p) { ::new (static_cast<void*>(p)) T(copy); });
        } else {
            ResizeWith(n, [&](T* p) { ::new (static_cast<void*>(p)) T(value); });
        }
    }
    void Resize(uint64_t n, ocDefaultInitType) {
        if constexpr (std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>) {
            // Nothing to construct: no loop over the new elements (megabytes of bytes at a time).
            _GrowToSize(n);
            // Works for shrinking too, as there are no destructors to run. New elements hold
            // whatever bytes the storage had.
            m_size = static_cast<uint32_t>(n);
        } else {
            ResizeWith(n, [](T* p) { ::new (static_cast<void*>(p)) T; });
        }
    }
    // The arguments are not forwarded, since each new element is built from the same ones. They
    // must not refer into this vector when the call has to grow, because storage moves before they
    // are read.
    template <class... Args>
    void EmplaceResize(uint64_t n, const Args&... args) {
        ResizeWith(n, [&](T* p) { ::new (static_cast<void*>(p)) T(args...); });
    }

    void PopBack() {
        if (m_size) m_data[--m_size].~T();
    }
    // Destroys the elements; the storage stays.
    void Clear() {
        oc_detail::DestroyRange(m_data, m_size);
        m_size = 0;
    }

    // Moves the elements to storage for n elements (n not below the size).
    void _Realloc(uint64_t n) {
        oc_detail::CheckCount<T>(n);
        if (n < m_size) n = m_size;
        ocOutAllocInfo info{};
        void* block = m_allocator->Alloc(info, n * sizeof(T), alignof(T));
        if (block == nullptr) _ocOutOfMemory(n * sizeof(T));
        // The old block must survive until its elements have been moved and destroyed; after that
        // it is freed and m_data switched.
        T* data = ocMoveConstruct(block, m_data, m_size);
        oc_detail::DestroyRange(m_data, m_size);
        if (m_data) m_allocator->Free(m_data);
        m_data = data;
        // Spare room in the block becomes capacity: a request for 12 four-byte elements answered
        // with 64 usable bytes gives 16. A reported size too small for n falls back to n.
        uint64_t cap = info.usableSize / sizeof(T);
        if (cap < n) cap = n;
        m_capacity = static_cast<uint32_t>(cap > oc_detail::kMaxCount ? oc_detail::kMaxCount : cap);
    }
    void _GrowToSize(uint64_t n) {
        oc_detail::CheckCount<T>(n);
        if (m_capacity < n) _Realloc(oc_detail::GrowTo(m_capacity, n));
    }

    ocMemoryAllocator& GetAllocator() const { return *m_allocator; }
    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    uint32_t Size() const { return m_size; }
    uint32_t Capacity() const { return m_capacity; }
    bool Empty() const { return m_size == 0; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }
    T& Back() { return m_data[m_size - 1]; }
    const T& Back() const { return m_data[m_size - 1]; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_size; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_size; }

private:
    template <class Make>
    void ResizeWith(uint64_t n, Make make) {
        if (n <= m_size) {
            oc_detail::DestroyRange(m_data + n, m_size - n);
            m_size = static_cast<uint32_t>(n);
            return;
        }
        _GrowToSize(n);
        // m_size advances with each element, so if make throws, the destructor sees exactly those
        // that were built.
        for (; m_size < n; ++m_size) make(m_data + m_size);
    }

    ocMemoryAllocator* m_allocator;
    T* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_capacity = 0;
};

// Holds up to N elements inside the object before using the allocator. m_data points either at
// m_inline or at a block, and the flag in m_capacity tells which, so element access is the same
// for both. Because m_data may point into the object itself, the object must not be relocated by
// copying bytes.
template <class T, uint32_t N>
class ocEmbeddedVector {
    static_assert(N > 0 && N <= oc_detail::kMaxCount);
    // With N = 16 the inline state is stored as 0x80000010, and Capacity() masks it to 16.
    static constexpr uint32_t kInline = 0x80000000u;

public:
    explicit ocEmbeddedVector(ocMemoryAllocator& allocator) : m_allocator(&allocator) {}
    ocEmbeddedVector(const ocEmbeddedVector&) = delete;
    ocEmbeddedVector& operator=(const ocEmbeddedVector&) = delete;
    // The member initialisers have already set up an empty inline vector, which the assignment
    // needs to start from.
    ocEmbeddedVector(ocEmbeddedVector&& other) : m_allocator(other.m_allocator) { *this = std::move(other); }

    ocEmbeddedVector& operator=(ocEmbeddedVector&& other) {
        if (this == &other) return *this;
        Clear();
        // Inline elements lie within the other object, so they have to be moved across themselves;
        // so do elements in a block from a different allocator.
        if (other.IsInline() || m_allocator != other.m_allocator) {
            _GrowToSize(other.m_size);
            ocMoveConstruct(m_data, other.m_data, other.m_size);
            m_size = other.m_size;
            oc_detail::DestroyRange(other.m_data, other.m_size);
            if (!other.IsInline()) other.m_allocator->Free(other.m_data);
        } else {
            if (!IsInline()) m_allocator->Free(m_data);
            m_data = other.m_data;
            m_size = other.m_size;
            m_capacity = other.m_capacity;
        }
        // Without this the other would still point at a block that was taken over or freed.
        other.ResetInline();
        return *this;
    }

    ~ocEmbeddedVector() {
        oc_detail::DestroyRange(m_data, m_size);
        if (!IsInline()) m_allocator->Free(m_data);
    }

    // Returns the new element's address.
    T* PushBack(const T& value) {
        if (m_size == Capacity()) {
            if (m_size >= oc_detail::kMaxCount) _ocOutOfMemory(uint64_t{m_size} * sizeof(T));
            const T copy(value);  // value may live in this vector
            Grow(oc_detail::GrowOne(m_size));
            T* p = ::new (static_cast<void*>(m_data + m_size)) T(std::move(copy));
            ++m_size;
            return p;
        }
        T* p = ::new (static_cast<void*>(m_data + m_size)) T(value);
        ++m_size;
        return p;
    }

    void _GrowToSize(uint64_t n) {
        oc_detail::CheckCount<T>(n);
        if (Capacity() < n) Grow(oc_detail::GrowTo(Capacity(), n));
    }

    void PopBack() {
        if (m_size) m_data[--m_size].~T();
    }
    // Destroys the elements; the storage stays.
    void Clear() {
        oc_detail::DestroyRange(m_data, m_size);
        m_size = 0;
    }

    bool IsInline() const { return (m_capacity & kInline) != 0; }
    ocMemoryAllocator& GetAllocator() const { return *m_allocator; }
    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    uint32_t Size() const { return m_size; }
    uint32_t Capacity() const { return m_capacity & ~kInline; }
    bool Empty() const { return m_size == 0; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }
    T& Back() { return m_data[m_size - 1]; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_size; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_size; }

private:
    T* InlineData() { return reinterpret_cast<T*>(m_inline); }

    // Destroys and frees nothing, so the caller must have dealt with the elements and any block
    // first.
    void ResetInline() {
        m_data = InlineData();
        m_size = 0;
        m_capacity = N | kInline;
    }

    void Grow(uint32_t capacity) {
        void* block = m_allocator->Alloc(uint64_t{capacity} * sizeof(T), alignof(T));
        if (block == nullptr) _ocOutOfMemory(uint64_t{capacity} * sizeof(T));
        T* data = ocMoveConstruct(block, m_data, m_size);
        oc_detail::DestroyRange(m_data, m_size);
        // The inline buffer is part of the object and must not reach Free.
        if (!IsInline()) m_allocator->Free(m_data);
        m_data = data;
        // A capacity within kMaxCount has its top bit clear, so this store also ends the inline
        // state.
        m_capacity = capacity;
    }

    ocMemoryAllocator* m_allocator;
    T* m_data = InlineData();
    uint32_t m_size = 0;
    uint32_t m_capacity = N | kInline;
    alignas(T) unsigned char m_inline[N * sizeof(T)];
};

// A borrowed range; owns nothing.
template <class T>
class ocSpan {
public:
    constexpr ocSpan() = default;
    constexpr ocSpan(T* data, uint64_t count) : m_data(data), m_count(count) {}
    // The count comes from the array type, so a string literal includes its NUL: "abc" gives 4.
    template <size_t K>
    constexpr ocSpan(T (&array)[K]) : m_data(array), m_count(K) {}
    // Comparing array pointers admits added const, such as int to const int, but not derived to
    // base, where indexing would use the wrong element size.
    template <class U>
    requires std::is_convertible_v<U (*)[], T (*)[]>
    constexpr ocSpan(const ocSpan<U>& other) : m_data(other.Data()), m_count(other.Size()) {}

    constexpr T* Data() const { return m_data; }
    constexpr uint64_t Size() const { return m_count; }
    constexpr bool Empty() const { return m_count == 0; }
    constexpr T& operator[](size_t i) const { return m_data[i]; }
    constexpr T* begin() const { return m_data; }
    constexpr T* end() const { return m_data + m_count; }

private:
    T* m_data = nullptr;
    uint64_t m_count = 0;
};
