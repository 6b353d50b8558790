// The most recently used parsed KRNE headers by e-key, shared through counted entries. An open file
// handle pins the entry of its file: it stays readable after eviction while anyone holds it.
#pragma once

#include <oc/hashmap.h>
#include <oc/list.h>
#include <oc/mutex.h>
#include <oc/refcount.h>
#include <vesk/encoding_header.h>
#include <vesk/encoding_header_entry.h>
#include <vesk/key.h>

#include <cstdint>

struct veskFileHandle;

class veskEncodingHeaderCache {
public:
    using Entry = veskEncodingHeaderCacheEntry;

    explicit veskEncodingHeaderCache(unsigned capacity);
    ~veskEncodingHeaderCache();
    veskEncodingHeaderCache(const veskEncodingHeaderCache&) = delete;
    veskEncodingHeaderCache& operator=(const veskEncodingHeaderCache&) = delete;

    // Takes ownership of header in every case.
    ocRefCountPtr<const Entry> AddHeader(const veskKey& eKey, const veskEncodingHeader* header,
                                         veskFileHandle* handle);
    ocRefCountPtr<const Entry> GetHeader(const veskKey& eKey, veskFileHandle* handle);
    void Clear();

    unsigned Size();

private:
    // A recency link that the map may move: the moved-to link takes the old one's place in the list.
    struct Link : ocListLink {
        Link() = default;
        Link(Link&& other) noexcept;
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;
    };
    struct MapEntry {
        veskKey eKey;
        ocRefCountPtr<const Entry> entry;
        Link node;
        explicit MapEntry(const veskKey& key) : eKey(key) {}
        MapEntry(MapEntry&&) noexcept = default;
    };
    struct KeyHash {
        uint32_t operator()(const veskKey& key) const;
    };
    using Map = ocHashMap<veskKey, MapEntry, KeyHash>;

    static MapEntry* FromLink(ocListLink* link);
    void MoveToFront(MapEntry& e);

    ocMutex m_mutex;
    unsigned m_capacity;
    ocListLink m_recency;  // next: most recently used
    Map m_map;
};
