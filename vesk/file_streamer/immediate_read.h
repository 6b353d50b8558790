// Immediate reads of stored files on the calling thread: decoded, verified, through the caches
// around the container. Read flags: 1 the destination is written in order only, 2 no verification.
#pragma once

#include <vesk/file_info.h>
#include <vesk/result.h>
#include "file_streamer/streamer_services.h"

#include <cstdint>

class veskEncodingHeaderCache;
class veskDecodedDataCache;

// What a blocking read uses: the container, scratch buffers and key getter, and the caches.
struct veskBlockingReadServices {
    veskStreamerServices storage;
    veskEncodingHeaderCache* headerCache = nullptr;
    veskDecodedDataCache* decodedDataCache = nullptr;  // none: reads are not cached
};

// Reads and decodes bytes of a stored file; bytesRead is what was delivered. Not available without
// a container or a header cache.
veskResult veskBlockingRead(const veskBlockingReadServices& services, const veskFileInfo& file, void* destination,
                            uint64_t offset, uint32_t size, uint32_t& bytesRead, uint32_t readFlags);
