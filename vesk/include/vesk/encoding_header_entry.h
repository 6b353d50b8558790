// One parsed KRNE header shared through counted references: what the header cache hands out, and
// what a file's record or a queued job keeps of its header without the cache's header.
#pragma once

#include <oc/refcount.h>
#include <vesk/key.h>

struct veskEncodingHeader;

class veskEncodingHeaderCacheEntry : public ocRefCount {
public:
    veskEncodingHeaderCacheEntry(const veskKey& key, const veskEncodingHeader* h) : eKey(key), header(h) {}
    ~veskEncodingHeaderCacheEntry() override;
    void FreeObject() const override;

    veskKey eKey;
    const veskEncodingHeader* header;  // owned
};
