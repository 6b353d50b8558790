// The least-recently-used order of a dynamic container's files: a doubly linked list of short keys
// inside one image that is byte for byte the ".lru" checkpoint file, and the utilities that name,
// find and remove those files.
#pragma once

#include <qelt/result.h>

#include <oc/allocator.h>
#include <oc/hashmap.h>
#include <oc/murmur.h>

#include <cstddef>
#include <cstdint>

template <>
struct ocHash<qelKey72> {
    uint32_t operator()(const qelKey72& k) const { return _ocMurmurHashFixed32<9>(k.bytes, 0); }
};

// Little-endian, as the file holds it.
struct qelLruHeader {
    uint16_t version;
    uint8_t evictionArmed;
    uint8_t skippedCalls;
    uint8_t digest[16];  // MD5 of the image with these bytes zero; only files carry it
    int32_t mruIndex;    // -1 when empty
    int32_t lruIndex;
};
static_assert(sizeof(qelLruHeader) == 28);

struct qelLruEntry {
    int32_t next;  // toward the least recently used end; -1 there
    int32_t prev;  // toward the most recently used end; -1 there
    qelKey72 key;
    uint8_t zero[3];
};
static_assert(sizeof(qelLruEntry) == 20);

constexpr uint32_t kQelLruHeaderSize = 28;
constexpr uint32_t kQelLruEntrySize = 20;
constexpr uint32_t kQelLruGrowEntries = 52428;
constexpr uint32_t kQelLruGrowBytes = kQelLruGrowEntries * kQelLruEntrySize;  // 1,048,560
constexpr uint32_t kQelLruVersion = 1;
constexpr uint32_t kQelLruFileNameSize = 21;  // 20 characters and the NUL

class qelLruTable {
public:
    explicit qelLruTable(ocMemoryAllocator& allocator);
    qelLruTable(const qelLruTable&) = delete;
    qelLruTable& operator=(const qelLruTable&) = delete;
    ~qelLruTable();

    // False only when the allocator refuses; the table then has no image.
    bool InitializeNewTable();
    // Room for a file of length bytes plus one growth step; null for a length that is no
    // checkpoint size or whose image would not fit 32 bits (such a file is never read).
    uint8_t* AllocateBufferForRead(uint32_t length);
    // Checks the image just read and rebuilds the map; keep(const qelKey72&) -> bool decides
    // which entries stay. A failed check leaves an empty table without image.
    template <class Keep>
    bool InitializeAgainstReadData(uint32_t length, Keep&& keep) {
        if (!ValidateReadData(length)) return false;
        for (uint32_t i = 0; i < m_count;) {
            if (keep(static_cast<const qelKey72&>(m_entries[i].key)))
                ++i;
            else
                RemoveAt(i);  // the last entry moved here: look at it next
        }
        return true;
    }
    // Length, version and digest; the digest bytes of the image are left zero.
    static bool VerifyTableData(uint8_t* image, uint32_t length);
    // MD5 of the first length bytes with the digest bytes taken as zero.
    static void ComputeDigest(const uint8_t* image, uint32_t length, uint8_t digest[16]);
    // 28 + 20n and, with a growth step of room, within 32 bits.
    static bool IsReadableLength(uint64_t length);

    // FileExists when present (moved to the front), else as AddEntry.
    qelResult AddOrAccessKey(const qelKey72& key);
    // Success, QeltFull when the image grew first, FileTooBig when it cannot grow within 32 bits
    // and UnspecifiedError when memory is refused; in the last two the key is not added.
    qelResult AddEntry(const qelKey72& key);
    void RemoveKey(const qelKey72& key);
    bool Last(qelKey72& key) const;
    bool Contains(const qelKey72& key) const { return m_map.Find(key) != nullptr; }
    const uint8_t* GetBufferForWrite(uint32_t& length) const;

    void SetMRUIndex(int32_t index);
    void UnlinkEntry(int32_t index);
    void SwapBack(int32_t index);
    bool GrowToCapacity(uint32_t entries);
    void Reset();

    uint32_t Count() const { return m_count; }
    uint32_t Capacity() const { return m_capacity; }
    uint32_t ImageLength() const { return m_imageLength; }
    bool HasImage() const { return m_image != nullptr; }
    // Null without image.
    qelLruHeader* Header() const { return m_header; }
    const qelLruEntry& EntryAt(uint32_t index) const { return m_entries[index]; }

private:
    bool ValidateReadData(uint32_t length);
    // Counts, ends, links and the map; false on any fault.
    bool ValidateStructure(uint32_t length);
    void MoveToFront(int32_t index);
    void RemoveAt(uint32_t index);
    void FreeImage();

    ocMemoryAllocator* m_allocator;
    ocHashMap<qelKey72, uint32_t> m_map;
    uint32_t m_imageLength = 0;
    uint8_t* m_image = nullptr;
    qelLruHeader* m_header = nullptr;
    qelLruEntry* m_entries = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

// Checkpoint files: "%016llx.lru" in the container's directory.
void qelLruFileWriteName(char* buffer, uint32_t size, uint64_t sequence);
bool qelLruFileParseName(const char* name, uint64_t& sequence);
ocResult qelLruFileRemove(const char* directory, uint64_t sequence);
// Wrap-around order: a is older than b.
inline bool qelLruFileSeqNumLT(uint64_t a, uint64_t b) {
    return static_cast<int64_t>(a - b) < 0;
}
using qelLruFileCallback = qelResult (*)(void* context, const char* name, uint64_t sequence);
// Calls back for every non-directory entry of the directory whose name parses; a non-zero
// callback result ends the listing and is returned. NotResident when the directory cannot be
// opened.
qelResult qelLruFileIterate(const char* directory, qelLruFileCallback callback, void* context);
