// What the format readers ask of the content-transfer instance's storage: a blocking read of a stored
// file and the eviction of a byte range that failed verification.
#pragma once

#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/result.h>

#include <cstdint>

struct veskInstance;
struct veskContainerServices;
struct veskFileManifestCacheServices;

// What a container of the instance asks of it: the instance's task threads for deferred completions.
veskContainerServices veskInstanceContainerServices(veskInstance* instance);
// What the instance's file-manifest cache asks of it: stored files, the configuration, the encoding
// table and scratch buffers.
veskFileManifestCacheServices veskInstanceFileManifestCacheServices(veskInstance* instance);

// Reads and decodes bytes of a stored file on the calling thread; bytesRead is what was delivered.
veskResult veskInternalBlockingRead(veskInstance* instance, const veskFileInfo& file, void* destination,
                                    uint64_t offset, uint32_t size, uint32_t& bytesRead, uint32_t readFlags);

// Marks a byte range of a stored file non-resident in the instance's container, so that the next
// read fetches it again.
veskResult veskInstanceRemoveFileSpan(veskInstance* instance, const veskKey& eKey, uint64_t offset,
                                      uint64_t size);

struct veskFileBsDiffPatchRecord;

// The binary-diff record that the instance's patch index holds for an encoding key; false when none.
bool veskInstanceFindPatchIndexRecord(veskInstance* instance, const veskKey& eKey, veskFileBsDiffPatchRecord& out);

// Up to capacity patch records of the file-manifest entry that the file information names; 0 when none.
uint32_t veskInstanceGetFileManifestPatchRecords(veskInstance* instance, const veskFileInfo& file,
                                                 veskFileBsDiffPatchRecord* records, uint32_t capacity);
