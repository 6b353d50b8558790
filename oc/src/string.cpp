/*
 * Implements a string that keeps short text inside the object and longer text in a block from its
 * allocator. The low bit of m_allocator records which form is in use, so it has to change together
 * with the storage. Changes of content end in SetLength, which keeps the terminator and the stored
 * length in step. Capacities leave out the terminator, so blocks are one byte larger.
 */
#include "oc/string.h"

#include "oc/assert.h"
#include "oc/format.h"

// Returns null when the allocator does; otherwise the caller owns the copy and frees it through
// the same allocator.
char* ocStrDup(const char* text, ocMemoryAllocator& allocator) {
    const size_t n = strlen(text) + 1;
    char* copy = (char*)allocator.Alloc(n, 16);
    if (copy) memcpy(copy, text, n);
    return copy;
}

ocString::ocString(ocMemoryAllocator& allocator) : m_allocator(reinterpret_cast<uintptr_t>(&allocator)) {
    SetEmptyInline();
}

ocString::ocString(ocString&& other) : m_allocator(other.m_allocator) {
    m = other.m;
    other.SetEmptyInline();
}

ocString& ocString::operator=(ocString&& other) {
    if (&other == this) return *this;
    // A block can change hands only between strings of the same allocator, since it must be freed
    // where it came from. Otherwise the text is copied and other keeps its own.
    if (&other.Allocator() == &Allocator()) {
        if (!IsInline()) Allocator().Free(m.heap.data);
        m_allocator = other.m_allocator;
        m = other.m;
        other.SetEmptyInline();
    } else {
        Assign(other.Data(), other.Length());
    }
    return *this;
}

ocString::~ocString() {
    if (!IsInline()) Allocator().Free(m.heap.data);
}

void ocString::SetEmptyInline() {
    m_allocator |= 1;
    m.inl[0] = '\0';
    m.inl[23] = (char)kInlineCapacity;
}

void ocString::SetLength(uint32_t n) {
    ocAssert(n <= Capacity());
    if (IsInline()) {
        // The last byte holds the free room, not the length: a full inline string stores 0 there,
        // which can double as its terminator.
        m.inl[23] = (char)(kInlineCapacity - n);
        m.inl[n] = '\0';
    } else {
        m.heap.length = n;
        m.heap.data[n] = '\0';
    }
}

// Grows by half to keep repeated appends cheap: from 100, a need of 101 gives 150 and a need of
// 400 gives 400. Should the sum wrap, n still wins.
uint32_t ocString::GrownCapacity(uint32_t n) const {
    const uint32_t capacity = Capacity();
    uint32_t grown = capacity + capacity / 2;
    if (grown < n) grown = n;
    if (grown < 8) grown = 8;
    return grown;
}

void ocString::Reallocate(uint32_t capacity) {
    const uint32_t length = Length();
    char* block = (char*)Allocator().Alloc((uint64_t)capacity + 1, 1);
    memcpy(block, Data(), length + 1);
    if (!IsInline()) Allocator().Free(m.heap.data);
    m_allocator &= ~(uintptr_t)1;
    m.heap.data = block;
    m.heap.length = length;
    m.heap.capacity = capacity;
}

void ocString::_GrowToSize(uint32_t n) {
    if (Capacity() < n) Reallocate(GrownCapacity(n));
}

void ocString::_ShrinkToSize(uint32_t n) {
    if (IsInline()) return;
    const uint32_t length = m.heap.length;
    if (n < length) n = length;
    // Pointer and length are saved first because the inline bytes overlay the heap fields.
    char* old = m.heap.data;
    if (n <= kInlineCapacity) {
        memcpy(m.inl, old, length);
        m_allocator |= 1;
        SetLength(length);
        Allocator().Free(old);
    } else if (n < m.heap.capacity) {
        char* block = (char*)Allocator().Alloc((uint64_t)n + 1, 1);
        memcpy(block, old, length + 1);
        Allocator().Free(old);
        m.heap.data = block;
        m.heap.capacity = n;
    }
}

void ocString::Assign(const char* text, uint32_t length) {
    // An empty text keeps the heap block for reuse, while a short one returns to inline storage
    // and frees it.
    if (length == 0) {
        SetLength(0);
        return;
    }
    if (length <= kInlineCapacity) {
        // The text may lie in this string's own storage: copy before the block goes.
        char* old = IsInline() ? nullptr : m.heap.data;
        memmove(m.inl, text, length);
        m_allocator |= 1;
        SetLength(length);
        if (old) Allocator().Free(old);
        return;
    }
    if (Capacity() < length) {
        const uint32_t capacity = GrownCapacity(length);
        char* block = (char*)Allocator().Alloc((uint64_t)capacity + 1, 1);
        // Copied before the old block is freed, as text may point into it.
        memcpy(block, text, length);
        if (!IsInline()) Allocator().Free(m.heap.data);
        m_allocator &= ~(uintptr_t)1;
        m.heap.data = block;
        m.heap.capacity = capacity;
        SetLength(length);
        return;
    }
    memmove(Data(), text, length);
    SetLength(length);
}

void ocString::Insert(uint32_t position, const char* text, uint32_t length) {
    if (length == 0) return;
    const uint32_t old = Length();
    if (position > old) position = old;
    // Text from this string's own storage would move under the copy: take it aside first.
    const char* data = Data();
    char* aside = nullptr;
    if (text >= data && text <= data + Capacity()) {
        aside = (char*)Allocator().Alloc(length, 1);
        memcpy(aside, text, length);
        text = aside;
    }
    _GrowToSize(old + length);
    char* d = Data();
    memmove(d + position + length, d + position, old - position);
    memcpy(d + position, text, length);
    SetLength(old + length);
    if (aside) Allocator().Free(aside);
}

void ocString::Erase(uint32_t position, uint32_t count) {
    const uint32_t old = Length();
    if (position >= old) return;
    if (count > old - position) count = old - position;
    char* d = Data();
    // The terminator is not moved along; SetLength writes a new one.
    memmove(d + position, d + position + count, old - position - count);
    SetLength(old - count);
}

void ocString::Resize(uint32_t n, char fill) {
    const uint32_t old = Length();
    if (!(IsInline() && n <= kInlineCapacity)) _GrowToSize(n);
    if (n > old) memset(Data() + old, fill, n - old);
    SetLength(n);
}

// Leaves added characters unset; the caller must fill them.
void ocString::Resize(uint32_t n, ocDefaultInitType) {
    if (!(IsInline() && n <= kInlineCapacity)) _GrowToSize(n);
    SetLength(n);
}

// Formats into the spare room first and repeats only if that was too small. With capacity 40,
// length 30 and 15 new characters, 45 exceeds 40, so the string grows to 60 and the second pass
// gets 16 bytes. The copied argument list is needed because the first pass uses up args.
void ocString::AppendFormatV(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const uint32_t length = Length();
    int n = ocVSNPrintf(Data() + length, Capacity() - length + 1, format, args);
    if (n < 0) {
        // The formatter may have written into the spare room and left it unterminated.
        Data()[length] = '\0';
        va_end(again);
        return;
    }
    if ((uint64_t)length + (uint64_t)n > Capacity()) {
        _GrowToSize(length + (uint32_t)n);
        ocVSNPrintf(Data() + length, (size_t)n + 1, format, again);
    }
    va_end(again);
    SetLength(length + (uint32_t)n);
}
