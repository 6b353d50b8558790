// The pool of 128 chunk buffers that fetched chunks wait in until the storage thread has written
// them. Runs of buffers are named by 16-bit handles; every buffer has a hold count.
#pragma once

#include <cstdint>
#include <mutex>

namespace Ostrel {
namespace Storage {

class StorageSystem {
public:
    // Bits 0-6 the first buffer, bits 7-13 the count; a count of 0 (any value below 128) is no
    // buffers at all.
    using BufferHandle = uint16_t;
    static constexpr int32_t k_bufferCount = 128;
    static constexpr int32_t k_maxRun = 127;

    static BufferHandle MakeHandle(int32_t first, int32_t count) {
        return static_cast<BufferHandle>((first & 0x7F) | ((count & 0x7F) << 7));
    }
    static int32_t First(BufferHandle handle) { return handle & 0x7F; }
    static int32_t Count(BufferHandle handle) { return (handle >> 7) & 0x7F; }

    StorageSystem();
    ~StorageSystem();
    StorageSystem(const StorageSystem&) = delete;
    StorageSystem& operator=(const StorageSystem&) = delete;

    BufferHandle FindOpenSequence(int32_t count, int32_t start);
    BufferHandle AllocateChunks(int32_t count);
    BufferHandle AllocateLargestAvailableChunk(int32_t count);
    BufferHandle AllocateSubChunk(BufferHandle handle, int64_t byteOffset);
    BufferHandle AllocateSubChunks(BufferHandle handle, int64_t byteOffset, int64_t bytes);
    void ReleaseChunks(BufferHandle handle);
    uint8_t* GetBufferPtr(BufferHandle handle);

    std::recursive_mutex m_mutex;
    uint8_t* m_memory;
    uint8_t m_holds[k_bufferCount];
    int32_t m_bufferCount;
    int32_t m_highestEnd;
    int32_t m_largestRun;
    uint64_t m_total;
    int32_t m_inUse;
    int32_t m_mostInUse;

private:
    void Take(int32_t first, int32_t count);
    // Adds one hold to a buffer; false when its count cannot grow.
    bool Hold(int32_t buffer);
};

}  // namespace Storage
}  // namespace Ostrel
