/*
 * Keeps copies of decoded spans, one span per key, so that a later read can be served from memory.
 * CacheData stores a span and CopyCachedSpan copies from it, both touching the entries only under
 * m_lock. They share the counter m_uses, whose value stamps an entry when it is filled or read.
 */
#include <vesk/memory.h>
#include "file_streamer/decoded_data_cache.h"

#include <cstring>

veskDecodedDataCache::veskDecodedDataCache() {
    ocCreateMutex(m_lock);
}

veskDecodedDataCache::~veskDecodedDataCache() {
    for (Entry& e : m_entries) g_veskTemporaryMemoryAllocator.Free(e.data);
    ocDestroyMutex(m_lock);
}

void veskDecodedDataCache::CacheData(const veskKey& key, const void* data, uint32_t offset, uint32_t size) {
    if (!m_enabled || size == 0) return;
    ocAcquireLock(m_lock);
    Entry* chosen = nullptr;
    for (Entry& e : m_entries)
        if (e.data != nullptr && e.key == key) {
            chosen = &e;
            break;
        }
    if (chosen != nullptr && chosen->offset == offset && chosen->size == size) {
        ++chosen->stamp;
        ocReleaseLock(m_lock);
        return;
    }
    if (chosen == nullptr) {
        for (Entry& e : m_entries)
            if (e.data == nullptr) {
                chosen = &e;
                break;
            }
    }
    // With no entry for the key and none empty, the lowest stamp is replaced. Reusing the key's
    // own entry first keeps keys unique, which lets CopyCachedSpan stop at the first match.
    if (chosen == nullptr) {
        chosen = &m_entries[0];
        for (Entry& e : m_entries)
            if (e.stamp < chosen->stamp) chosen = &e;
    }
    if (chosen->capacity < size || chosen->data == nullptr) {
        g_veskTemporaryMemoryAllocator.Free(chosen->data);
        chosen->data = static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(size, 16));
        // After a failed allocation the entry has null data and counts as empty.
        chosen->capacity = chosen->data ? size : 0;
        if (chosen->data == nullptr) {
            ocReleaseLock(m_lock);
            return;
        }
    }
    chosen->key = key;
    chosen->offset = offset;
    chosen->size = size;
    std::memcpy(chosen->data, data, size);
    chosen->stamp = m_uses++;
    ocReleaseLock(m_lock);
}

uint32_t veskDecodedDataCache::CopyCachedSpan(const veskKey& key, void* destination, uint32_t offset,
                                              uint32_t size) {
    if (!m_enabled) return 0;
    ocAcquireLock(m_lock);
    uint32_t copied = 0;
    for (Entry& e : m_entries) {
        if (e.data == nullptr || e.key != key) continue;
        const uint64_t end = uint64_t(e.offset) + e.size;
        // The copy may be short: from a span at offset 100 of size 50, a request for 100 bytes at
        // 120 gets 30.
        if (offset >= e.offset && offset < end) {
            const uint64_t available = end - offset;
            copied = uint32_t(available < size ? available : size);
            std::memcpy(destination, e.data + (offset - e.offset), copied);
            e.stamp = m_uses++;
        }
        break;
    }
    ocReleaseLock(m_lock);
    return copied;
}
