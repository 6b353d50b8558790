#include <oc/murmur.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/file_handle.h>
#include <vesk/memory.h>

#include <cstddef>

veskEncodingHeaderCacheEntry::~veskEncodingHeaderCacheEntry() {
    veskEncodingHeaderDestroy(header);
}

void veskEncodingHeaderCacheEntry::FreeObject() const {
    auto* self = const_cast<veskEncodingHeaderCacheEntry*>(this);
    self->~veskEncodingHeaderCacheEntry();
    g_veskTemporaryMemoryAllocator.Free(self);
}

veskEncodingHeaderCache::Link::Link(Link&& other) noexcept {
    if (!other.IsLinked()) return;
    next = other.next;
    prev = other.prev;
    next->prev = this;
    prev->next = this;
    other.next = other.prev = &other;
}

uint32_t veskEncodingHeaderCache::KeyHash::operator()(const veskKey& key) const {
    return ocMurmurHashData32(key.bytes, 9, 0);
}

veskEncodingHeaderCache::MapEntry* veskEncodingHeaderCache::FromLink(ocListLink* link) {
    return reinterpret_cast<MapEntry*>(reinterpret_cast<char*>(static_cast<Link*>(link)) -
                                       offsetof(MapEntry, node));
}

veskEncodingHeaderCache::veskEncodingHeaderCache(unsigned capacity)
    : m_capacity(capacity), m_map(g_veskPersistentMemoryAllocator) {
    ocCreateMutex(m_mutex);
}

veskEncodingHeaderCache::~veskEncodingHeaderCache() {
    Clear();
    ocDestroyMutex(m_mutex);
}

void veskEncodingHeaderCache::MoveToFront(MapEntry& e) {
    ocListLink* l = &e.node;
    if (m_recency.next == l) return;
    if (l->IsLinked()) l->Unlink();
    l->prev = &m_recency;
    l->next = m_recency.next;
    m_recency.next->prev = l;
    m_recency.next = l;
}

ocRefCountPtr<const veskEncodingHeaderCache::Entry> veskEncodingHeaderCache::AddHeader(
    const veskKey& eKey, const veskEncodingHeader* header, veskFileHandle* handle) {
    ocUniqueLock<ocMutex> lock(m_mutex);
    auto inserted = m_map.Emplace(eKey, eKey);
    MapEntry& me = inserted.entry->value;
    ocRefCountPtr<const Entry> result;
    if (!inserted.inserted) {
        if (header != me.entry->header) veskEncodingHeaderDestroy(header);
        if (handle && !handle->header) handle->header = me.entry;
        result = me.entry;
        return result;
    }
    void* p = g_veskTemporaryMemoryAllocator.Alloc(sizeof(Entry), alignof(Entry) < 16 ? 16 : alignof(Entry));
    if (p == nullptr) {
        m_map.Erase(eKey);
        veskEncodingHeaderDestroy(header);
        return result;
    }
    me.entry.Reset(new (p) Entry(eKey, header));
    MoveToFront(me);
    result = me.entry;
    if (m_map.Size() > m_capacity) {
        MapEntry* last = FromLink(m_recency.prev);
        last->node.Unlink();
        const veskKey evicted = last->eKey;
        m_map.Erase(evicted);
    }
    if (handle && !handle->header) handle->header = result;
    return result;
}

ocRefCountPtr<const veskEncodingHeaderCache::Entry> veskEncodingHeaderCache::GetHeader(const veskKey& eKey,
                                                                                       veskFileHandle* handle) {
    ocUniqueLock<ocMutex> lock(m_mutex);
    if (handle && handle->header) return handle->header;
    MapEntry* me = m_map.FindValue(eKey);
    if (me == nullptr) return {};
    MoveToFront(*me);
    if (handle && !handle->header) handle->header = me->entry;
    return me->entry;
}

void veskEncodingHeaderCache::Clear() {
    ocUniqueLock<ocMutex> lock(m_mutex);
    ocListLink* l = m_recency.next;
    while (l != &m_recency) {
        ocListLink* next = l->next;
        l->next = l->prev = l;
        l = next;
    }
    m_recency.next = m_recency.prev = &m_recency;
    m_map._Destroy();
}

unsigned veskEncodingHeaderCache::Size() {
    ocUniqueLock<ocMutex> lock(m_mutex);
    return m_map.Size();
}
