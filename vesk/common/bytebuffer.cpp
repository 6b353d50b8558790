#include <vesk/bytebuffer.h>

#include <cstring>

veskBufferWriter::veskBufferWriter(ocMemoryAllocator& allocator, uint32_t initialCapacity,
                                   uint32_t growthStep)
    : m_allocator(&allocator), m_step(growthStep ? growthStep : 1) {
    if (initialCapacity != 0) Grow(initialCapacity);
}

veskBufferWriter::~veskBufferWriter() {
    m_allocator->Free(m_data);
}

void veskBufferWriter::Grow(uint64_t needed) {
    uint64_t rounded = (needed + m_step - 1) / m_step * m_step;
    void* p = m_allocator->Realloc(m_data, rounded, 16);
    m_data = static_cast<unsigned char*>(p);
    m_capacity = static_cast<uint32_t>(rounded);
}

void veskBufferWriter::Reserve(uint32_t capacity) {
    if (m_capacity < capacity) Grow(capacity);
}

void veskBufferWriter::Write(const void* data, uint32_t count) {
    if (count == 0) return;
    if (uint64_t(m_size) + count > m_capacity) Grow(uint64_t(m_size) + count);
    std::memcpy(m_data + m_size, data, count);
    m_size += count;
}

void veskBufferWriter::Write(const char* text) {
    if (text != nullptr) Write(text, static_cast<uint32_t>(std::strlen(text)));
}

void veskBufferWriter::WriteBE(uint64_t value, uint32_t count) {
    unsigned char bytes[8];
    for (uint32_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * (count - 1 - i)));
    Write(bytes, count);
}

void veskBufferWriter::WriteZero(uint32_t count) {
    if (count == 0) return;
    if (uint64_t(m_size) + count > m_capacity) Grow(uint64_t(m_size) + count);
    std::memset(m_data + m_size, 0, count);
    m_size += count;
}

void veskBufferWriter::Skip(uint32_t count) {
    if (count == 0) return;
    if (uint64_t(m_size) + count > m_capacity) Grow(uint64_t(m_size) + count);
    m_size += count;
}

void veskBufferWriter::Write(uint32_t position, const void* data, uint32_t count) {
    if (position >= m_capacity || count == 0) return;
    uint32_t n = count < m_capacity - position ? count : m_capacity - position;
    std::memcpy(m_data + position, data, n);
}

void veskBufferWriter::Write(uint32_t position, const char* text) {
    if (text != nullptr) Write(position, text, static_cast<uint32_t>(std::strlen(text)));
}

void veskBufferWriter::WriteBEAt(uint32_t position, uint64_t value, uint32_t count) {
    unsigned char bytes[8];
    for (uint32_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * (count - 1 - i)));
    Write(position, bytes, count);
}

void veskBufferWriter::WriteZero(uint32_t position, uint32_t count) {
    if (position >= m_capacity || count == 0) return;
    uint32_t n = count < m_capacity - position ? count : m_capacity - position;
    std::memset(m_data + position, 0, n);
}

unsigned char* veskBufferWriter::Release() {
    unsigned char* p = m_data;
    m_data = nullptr;
    m_capacity = 0;
    m_size = 0;
    return p;
}
