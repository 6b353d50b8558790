/*
 * Implements a bit array stored in bytes, lowest bit first, that either allocates its storage or
 * wraps a caller's. Every constructor settles a release function and its argument, and the
 * destructor makes that one call whatever the origin of the memory.
 */
#include <cstring>

#include "Ostrel/Containers.h"

namespace Ostrel {
namespace Util {

namespace {

void FreeStorage(void* storage) {
    Ostrel::Memory::Free(storage);
}

// Set bits of every byte value.
struct BitCounts {
    uint8_t table[256];
    constexpr BitCounts() : table{} {
        // Half of i is filled before i itself: 7 gives 1 + table[3] = 1 + 2 = 3.
        for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>((i & 1) + table[i / 2]);
    }
};
constexpr BitCounts k_bitCounts;

int32_t ByteCountFor(int32_t bitCount) {
    return bitCount > 0 ? (bitCount + 7) / 8 : 0;
}

}  // namespace

BitField::ReleaseFunction BitField::defaultDeleteFunction = FreeStorage;

BitField::BitField(int32_t bitCount)
    : m_data(nullptr),
      m_bitCount(bitCount),
      m_byteCount(ByteCountFor(bitCount)),
      m_releaseArgument(nullptr),
      m_release(defaultDeleteFunction) {
    // At least one byte is requested even for an empty field. The bits are not written here;
    // ClearAll sets them to zero.
    m_data = static_cast<uint8_t*>(
        Ostrel::Memory::Allocate(static_cast<uint32_t>(m_byteCount ? m_byteCount : 1), 1));
    m_releaseArgument = m_data;
}

BitField::BitField(const void* source, int32_t bitCount)
    : m_data(nullptr),
      m_bitCount(bitCount),
      m_byteCount(ByteCountFor(bitCount)),
      m_releaseArgument(nullptr),
      m_release(defaultDeleteFunction) {
    m_data = static_cast<uint8_t*>(
        Ostrel::Memory::Allocate(static_cast<uint32_t>(m_byteCount ? m_byteCount : 1), 1));
    if (m_data && source && m_byteCount) std::memcpy(m_data, source, static_cast<size_t>(m_byteCount));
    m_releaseArgument = m_data;
}

// Wraps storage without copying. The release argument may differ from the storage, and a null
// release leaves the memory to the caller.
BitField::BitField(void* storage, int32_t bitCount, void* releaseArgument, ReleaseFunction release)
    : m_data(static_cast<uint8_t*>(storage)),
      m_bitCount(bitCount),
      m_byteCount(ByteCountFor(bitCount)),
      m_releaseArgument(releaseArgument),
      m_release(release) {}

BitField::~BitField() {
    if (m_release) m_release(m_releaseArgument);
}

void BitField::ClearAll() {
    if (m_byteCount > 0) std::memset(m_data, 0, static_cast<size_t>(m_byteCount));
}

// Tests bits 0 to lastBit inclusive; lastBit must lie inside the field. For lastBit 76, 77 bits
// are checked: one word (64), one byte (72), then 5 bits under mask 0x1F.
bool BitField::IsAllSet(int32_t lastBit) const {
    if (lastBit < 0) return true;
    const int32_t bits = lastBit + 1;
    int32_t byte = 0;
    // Whole 64-bit words, then whole bytes, then the low bits of the next byte.
    for (; (byte + 8) * 8 <= bits; byte += 8) {
        uint64_t word;
        std::memcpy(&word, m_data + byte, sizeof word);
        if (word != ~uint64_t{0}) return false;
    }
    for (; (byte + 1) * 8 <= bits; ++byte) {
        if (m_data[byte] != 0xFF) return false;
    }
    const int32_t rest = bits - byte * 8;
    if (rest > 0) {
        const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
        if ((m_data[byte] & mask) != mask) return false;
    }
    return true;
}

// Sums whole bytes, including any spare bits of the last one.
int32_t BitField::GetCountOfBitsSet() const {
    if (m_byteCount <= 0) return 0;
    int32_t count = 0;
    for (int32_t i = 0; i < m_byteCount; ++i) count += k_bitCounts.table[m_data[i]];
    return count;
}

// Gives the bytes that cover an inclusive bit range: bits 10 to 20 give offset 1 and count 2.
uint8_t* BitField::Ptr(int32_t firstBit, int32_t lastBit, int64_t& byteOffset, int32_t& byteCount) const {
    byteOffset = firstBit / 8;
    byteCount = lastBit / 8 - firstBit / 8 + 1;
    return m_data + byteOffset;
}

}  // namespace Util
}  // namespace Ostrel
