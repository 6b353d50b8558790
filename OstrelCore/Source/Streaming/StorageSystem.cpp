// The chunk buffer pool: one allocation made once, so fetching and queueing never allocate.
#include "Ostrel/StorageSystem.h"

#include <cstdlib>
#include <cstring>

#include "Ostrel/PartialFile.h"

namespace Ostrel {
namespace Storage {

StorageSystem::StorageSystem()
    : m_memory(nullptr), m_holds{}, m_bufferCount(k_bufferCount), m_highestEnd(0), m_largestRun(0), m_total(0),
      m_inUse(0), m_mostInUse(0) {
    if (s_Chunk_Size > 0) m_memory = static_cast<uint8_t*>(std::malloc(size_t(k_bufferCount) * size_t(s_Chunk_Size)));
}

StorageSystem::~StorageSystem() {
    std::free(m_memory);
}

StorageSystem::BufferHandle StorageSystem::FindOpenSequence(int32_t count, int32_t start) {
    if (start < 0) start = 0;
    if (start >= k_bufferCount) return 0;
    int32_t first = start;
    while (first < k_bufferCount && m_holds[first]) ++first;
    if (first >= k_bufferCount) return 0;
    int32_t n = 0;
    while (n < count && n < k_maxRun && first + n < k_bufferCount && !m_holds[first + n]) ++n;
    return MakeHandle(first, n);
}

void StorageSystem::Take(int32_t first, int32_t count) {
    for (int32_t i = first; i < first + count; ++i) m_holds[i] = 1;
    if (first + count > m_highestEnd) m_highestEnd = first + count;
    if (count > m_largestRun) m_largestRun = count;
    m_total += uint64_t(count);
    m_inUse += count;
    if (m_inUse > m_mostInUse) m_mostInUse = m_inUse;
}

StorageSystem::BufferHandle StorageSystem::AllocateChunks(int32_t count) {
    if (count <= 0 || count >= k_bufferCount) return 0;
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    int32_t start = 0;
    while (count + start < k_bufferCount) {
        const BufferHandle run = FindOpenSequence(count, start);
        if (Count(run) == 0) return 0;
        if (Count(run) == count) {
            Take(First(run), count);
            return run;
        }
        // The run ended at a held buffer: continue after it.
        start = First(run) + Count(run) + 1;
    }
    return 0;
}

StorageSystem::BufferHandle StorageSystem::AllocateLargestAvailableChunk(int32_t count) {
    if (count <= 0) return 0;
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    BufferHandle best = 0;
    int32_t start = 0;
    while (start < k_bufferCount) {
        const BufferHandle run = FindOpenSequence(count, start);
        if (Count(run) == 0) break;
        if (Count(run) > Count(best)) best = run;
        if (Count(run) >= count) break;
        start = First(run) + Count(run);
        if (start + Count(best) >= k_bufferCount) break;
    }
    if (Count(best) == 0) return 0;
    Take(First(best), Count(best));
    return best;
}

bool StorageSystem::Hold(int32_t buffer) {
    if (m_holds[buffer] == 0xFF) return false;
    if (m_holds[buffer]++ == 0) {
        ++m_inUse;
        if (m_inUse > m_mostInUse) m_mostInUse = m_inUse;
    }
    return true;
}

StorageSystem::BufferHandle StorageSystem::AllocateSubChunk(BufferHandle handle, int64_t byteOffset) {
    if (s_Chunk_Size <= 0 || byteOffset < 0) return 0;
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    const int32_t buffer = static_cast<int32_t>((First(handle) + byteOffset / s_Chunk_Size) % k_bufferCount);
    if (!Hold(buffer)) return 0;
    return MakeHandle(buffer, 1);
}

StorageSystem::BufferHandle StorageSystem::AllocateSubChunks(BufferHandle handle, int64_t byteOffset, int64_t bytes) {
    if (s_Chunk_Size <= 0 || byteOffset < 0 || bytes <= 0) return 0;
    const int64_t n = (bytes + s_Chunk_Size - 1) / s_Chunk_Size;
    if (n > k_maxRun) return 0;
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    const int32_t first = static_cast<int32_t>((First(handle) + byteOffset / s_Chunk_Size) % k_bufferCount);
    if (first + n > k_bufferCount) return 0;
    for (int32_t i = first; i < first + n; ++i) {
        if (m_holds[i] == 0xFF) return 0;
    }
    for (int32_t i = first; i < first + n; ++i) Hold(i);
    return MakeHandle(first, static_cast<int32_t>(n));
}

void StorageSystem::ReleaseChunks(BufferHandle handle) {
    const int32_t count = Count(handle);
    if (count == 0) return;
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    const int32_t first = First(handle);
    for (int32_t i = first; i < first + count && i < k_bufferCount; ++i) {
        // A buffer that is not held has nothing to give back.
        if (m_holds[i] == 0) continue;
        if (--m_holds[i] == 0) --m_inUse;
    }
}

uint8_t* StorageSystem::GetBufferPtr(BufferHandle handle) {
    if (!m_memory || s_Chunk_Size <= 0) return nullptr;
    return m_memory + size_t(First(handle)) * size_t(s_Chunk_Size);
}

}  // namespace Storage
}  // namespace Ostrel
