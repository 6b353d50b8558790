// State of the block cache and write-verify layers of plain files, for their users and tests.
#pragma once

#include <cstdint>
#include <vector>

#include "Ostrel/Digest.h"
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

// The checksum layer: a CRC-32 and/or MD5 of a file's bytes as they pass in order.
struct ChecksumData {
    uint32_t crc = 0;
    Ostrel::Util::MD5 md5;
    int64_t position = 0;  // bytes from offset 0 checksummed so far
    int64_t total = 0;     // where the checksum is finished
    void (*piece)(ChecksumData* data, const uint8_t* bytes, uint32_t length) = nullptr;
    bool (*finish)(ChecksumData* data, SvaHandleRecord* record) = nullptr;
    bool signing = false;
    bool onePiece = false;  // the piece that reached the total started at 0

    ChecksumData() { md5.Prepare(); }
    void InitializeAsSigningCheck(SvaHandleRecord* record);
    void InitializeForCrcAndMd5();
    void InitializeForCrc();
    void InitializeForMd5();
    // Checksums the gap from the rolling position up to target through the layer below.
    bool AdvanceChecksum(Svasystem* layer, const SvaParams* params, int64_t target);
    bool UpdateRollingChecksum(SvaHandleRecord* record, const void* data, int64_t position, int64_t length);
    bool FindDataThatNeedsChecksumming(const void* data, int64_t position, int64_t length, const uint8_t** start,
                                       int64_t* count) const;
    void ResetRollingChecksum();
};

inline ChecksumData* GetChecksumData(SvaHandleRecord* record) {
    return static_cast<ChecksumData*>(record->checksumData);
}

inline VerifyData* GetVerifyData(SvaHandleRecord* record) { return static_cast<VerifyData*>(record->verifyData); }
inline CacheData* GetCacheData(SvaHandleRecord* record) { return static_cast<CacheData*>(record->cacheData); }

}  // namespace System_Strova

namespace Ostrel::Strova {
// Signature checks: with the mode on (any value but 0), the first full read of a file whose entry
// awaits verification is checked against its signature and a mismatch reported to the callback.
MD5Mode GetSignatureCheckMode();
void SetSignatureCheckMode(MD5Mode mode);
void SetSignatureErrorCallback(SignatureErrorCallback callback);
// Every entry of every open archive stops awaiting verification.
void ClearBlockTableMD5Checks();
}  // namespace Ostrel::Strova
