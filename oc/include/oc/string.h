#pragma once
// Allocator-backed strings: ocString (23 characters inline, then an allocator block),
// ocEmbeddedString<N> (an inline buffer of N bytes, then an allocator block), the borrowed
// ocStringView, and ocStrDup.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "oc/allocator.h"
#include "oc/multitostring.h"
#include "oc/vector.h"

// Borrowed text, not necessarily terminated.
struct ocStringView {
    const char* data = nullptr;
    uint64_t length = 0;

    constexpr ocStringView() = default;
    constexpr ocStringView(const char* text, uint64_t n) : data(text), length(n) {}
    ocStringView(const char* text) : data(text), length(text ? strlen(text) : 0) {}
};

// The view's characters under the buffer rule (a piece of ocMultiToString).
inline size_t ocToString(char* buffer, size_t size, const ocStringView& view) {
    if (size != 0) {
        const size_t n = view.length < size ? (size_t)view.length : size - 1;
        memcpy(buffer, view.data, n);
        buffer[n] = '\0';
    }
    return (size_t)view.length;
}

// A copy of text in a block of strlen + 1 bytes (16-byte aligned) from allocator, freed through it.
char* ocStrDup(const char* text, ocMemoryAllocator& allocator);

// A NUL-terminated, growable string of four machine words. Up to 23 characters live inside the object;
// longer texts go to an allocator block of capacity + 1 bytes.
class ocString {
public:
    static constexpr uint32_t kInlineCapacity = 23;

    explicit ocString(ocMemoryAllocator& allocator);
    ocString(ocString&& other);
    // With the same allocator the representation moves; otherwise the text is copied and the other
    // keeps it.
    ocString& operator=(ocString&& other);
    ocString(const ocString&) = delete;
    ocString& operator=(const ocString&) = delete;
    ~ocString();

    void Assign(const char* text, uint32_t length);
    // Inserts before position (not above the length).
    void Insert(uint32_t position, const char* text, uint32_t length);
    // A count reaching past the end is cut to the end.
    void Erase(uint32_t position, uint32_t count);
    void Resize(uint32_t n, char fill);
    void Resize(uint32_t n, ocDefaultInitType);
    // printf-style text appended; a format error leaves the string as it was. Formats at most twice.
    void AppendFormatV(const char* format, va_list args);

    // Room for n characters: at least the larger of n and 1.5 times the capacity, and at least 8.
    void _GrowToSize(uint32_t n);
    // A heap string moves back inline when n is at most 23, else to a block of exactly n characters.
    void _ShrinkToSize(uint32_t n);

    const char* Data() const { return IsInline() ? m.inl : m.heap.data; }
    char* Data() { return IsInline() ? m.inl : m.heap.data; }
    const char* CStr() const { return Data(); }
    uint32_t Length() const { return IsInline() ? kInlineCapacity - (uint8_t)m.inl[23] : m.heap.length; }
    uint32_t Capacity() const { return IsInline() ? kInlineCapacity : m.heap.capacity; }
    bool IsInline() const { return (m_allocator & 1) != 0; }
    bool Empty() const { return Length() == 0; }
    ocStringView View() const { return ocStringView(Data(), Length()); }
    ocMemoryAllocator& Allocator() const {
        return *reinterpret_cast<ocMemoryAllocator*>(m_allocator & ~(uintptr_t)1);
    }

private:
    void SetEmptyInline();
    void SetLength(uint32_t n);
    // Moves to a block for capacity characters, keeping the text.
    void Reallocate(uint32_t capacity);
    uint32_t GrownCapacity(uint32_t n) const;

    uintptr_t m_allocator;  // the lowest bit is set while the characters are inline
    union {
        char inl[24];  // inl[23] holds 23 minus the length, 0 (the terminator) when full
        struct {
            char* data;
            uint32_t length;
            uint32_t capacity;
            uint64_t unused;
        } heap;
    } m;
};

static_assert(sizeof(ocString) == 4 * sizeof(void*));

// A string with an inline buffer of N bytes (N - 1 characters) that moves to an allocator block when
// it outgrows it. The capacity counts bytes including the terminator; its top bit marks the inline
// buffer.
template <uint32_t N>
class ocEmbeddedString {
public:
    static constexpr uint32_t kInlineFlag = 0x80000000u;

    explicit ocEmbeddedString(ocMemoryAllocator& allocator) : m_allocator(&allocator) { SetEmptyInline(); }
    ocEmbeddedString(ocEmbeddedString&& other) : m_allocator(other.m_allocator) {
        SetEmptyInline();
        *this = static_cast<ocEmbeddedString&&>(other);
    }
    ocEmbeddedString(const ocEmbeddedString&) = delete;
    ocEmbeddedString& operator=(const ocEmbeddedString&) = delete;
    ~ocEmbeddedString() {
        if (!IsInline()) m_allocator->Free(m_data);
    }

    ocEmbeddedString& operator=(ocEmbeddedString&& other) {
        if (&other == this) return *this;
        if (other.IsInline() || other.m_allocator != m_allocator) {
            if (Capacity() < other.m_length + 1) Grow(other.m_length + 1);
            memcpy(m_data, other.m_data, other.m_length + 1);
            m_length = other.m_length;
            if (!other.IsInline()) other.m_allocator->Free(other.m_data);
        } else {
            if (!IsInline()) m_allocator->Free(m_data);
            m_data = other.m_data;
            m_length = other.m_length;
            m_capacity = other.m_capacity;
        }
        other.SetEmptyInline();
        return *this;
    }

    // Appends the concatenation of the pieces (as ocMultiToString writes them).
    template <class... Pieces>
    void AppendMultiToString(const Pieces&... pieces) {
        size_t total = _ocMultiToString(m_data + m_length, Capacity() - m_length, pieces...);
        if (m_length + total + 1 > Capacity()) {
            Grow((uint32_t)(m_length + total + 1));
            total = _ocMultiToString(m_data + m_length, Capacity() - m_length, pieces...);
        }
        m_length = (uint32_t)(m_length + total);
        m_data[m_length] = '\0';
    }

    const char* Data() const { return m_data; }
    uint32_t Length() const { return m_length; }
    uint32_t Capacity() const { return m_capacity & ~kInlineFlag; }
    bool IsInline() const { return (m_capacity & kInlineFlag) != 0; }
    ocStringView View() const { return ocStringView(m_data, m_length); }

private:
    void SetEmptyInline() {
        m_data = m_inline;
        m_length = 0;
        m_capacity = N | kInlineFlag;
        m_inline[0] = '\0';
    }
    // To at least need bytes: the larger of need and 1.5 times the capacity, at least 8.
    void Grow(uint32_t need) {
        const uint32_t capacity = Capacity();
        uint32_t grown = capacity + capacity / 2;
        if (grown < need) grown = need;
        if (grown < 8) grown = 8;
        char* block = (char*)m_allocator->Alloc(grown, 16);
        memcpy(block, m_data, m_length + 1);
        if (!IsInline()) m_allocator->Free(m_data);
        m_data = block;
        m_capacity = grown;
    }

    ocMemoryAllocator* m_allocator;
    char* m_data;
    uint32_t m_length;
    uint32_t m_capacity;
    char m_inline[N];
};
