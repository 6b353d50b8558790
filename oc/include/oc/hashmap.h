// Separate-chaining hash tables whose entries live in one dense array, linked by 32-bit
// indices: ocHashMap and ocHashSet over the common engine _ocHashTable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "oc/allocator.h"
#include "oc/hash.h"
#include "oc/murmur.h"
#include "oc/vector.h"

// Hash functors of the core's key types; libraries specialise ocHash for their own keys.
template <class T>
struct ocHash;

template <class T>
requires(std::is_integral_v<T> && sizeof(T) <= 4) struct ocHash<T> {
    uint32_t operator()(T v) const { return _ocFmix32(static_cast<uint32_t>(v)); }
};

template <class T>
requires(std::is_integral_v<T> && sizeof(T) == 8) struct ocHash<T> {
    uint32_t operator()(T v) const { return static_cast<uint32_t>(_ocFmix64(static_cast<uint64_t>(v))); }
};

template <class T>
struct ocHash<T*> {
    uint32_t operator()(const T* p) const {
        return static_cast<uint32_t>(_ocFmix64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p))));
    }
};

// A digest is already well mixed: its first word as stored.
template <>
struct ocHash<ocHash128> {
    uint32_t operator()(const ocHash128& h) const {
        uint32_t w;
        std::memcpy(&w, h.bytes, 4);
        return w;
    }
};

template <class T>
struct ocHashKeyDefaultEqual {
    bool operator()(const T& a, const T& b) const { return a == b; }
};

template <class K, class V>
struct ocAssocEntry {
    template <class KK, class... A>
    requires(!std::is_same_v<std::remove_cvref_t<KK>, ocAssocEntry>) explicit ocAssocEntry(KK&& k, A&&... a)
        : key(std::forward<KK>(k)), value(std::forward<A>(a)...) {}

    K key;
    V value;
};

template <class K, class V, class H, class E>
struct _ocHashMapTraits {
    using Key = K;
    using Entry = ocAssocEntry<K, V>;
    using Hash = H;
    using Equal = E;
    static const K& GetKey(const Entry& e) { return e.key; }
};

template <class K, class H, class E>
struct _ocHashSetTraits {
    using Key = K;
    using Entry = K;
    using Hash = H;
    using Equal = E;
    static const K& GetKey(const K& e) { return e; }
};

template <class Traits>
class _ocHashTable {
public:
    using Key = typename Traits::Key;
    using Entry = typename Traits::Entry;

    struct InsertResult {
        Entry* entry;
        bool inserted;
    };

    explicit _ocHashTable(ocMemoryAllocator& allocator) : m_allocator(&allocator) {}

    // A copy in the given allocator, entries in the other's order.
    _ocHashTable(ocMemoryAllocator& allocator, const _ocHashTable& other) : m_allocator(&allocator) {
        CopyFrom(other);
    }
    _ocHashTable(const _ocHashTable& other) : _ocHashTable(*other.m_allocator, other) {}
    _ocHashTable(_ocHashTable&& other) : m_allocator(other.m_allocator) { _Move(other); }

    _ocHashTable& operator=(const _ocHashTable& other) {
        if (this != &other) {
            _Destroy();
            CopyFrom(other);
        }
        return *this;
    }
    _ocHashTable& operator=(_ocHashTable&& other) {
        if (this != &other) {
            _Destroy();
            _Move(other);
        }
        return *this;
    }

    ~_ocHashTable() { _Destroy(); }

