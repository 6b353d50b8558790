// The tag table that follows a binary manifest's entries, read with the manifests' own truncation
// messages.
#pragma once

#include <oc/allocator.h>
#include <vesk/result.h>
#include "common/manifest_header.h"
#include "tag_table/tag_table.h"

#include <cstdint>
#include <new>

namespace vesk_manifest {

// The tag table, made on first use, read from the available bytes at data.
inline veskResult ReadTagTable(veskTagTable*& table, ocMemoryAllocator& allocator, const unsigned char* data,
                               uint64_t available, uint32_t tagCount, uint32_t entryCount, uint64_t& consumed,
                               uint32_t byteCount, const char* what) {
    if (table == nullptr) {
        void* p = allocator.Alloc(sizeof(veskTagTable), alignof(veskTagTable));
        if (p == nullptr) return veskUnknownFailure;
        table = new (p) veskTagTable(allocator);
    }
    const veskResult r = table->Initialize(data, available, tagCount, entryCount, consumed);
    // The full size of the tag records is unknown once they run past the end.
    if (r == veskTruncated) return Truncated(byteCount, uint64_t{byteCount} + 1, what);
    return r;
}

inline void FreeTagTable(veskTagTable* table, ocMemoryAllocator& allocator) {
    if (table == nullptr) return;
    table->~veskTagTable();
    allocator.Free(table);
}

}  // namespace vesk_manifest
