// Builds one group index from the archive indexes of a CDN configuration: every element, with its
// archive number above its offset, in one sorted index.
#pragma once

#include <oc/vector.h>
#include <vesk/memory.h>
#include "download/cdn_index.h"

#include <cstdint>

class veskCdnIndexMerger {
public:
    veskCdnIndexMerger();
    veskCdnIndexMerger(const veskCdnIndexMerger&) = delete;
    veskCdnIndexMerger& operator=(const veskCdnIndexMerger&) = delete;
    ~veskCdnIndexMerger();

    // Inputs are ready, memory-backed indexes; their position is the archive number. With an
    // expected key the result must carry it.
    veskResult MergeIndices(const veskCdnIndex* indexes, uint32_t count, const veskKey* expectedKey);
    // Owned by the merger until the next merge or FreeBuffer.
    const unsigned char* GetGeneratedData(uint32_t& size, veskKey& key) const;
    void FreeBuffer();

private:
    struct Cursor {
        uint32_t input;
        uint32_t block;
        uint64_t remaining;
        uint32_t remainingInBlock;
        const unsigned char* element;
        // Copied from the input's metadata for the inner loop.
        const unsigned char* blocks;
        uint32_t blockSize;
        uint32_t elementSize;
        uint32_t elementsPerBlock;
        uint8_t sizeBytes;
        uint8_t offsetBytes;
    };
    struct HeapEntry {
        const unsigned char* element;
        uint32_t cursor;  // cursors follow the input order, so ties keep archive order
    };

    veskResult Prepare(veskCdnIndexFooter& footer);
    veskResult MergeEntries(const veskCdnIndexFooter& footer);
    veskResult WriteNextEntry(unsigned char* destination, uint32_t room);
    bool Less(const HeapEntry& a, const HeapEntry& b) const;
    void SiftDown(uint32_t at);

    veskKey m_generatedKey{};
    uint32_t m_generatedSize = 0;
    unsigned char* m_generated = nullptr;
    const veskCdnIndex* m_inputs = nullptr;
    uint32_t m_inputCount = 0;
    ocVector<Cursor> m_cursors;
    ocVector<HeapEntry> m_heap;
    uint32_t m_heapSize = 0;
    uint8_t m_keySize = 0;
    uint8_t m_archiveOffsetWidth = 0;
    uint8_t m_groupOffsetBytes = 0;
    uint8_t m_sizeBytes = 0;
    uint64_t m_elementsToWrite = 0;
};
