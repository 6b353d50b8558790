// An open file of the content-transfer library.
#pragma once

#include <oc/refcount.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/file_info.h>

struct veskInstance;

struct veskFileHandle {
    veskInstance* instance = nullptr;
    veskFileInfo info{};
    // The parsed header of the file, pinned by the header cache (empty until then).
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> header;
};