    // Takes over the other's arrays when the allocators agree; otherwise copies its entries.
    void _Move(_ocHashTable& other) {
        if (m_allocator == other.m_allocator) {
            m_buckets = std::exchange(other.m_buckets, nullptr);
            m_entries = std::exchange(other.m_entries, nullptr);
            m_chain = std::exchange(other.m_chain, nullptr);
            m_bucketCount = other.m_bucketCount;
            m_count = std::exchange(other.m_count, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
        } else {
            CopyFrom(other);
        }
    }

    Entry* Find(const Key& key) const { return _FindHashed(_Hash(key), key); }
    bool Contains(const Key& key) const { return Find(key) != nullptr; }

    // For loops over many keys whose lookups miss the caches: hash each key once, prefetch its
    // bucket slot some keys ahead, then the entry that slot points at, then look up or insert.
    static uint32_t _Hash(const Key& key) { return typename Traits::Hash{}(key); }
    void _PrefetchBucket(uint32_t hash) const {
        if (m_buckets) __builtin_prefetch(&m_buckets[hash & (m_bucketCount - 1)]);
    }
    void _PrefetchChainHead(uint32_t hash) const {
        if (m_buckets == nullptr) return;
        int32_t i = m_buckets[hash & (m_bucketCount - 1)];
        // Without this the compiler drops the slot's load, and the prefetches with it.
        asm volatile("" : "+r"(i));
        if (i >= 0) {
            __builtin_prefetch(&m_entries[i]);
            __builtin_prefetch(&m_chain[i]);
        }
    }
    Entry* _FindHashed(uint32_t hash, const Key& key) const {
        if (m_buckets == nullptr) return nullptr;
        for (int32_t i = m_buckets[hash & (m_bucketCount - 1)]; i >= 0; i = m_chain[i])
            if (typename Traits::Equal{}(Traits::GetKey(m_entries[i]), key)) return &m_entries[i];
        return nullptr;
    }

    bool Erase(const Key& key) {
        if (m_buckets == nullptr) return false;
        int32_t* slot = &m_buckets[BucketOf(key)];
        while (*slot >= 0 && !typename Traits::Equal{}(Traits::GetKey(m_entries[*slot]), key))
            slot = &m_chain[*slot];
        if (*slot < 0) return false;
        const int32_t hole = *slot;
        *slot = m_chain[hole];
        --m_count;
        const int32_t last = static_cast<int32_t>(m_count);
        if (hole == last) {
            m_entries[hole].~Entry();
            return true;
        }
        // Move the last entry into the hole and re-point whatever pointed at it.
        int32_t* lastSlot = &m_buckets[BucketOf(Traits::GetKey(m_entries[last]))];
        while (*lastSlot != last) lastSlot = &m_chain[*lastSlot];
        m_entries[hole].~Entry();
        ::new (static_cast<void*>(&m_entries[hole])) Entry(std::move(m_entries[last]));
        m_entries[last].~Entry();
        *lastSlot = hole;
        m_chain[hole] = m_chain[last];
        return true;
    }

    void Reserve(uint64_t buckets, uint64_t entries) {
        const uint64_t entryTarget = (entries >= 1 && entries <= 8) ? 8 : entries;
        uint64_t target = buckets;
        if (target < m_count) target = m_count;
        if (target < entryTarget) target = entryTarget;
        target = RoundUpPow2(target);
        if ((m_buckets == nullptr && target != 0) || m_bucketCount < target) _ReallocBuckets(target);
        if (m_capacity < entryTarget) _ReallocEntries(entryTarget);
    }

    void ShrinkToFit() {
        if (m_count == 0) {
            _Destroy();
            m_bucketCount = 16;
            return;
        }
        _ReallocBuckets(RoundUpPow2(uint64_t{m_count} + m_count / 2));
        _ShrinkToSizeEntries(m_count);
    }

    // Grows the buckets so that no bucket holds more than one entry on average.
    void _CheckSize() {
        if (m_count > m_bucketCount) _ReallocBuckets(uint64_t{m_bucketCount} * 2);
    }

    void _ResizeEntries(uint64_t n) {
        if (m_buckets == nullptr) _ReallocBuckets(RoundUpPow2(m_bucketCount));
        _ReallocEntries(n < 8 ? 8 : n);
    }

    void _ShrinkToSizeEntries(uint64_t n) {
        if (n < 8) n = 8;
        if (n < m_capacity) _ReallocEntries(n);
    }

    // Moves the entries and their chain links into new arrays of n slots and frees the old ones.
    void _MoveInto(Entry* entries, int32_t* chain, uint64_t n) {
        ocMoveConstruct(entries, m_entries, m_count);
        oc_detail::DestroyRange(m_entries, m_count);
        if (m_count) std::memcpy(chain, m_chain, m_count * sizeof(int32_t));
        m_allocator->Free(m_entries);
        m_allocator->Free(m_chain);
        m_entries = entries;
        m_chain = chain;
        m_capacity = static_cast<uint32_t>(n);
    }

    void _ReallocEntries(uint64_t n) {
        if (n > kMaxEntries) _ocOutOfMemory(n * sizeof(Entry));
        if (n < m_count) n = m_count;
        Entry* entries = static_cast<Entry*>(Allocate(n * sizeof(Entry), kEntryAlign));
        int32_t* chain = static_cast<int32_t*>(Allocate(n * sizeof(int32_t), 16));
        _MoveInto(entries, chain, n);
    }

    // Rebuilds the buckets at n (a power of two), relinking the entries in index order.
    void _ReallocBuckets(uint64_t n) {
        if (n > (uint64_t{1} << 31)) _ocOutOfMemory(n * sizeof(int32_t));
        int32_t* buckets = static_cast<int32_t*>(Allocate(n * sizeof(int32_t), 16));
        std::memset(buckets, 0xff, n * sizeof(int32_t));
        m_allocator->Free(m_buckets);
        m_buckets = buckets;
        m_bucketCount = static_cast<uint32_t>(n);
        for (uint32_t i = 0; i < m_count; ++i) {
            int32_t& head = m_buckets[BucketOf(Traits::GetKey(m_entries[i]))];
            m_chain[i] = head;
            head = static_cast<int32_t>(i);
        }
    }

    void _Destroy() {
        if (m_buckets) std::memset(m_buckets, 0xff, size_t{m_bucketCount} * sizeof(int32_t));
        oc_detail::DestroyRange(m_entries, m_count);
        m_count = 0;
        m_allocator->Free(m_buckets);
        m_allocator->Free(m_entries);
        m_allocator->Free(m_chain);
        m_buckets = nullptr;
        m_entries = nullptr;
        m_chain = nullptr;
        m_capacity = 0;
    }

    ocMemoryAllocator& GetAllocator() const { return *m_allocator; }
    uint32_t Size() const { return m_count; }
    bool Empty() const { return m_count == 0; }
    uint32_t BucketCount() const { return m_bucketCount; }
    uint32_t Capacity() const { return m_capacity; }
    // Entries in index order: insertion order until an erase moves the last entry into a hole.
    Entry* begin() { return m_entries; }
    Entry* end() { return m_entries + m_count; }
    const Entry* begin() const { return m_entries; }
    const Entry* end() const { return m_entries + m_count; }
    Entry& operator()(uint32_t index) { return m_entries[index]; }

protected:
    // Finds the key or makes a new entry with make(storage, key), which constructs it there.
    // The entry is made before the old entry array goes away, so the key and the arguments may
    // refer into this table.
    template <class KK, class Make>
    InsertResult InsertWith(KK&& key, Make&& make) {
        const uint32_t hash = _Hash(key);
        return _InsertHashedWith(hash, std::forward<KK>(key), std::forward<Make>(make));
    }

    // As InsertWith, for a hash that _Hash gave for this key.
    template <class KK, class Make>
    InsertResult _InsertHashedWith(uint32_t hash, KK&& key, Make&& make) {
        if (Entry* e = _FindHashed(hash, key)) return {e, false};
        const uint32_t index = m_count;
        if (index == m_capacity)
            _GrowAndMake(std::forward<KK>(key), make);
        else
            make(static_cast<void*>(&m_entries[index]), std::forward<KK>(key));
        // A new entry heads its bucket's chain. The bucket count is the one the lookup used:
        // only an insertion's own _CheckSize changes it.
        int32_t& head = m_buckets[hash & (m_bucketCount - 1)];
        m_chain[index] = head;
        head = static_cast<int32_t>(index);
        m_count = index + 1;
        _CheckSize();
        return {&m_entries[index], true};
    }

    // The full table's path of an insertion, kept out of line: doubles the entry and chain
    // arrays and makes the new entry at index count of the new array before the old array goes.
    template <class KK, class Make>
    __attribute__((noinline)) void _GrowAndMake(KK&& key, Make& make) {
        if (m_buckets == nullptr) _ReallocBuckets(RoundUpPow2(m_bucketCount));
        uint64_t n = uint64_t{m_count} * 2;
        if (n < 8) n = 8;
        if (n > kMaxEntries) _ocOutOfMemory(n * sizeof(Entry));
        Entry* entries = static_cast<Entry*>(Allocate(n * sizeof(Entry), kEntryAlign));
        int32_t* chain = static_cast<int32_t*>(Allocate(n * sizeof(int32_t), 16));
        try {
            make(static_cast<void*>(&entries[m_count]), std::forward<KK>(key));
        } catch (...) {
            m_allocator->Free(entries);
            m_allocator->Free(chain);
            throw;
        }
        _MoveInto(entries, chain, n);
    }

private:
    static constexpr uint64_t kMaxEntries = 0x7fffffff;
    static constexpr size_t kEntryAlign = alignof(Entry) > 16 ? alignof(Entry) : 16;

    uint32_t BucketOf(const Key& key) const { return _Hash(key) & (m_bucketCount - 1); }

    static uint64_t RoundUpPow2(uint64_t v) {
        uint64_t p = 1;
        while (p < v) p <<= 1;
        return v == 0 ? 0 : p;
    }

    void* Allocate(uint64_t bytes, uint64_t align) {
        void* p = m_allocator->Alloc(bytes, align);
        if (p == nullptr) _ocOutOfMemory(bytes);
        return p;
    }

    void CopyFrom(const _ocHashTable& other) {
        m_bucketCount = other.m_bucketCount;
        if (other.m_buckets == nullptr) return;
        _ReallocBuckets(other.m_bucketCount);
        if (other.m_capacity) _ReallocEntries(other.m_capacity);
        for (uint32_t i = 0; i < other.m_count; ++i) {
            const Entry& src = other.m_entries[i];
            InsertWith(Traits::GetKey(src), [&](void* p, const Key&) { ::new (p) Entry(src); });
        }
    }

    int32_t* m_buckets = nullptr;
    Entry* m_entries = nullptr;
    int32_t* m_chain = nullptr;
    ocMemoryAllocator* m_allocator;
    uint32_t m_bucketCount = 16;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

template <class K, class V, class H = ocHash<K>, class E = ocHashKeyDefaultEqual<K>>
class ocHashMap : public _ocHashTable<_ocHashMapTraits<K, V, H, E>> {
    using Base = _ocHashTable<_ocHashMapTraits<K, V, H, E>>;

public:
    using Entry = ocAssocEntry<K, V>;
    using Base::Base;
    using typename Base::InsertResult;

    ocHashMap(const ocHashMap&) = default;
    ocHashMap(ocHashMap&&) = default;
    ocHashMap& operator=(const ocHashMap&) = default;
    ocHashMap& operator=(ocHashMap&&) = default;
    ~ocHashMap() = default;

    // Inserts unless the key is present; then the arguments are left untouched.
    template <class KK, class... A>
    InsertResult Emplace(KK&& key, A&&... args) {
        return this->InsertWith(std::forward<KK>(key), [&](void* p, auto&& k) {
            ::new (p) Entry(std::forward<decltype(k)>(k), std::forward<A>(args)...);
        });
    }

    // As Emplace, for a hash that _Hash gave for this key.
    template <class KK, class... A>
    InsertResult _EmplaceHashed(uint32_t hash, KK&& key, A&&... args) {
        return this->_InsertHashedWith(hash, std::forward<KK>(key), [&](void* p, auto&& k) {
            ::new (p) Entry(std::forward<decltype(k)>(k), std::forward<A>(args)...);
        });
    }

    template <class KK, class VV>
    InsertResult InsertOrAssign(KK&& key, VV&& value) {
        bool assign = true;
        InsertResult r = this->InsertWith(std::forward<KK>(key), [&](void* p, auto&& k) {
            ::new (p) Entry(std::forward<decltype(k)>(k), std::forward<VV>(value));
            assign = false;
        });
        if (!assign) return r;
        r.entry->value = std::forward<VV>(value);
        return r;
    }

    template <class KK>
    V& operator[](KK&& key) {
        return this
            ->InsertWith(std::forward<KK>(key),
                         [](void* p, auto&& k) { ::new (p) Entry(std::forward<decltype(k)>(k)); })
            .entry->value;
    }

    V* FindValue(const K& key) const {
        Entry* e = this->Find(key);
        return e ? &e->value : nullptr;
    }
};

template <class K, class H = ocHash<K>, class E = ocHashKeyDefaultEqual<K>>
class ocHashSet : public _ocHashTable<_ocHashSetTraits<K, H, E>> {
    using Base = _ocHashTable<_ocHashSetTraits<K, H, E>>;

public:
    using Base::Base;
    using typename Base::InsertResult;

    ocHashSet(const ocHashSet&) = default;
    ocHashSet(ocHashSet&&) = default;
    ocHashSet& operator=(const ocHashSet&) = default;
    ocHashSet& operator=(ocHashSet&&) = default;

    template <class KK>
    InsertResult Insert(KK&& key) {
        return this->InsertWith(std::forward<KK>(key),
                                [](void* p, auto&& k) { ::new (p) K(std::forward<decltype(k)>(k)); });
    }
};
