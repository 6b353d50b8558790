// A little-endian read cursor over caller-owned bytes and a growable big-endian output buffer.
#pragma once

#include <oc/allocator.h>
#include <vesk/key.h>

#include <cstdint>
#include <cstring>

// Unchecked: callers make sure enough bytes remain (Remaining()) before they read.
class veskBufferReader {
public:
    // All three pointers start null, so Offset() and Remaining() both give 0.
    veskBufferReader() = default;
    veskBufferReader(const void* data, size_t size) { SetSource(data, size); }

    // Keeps pointers and copies nothing, so the bytes must outlive the reader. Null data makes an
    // empty source whatever size says, and the cursor goes back to the start.
    void SetSource(const void* data, size_t size) {
        m_begin = static_cast<const unsigned char*>(data);
        m_end = m_begin ? m_begin + size : m_begin;
        m_cursor = m_begin;
    }
    // Counted from the start of the source, not from the cursor.
    void SetReadOffset(size_t offset) { m_cursor = m_begin + offset; }
    void Skip(size_t count) { m_cursor += count; }

    uint8_t ReadUint8() { return *m_cursor++; }
    // Low byte first: 34 12 reads as 0x1234. Going byte by byte works at any alignment and on any
    // host byte order.
    uint16_t ReadUint16_LE() {
        uint16_t v = static_cast<uint16_t>(m_cursor[0] | (m_cursor[1] << 8));
        m_cursor += 2;
        return v;
    }
    uint32_t ReadUint32_LE() {
        // Each byte is widened to unsigned before the shift; a top byte of 0x80 or more shifted by
        // 24 as an int would run into the sign bit.
        uint32_t v = uint32_t(m_cursor[0]) | (uint32_t(m_cursor[1]) << 8) | (uint32_t(m_cursor[2]) << 16) |
                     (uint32_t(m_cursor[3]) << 24);
        m_cursor += 4;
        return v;
    }
    void ReadBytes(size_t count, void* destination) {
        // memcpy must not be given null pointers even for a length of zero, and the cursor of an
        // empty reader is null.
        if (count) std::memcpy(destination, m_cursor, count);
        m_cursor += count;
    }
    // A count below 16 leaves the rest of the key zero: 9 copies 9 bytes and 7 stay zero. A count
    // above 16 is cut first, so 20 moves the cursor by 16 only.
    veskKey ReadKey(size_t count) {
        veskKey k{};
        if (count > 16) count = 16;
        if (count) std::memcpy(k.bytes, m_cursor, count);
        m_cursor += count;
        return k;
    }

    const unsigned char* Begin() const { return m_begin; }
    const unsigned char* End() const { return m_end; }
    const unsigned char* Cursor() const { return m_cursor; }
    size_t Offset() const { return static_cast<size_t>(m_cursor - m_begin); }
    // A cursor at or past the end gives 0 instead of a negative difference turned into a huge
    // size_t.
    size_t Remaining() const { return m_cursor < m_end ? static_cast<size_t>(m_end - m_cursor) : 0; }

private:
    const unsigned char* m_begin = nullptr;
    const unsigned char* m_end = nullptr;
    const unsigned char* m_cursor = nullptr;
};

// Grows to the needed size rounded up to the growth step (no doubling). Positional writes are
// bounded by the capacity and never change the size.
class veskBufferWriter {
public:
    // The allocator is kept by pointer, so it must outlive the writer.
    veskBufferWriter(ocMemoryAllocator& allocator, uint32_t initialCapacity = 0, uint32_t growthStep = 4096);
    ~veskBufferWriter();
    // Not copyable, since two writers would otherwise hold the same buffer.
    veskBufferWriter(const veskBufferWriter&) = delete;
    veskBufferWriter& operator=(const veskBufferWriter&) = delete;

    void Reserve(uint32_t capacity);

    void Write(const void* data, uint32_t count);
    void Write(const char* text);
    void Write16_BE(uint16_t value) { WriteBE(value, 2); }
    // Three bytes hold values below 16777216; higher bits do not fit.
    void Write24_BE(uint32_t value) { WriteBE(value, 3); }
    void Write32_BE(uint32_t value) { WriteBE(value, 4); }
    void Write40_BE(uint64_t value) { WriteBE(value, 5); }
    void Write64_BE(uint64_t value) { WriteBE(value, 8); }
    // A count above 8 is cut to 8, the width of the value.
    void Write64_BE(uint64_t value, uint32_t count) { WriteBE(value, count > 8 ? 8 : count); }
    void WriteZero(uint32_t count);
    void Skip(uint32_t count);

    // Fills in a place already covered by Write or Skip. Since the size stays as it is, bytes put
    // beyond Size() are not counted as content.
    void Write(uint32_t position, const void* data, uint32_t count);
    void Write(uint32_t position, const char* text);
    void Write16_BE(uint32_t position, uint16_t value) { WriteBEAt(position, value, 2); }
    void Write24_BE(uint32_t position, uint32_t value) { WriteBEAt(position, value, 3); }
    void Write32_BE(uint32_t position, uint32_t value) { WriteBEAt(position, value, 4); }
    void Write40_BE(uint32_t position, uint64_t value) { WriteBEAt(position, value, 5); }
    // Named apart from Write64_BE(value, count), which takes the same argument types.
    void Write64_BE_At(uint32_t position, uint64_t value) { WriteBEAt(position, value, 8); }
    void WriteZero(uint32_t position, uint32_t count);

    // Hands the buffer to the caller (who frees it through the same allocator) and empties the writer.
    unsigned char* Release();

    // An append that grows the buffer may move it, so fetch this pointer again afterwards.
    unsigned char* Data() const { return m_data; }
    uint32_t Size() const { return m_size; }
    uint32_t Capacity() const { return m_capacity; }
    ocMemoryAllocator& Allocator() const { return *m_allocator; }

private:
    // Takes 64 bits so that size plus count can exceed 32 bits without wrapping. With a step of
    // 4096, a need of 5000 becomes 8192.
    void Grow(uint64_t needed);
    void WriteBE(uint64_t value, uint32_t count);
    void WriteBEAt(uint32_t position, uint64_t value, uint32_t count);

    ocMemoryAllocator* m_allocator;
    unsigned char* m_data = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_size = 0;
    uint32_t m_step;
};
