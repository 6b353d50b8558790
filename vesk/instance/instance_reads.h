// Immediate reads of an instance's stored files on the calling thread (the blocking read itself is
// declared in instance_services.h). Read flags: 1 the destination is written in order only, 2 no
// verification.
#pragma once

#include <vesk/file_handle.h>
#include <vesk/key.h>
#include <vesk/result.h>

#include <cstdint>

struct veskInstance;

// By path, through the instance's file-manifest cache.
veskResult veskFileRead(veskInstance* instance, const char* path, void* destination, uint64_t offset, uint32_t size,
                        uint32_t& bytesRead, uint32_t readFlags);
// By content key, through the instance's encoding table.
veskResult veskFileReadWithKey(veskInstance* instance, const veskKey& contentKey, unsigned char keySize,
                               void* destination, uint64_t offset, uint32_t size, uint32_t& bytesRead,
                               uint32_t readFlags);
veskResult veskFileHandleRead(veskFileHandle* handle, void* destination, uint64_t offset, uint32_t size,
                              uint32_t& bytesRead, uint32_t readFlags);
