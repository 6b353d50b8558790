// The per-file record of batch operations: what is known of the file, and where the container
// holds it.
#pragma once

#include <oc/refcount.h>
#include <vesk/encoding_header_entry.h>
#include <vesk/file_info.h>
#include <vesk/key.h>

#include <cstdint>

// Location of a file inside a container: key layout index, chunk, archive, offset, fifth word.
struct veskFileAddress {
    uint64_t layout;
    uint64_t chunk;
    uint64_t archive;
    uint64_t offset;
    uint64_t fifth;
};

enum veskFileContainerState : uint32_t {
    veskFileContainerStateAbsent = 0,
    veskFileContainerStatePartial = 1,
    veskFileContainerStateResident = 2,
};

struct veskFileMetaData {
    veskFileInfo info;
    uint32_t flags;
    static constexpr uint32_t kFoundESpec = 1;               // the e-spec data has been found
    static constexpr uint32_t kContainerStateFilled = 2;     // GetFilesContainerState wrote the two below
    uint32_t containerState;  // veskFileContainerState
    veskFileAddress address;
};

constexpr uint32_t veskFileMetaDataContainerStateFilled = veskFileMetaData::kContainerStateFilled;

// Bits of the metadata queries: 0x2 also fills the container state (and location) of found files.
enum veskFileMetaDataField : uint32_t {
    veskFileMetaDataFieldInfo = 0,
    veskFileMetaDataFieldFileInfo = 0x1,  // the same, as a bit of its own
    veskFileMetaDataFieldContainerState = 0x2,  // container state and address of every found file
};

// One encoded byte range of a file that has to be made resident. Copies share the header.
struct veskUpdatePartiallyResidentFile {
    veskFileInfo fileInfo{};
    veskSpan span{0, 0};
    // The file's parsed encoding header; empty when the range is the whole file from 0.
    ocRefCountPtr<const veskEncodingHeaderCacheEntry> header;
};
