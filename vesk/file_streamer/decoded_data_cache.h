// Recently decoded ranges of stored files, 16 of them, so that a read that continues where the last
// one stopped inside the same block is served from memory. Thread-safe; a disabled cache keeps
// nothing.
#pragma once

#include <oc/mutex.h>
#include <vesk/key.h>

#include <cstdint>

class veskDecodedDataCache {
public:
    static constexpr unsigned kEntries = 16;

    veskDecodedDataCache();
    ~veskDecodedDataCache();
    veskDecodedDataCache(const veskDecodedDataCache&) = delete;
    veskDecodedDataCache& operator=(const veskDecodedDataCache&) = delete;

    void SetEnabled(bool enabled) { m_enabled = enabled; }
    bool IsEnabled() const { return m_enabled; }
    // Keeps size bytes of the key's decoded file from offset on.
    void CacheData(const veskKey& key, const void* data, uint32_t offset, uint32_t size);
    // Copies what the cache holds from offset on, at most size bytes; returns the count.
    uint32_t CopyCachedSpan(const veskKey& key, void* destination, uint32_t offset, uint32_t size);

private:
    struct Entry {
        veskKey key;
        uint32_t offset;
        uint32_t size;
        unsigned char* data;  // null: the entry is empty
        uint32_t capacity;
        uint64_t stamp;
    };

    ocMutex m_lock;
    bool m_enabled = false;
    Entry m_entries[kEntries] = {};
    uint64_t m_uses = 1;
};
