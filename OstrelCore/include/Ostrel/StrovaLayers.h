// State of the block cache and write-verify layers of plain files, for their users and tests.
#pragma once

#include <cstdint>
#include <vector>

#include "Ostrel/Strova.h"

namespace System_Strova {

// Adler-32 checksums of blocks, 32 to a group with a presence mask (highest bit = slot 0).
struct ChecksumEntry32 {
    uint32_t mask;
    uint32_t checksums[32];
};

class ChecksumTable {
public:
    void SetChecksum(uint64_t block, uint32_t value);
    uint32_t GetChecksum(uint64_t block) const;
    void ForgetChecksum(uint64_t block);
    void ForgetAllChecksumsAtOrBeyond(uint64_t block);
    // The first block at or after *block whose checksum is still held.
    bool FindKnownChecksum(uint64_t* block) const;
    size_t GroupCount() const { return m_groups.size(); }

private:
    std::vector<ChecksumEntry32> m_groups;
};

struct VerifyData {
    ChecksumTable table;
    int64_t start = 0;
    uint32_t blockSize = 0x100000;
    int64_t size = 0;
    uint8_t* scratch = nullptr;  // one block plus alignment room, on first write
};

struct CacheEntry {
    int64_t position;  // -1: empty
    uint8_t dirty;
    uint8_t* data;
};

struct CacheData {
    int64_t start = 0;
    int64_t size = 0;
    int64_t extentBelow = 0;
    uint32_t blockSize = 0x100000;
    uint8_t wholeRun = 1;
    uint8_t tailDirect = 1;
    uint32_t bufferAlignment = 0x10000;
    uint8_t noPreFlush = 1;
    CacheEntry entries[4];  // most recently used first
    uint8_t* buffer = nullptr;
    uint8_t* bufferAllocation = nullptr;
};

constexpr int k_cacheEntries = 4;

inline VerifyData* GetVerifyData(SvaHandleRecord* record) { return static_cast<VerifyData*>(record->verifyData); }
inline CacheData* GetCacheData(SvaHandleRecord* record) { return static_cast<CacheData*>(record->cacheData); }

}  // namespace System_Strova
