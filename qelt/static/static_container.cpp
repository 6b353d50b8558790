/*
 * Translates 128-bit keys into positions inside archive files and reads or appends data there. The
 * low 56 bits of a key are divided by a layout into chunk, archive and offset fields, with
 * optional selector bits on top that pick the layout. A read decodes the key, requires the chunk
 * to be marked resident, takes the archive from a shared cache and passes the moved span to the
 * accessor. A write goes through an archive writer, which appends the data, pads it and returns a
 * key that encodes where it landed. A container is opened for one of the two directions, and its
 * residency marks live in memory only, so they must be set again after each open.
 */
#include <qelt/log.h>
#include <qelt/static_container.h>
#include <qelt/storage_file.h>

#include <oc/hashmap.h>
#include <oc/mutex.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

// The first three values, 8 + 8 + 40, fill the 56 key bits, so this layout goes with zero selector
// bits.
const qelStaticKeyBitLayout qelStaticOpenConfig::DefaultKeyLayout = {8, 8, 40, 0, 1};

namespace {

// The seven key bytes 9 to 15; the field widths and the selector together must add up to exactly
// this.
constexpr uint32_t kKeyBits = 56;
constexpr size_t kMaxPath = 1024;
// The largest signed 64-bit value. Offsets and read ends are kept at or below it.
constexpr uint64_t kMaxReadEnd = (uint64_t(1) << 63) - 1;
// The writer pads from a zero buffer of at most this many bytes at a time.
constexpr uint32_t kMaxPadBuffer = 65536;

// Width 0 and widths of 64 or more are handled apart because shifting a 64-bit value by 64 is
// undefined. Mask(8) is 255.
uint64_t Mask(uint32_t width) {
    return width == 0 ? 0 : (width >= 64 ? ~0ull : (uint64_t(1) << width) - 1);
}

// A layout with its shifts and limits worked out once at open, so that decoding a key takes only
// shifts and masks.
struct LayoutRecord {
    uint32_t chunkBits, archiveBits, offsetBits;
    uint64_t multiplier;  // 0 stored counts as 1
    uint64_t maxChunk, maxArchive, maxOffset;
    uint32_t chunkShift, archiveShift;
    uint64_t chunkMask, archiveMask, offsetMask, uidMask;
};

// From the lowest bit up the fields are offset, archive, chunk and selector. Widths of 8, 8 and 40
// give an archive shift of 40 and a chunk shift of 48. The widths must already have been checked
// against 56 bits.
LayoutRecord MakeRecord(const qelStaticKeyBitLayout& l, uint32_t selectorBits) {
    LayoutRecord r{};
    r.chunkBits = l.chunkBits;
    r.archiveBits = l.archiveBits;
    r.offsetBits = l.offsetBits;
    r.multiplier = l.offsetMultiplier == 0 ? 1 : l.offsetMultiplier;
    r.maxChunk = Mask(r.chunkBits);
    r.maxArchive = Mask(r.archiveBits);
    r.maxOffset = Mask(r.offsetBits);
    r.chunkShift = r.archiveBits + r.offsetBits;
    r.archiveShift = r.offsetBits;
    r.chunkMask = r.chunkBits ? r.maxChunk << r.chunkShift : 0;
    r.archiveMask = r.archiveBits ? r.maxArchive << r.archiveShift : 0;
    r.offsetMask = r.maxOffset;
    r.uidMask = Mask(kKeyBits) & ~r.offsetMask;
    (void)selectorBits;
    return r;
}

// Bytes 9 to 15, byte 9 most significant.
uint64_t KeyBits(const qelKey128& key) {
    uint64_t k = 0;
    // Bytes 0 to 8 take no part, so two keys that differ only there have the same address.
    for (int i = 9; i < 16; ++i) k = (k << 8) | key.bytes[i];
    return k;
}

// The widths come from downloaded configurations: summed in 32 bits, so that no sum wraps to 56.
uint32_t TotalBits(const qelStaticKeyBitLayout& l, uint32_t selectorBits) {
    return uint32_t(l.chunkBits) + uint32_t(l.archiveBits) + uint32_t(l.offsetBits) + selectorBits;
}

// Splits the 56 key bits. With widths 8, 8, 40 and multiplier 4096, the bits 0x03050000000010 mean
// chunk 3, archive 5 and offset field 16, which is byte 65536. On InvalidParam the offset and
// archiveUid are not filled in.
qelResult Address(const LayoutRecord& r, uint64_t k, uint64_t layoutIndex, uint32_t selectorBits,
                  qelStaticKeyAddress& a) {
    a.layoutIndex = layoutIndex;
    a.chunk = r.chunkBits ? (k >> r.chunkShift) & r.maxChunk : 0;
    a.archive = r.archiveBits ? (k >> r.archiveShift) & r.maxArchive : 0;
    const uint64_t field = k & r.offsetMask;
    // An offset past the largest readable one is no address.
    if (field != 0 && r.multiplier > kMaxReadEnd / field) return qelResult::InvalidParam;
    // Cannot wrap: the division above has already limited the product to kMaxReadEnd.
    a.offset = field * r.multiplier;
    // These are the key bits with the offset field cleared, so keys that lie in the same archive
    // share one uid. Uid below must produce the same value, as both feed the cache.
    a.archiveUid = (r.chunkBits ? a.chunk << r.chunkShift : 0) | (r.archiveBits ? a.archive << r.archiveShift : 0) |
                   (selectorBits ? layoutIndex << (kKeyBits - selectorBits) : 0);
    return qelResult::Success;
}

}  // namespace

// The open archives of a static container, keyed by (archive uid, access mode).
namespace qel {
// One mutex guards the file cache and stays held while an archive is opened, so two threads asking
// for the same archive do not both open it.
class StaticArchiveCache {
public:
    StaticArchiveCache(ocMemoryAllocator& allocator, uint32_t capacity, const char* directory, qelStaticPathFunc func,
                       void* userData)
        : m_allocator(allocator), m_cache(allocator, capacity), m_func(func), m_userData(userData) {
        ocCreateMutex(m_mutex);
        if (directory && *directory) {
            // Trailing separators are dropped because the default name adds its own: "data//"
            // becomes "data". A lone "/" is kept.
            size_t n = std::strlen(directory);
            while (n > 1 && (directory[n - 1] == '/' || directory[n - 1] == '\\')) --n;
            m_directory = static_cast<char*>(allocator.Alloc(n + 1, 1));
            if (!m_directory) _ocOutOfMemory(n + 1);
            std::memcpy(m_directory, directory, n);
            m_directory[n] = 0;
        }
    }
    ~StaticArchiveCache() {
        ocAcquireLock(m_mutex);
        m_cache.Clear();
        ocReleaseLock(m_mutex);
        if (m_directory) m_allocator.Free(m_directory);
        ocDestroyMutex(m_mutex);
    }

    // The path's length; at least kMaxPath (logged) when it does not fit.
    size_t BuildPath(char* buffer, uint64_t uid, uint64_t layoutIndex, uint64_t chunk, uint64_t archive) const {
        size_t length = 0;
        buffer[0] = 0;
        // The caller's path function goes first; a length of 0 from it selects the default name
        // made from the uid.
        if (m_func) length = m_func(m_userData, buffer, kMaxPath, chunk, archive, layoutIndex);
        if (length == 0) length = qelStaticDefaultArchiveName(buffer, kMaxPath, m_directory, uid);
        // Callers compare the returned length with kMaxPath to detect failure. The buffer is
        // emptied so that no cut-off path can be used by mistake.
        if (length >= kMaxPath) {
            QEL_LOG_ERROR("Unsupported path length '%zu' requested. Max: '%d'", length, int(kMaxPath));
            buffer[0] = 0;
            return length;
        }
        // The path function need not terminate its text; the length it returns decides where the
        // path ends.
        buffer[length] = 0;
        return length;
    }

    // The access mode is part of the lookup, so an archive read both synchronously and
    // asynchronously has an entry for each. Returns null with the reason in result when the path
    // is too long or the file cannot be added.
    ArchiveFilePtr GetOrOpenArchive(uint64_t uid, uint64_t layoutIndex, uint64_t chunk, uint64_t archive,
                                    ArchiveAccessMode mode, aioInstance* instance, aioPipeline* pipeline,
                                    qelResult& result) {
        ocUniqueLock<ocMutex> hold(m_mutex);
        result = qelResult::Success;
        if (ArchiveFilePtr hit = m_cache.GetArchive(uid, mode)) return hit;
        char path[kMaxPath];
        if (BuildPath(path, uid, layoutIndex, chunk, archive) >= kMaxPath) {
            result = qelResult::InvalidParam;
            return nullptr;
        }
        return m_cache.AddArchive(uid, path, ocFileRead, mode, instance, pipeline, result);
    }

    void Clear() {
        ocUniqueLock<ocMutex> hold(m_mutex);
        m_cache.Clear();
    }

private:
    ocMemoryAllocator& m_allocator;
    ArchiveFileCache m_cache;
    char* m_directory = nullptr;
    qelStaticPathFunc m_func;
    void* m_userData;
    ocMutex m_mutex;
};
}  // namespace qel

// State shared by readers and writers. layouts and padding are raw allocations that the destructor
// does not release, so qelStaticClose frees them by hand. The allocator is held by reference and
// must outlive the container.
struct qelStaticContainer {
    qelStaticContainer(ocMemoryAllocator& a, const qelStaticOpenConfig& c, qelStaticOpenMode m)
        : allocator(a),
          mode(m),
          cache(a, c.openArchiveCacheCapacity, c.directory, c.pathFunc, c.pathUserData),
          resident(a),
          accessor(a, c.alignedCachedBufferCount, c.alignedCachedBufferSize, c.useOsCache, c.aio, c.pipeline,
                   c.accessorFlag, nullptr, nullptr) {}

    ocMemoryAllocator& allocator;
    qelStaticOpenMode mode;
    bool open = false;
    uint32_t selectorBits = 0;
    uint32_t selectorShift = kKeyBits;
    uint64_t selectorMask = 0;
    // Zero bytes that writers append after a file to reach the next multiple of the offset
    // multiplier.
    uint8_t* padding = nullptr;
    uint32_t paddingSize = 0;
    qel::StaticArchiveCache cache;
    uint32_t layoutCount = 0;
    LayoutRecord* layouts = nullptr;
    bool useOsCache = false;
    // Guards the resident set; the archive cache has a mutex of its own.
    ocMutex mutex;
    ocHashSet<uint64_t> resident;
    qel::ArchiveFileAccessor accessor;
};

// One archive open for appending. It reaches its layout and its allocator through container, so it
// must be closed before the container is.
struct qelStaticArchiveWriter {
    ocFile file;
    uint64_t chunk = 0;
    uint64_t archive = 0;
    qelStaticContainer* container = nullptr;
    uint32_t layoutIndex = 0;
    char path[kMaxPath] = {};
};

// Writes the uid's bytes lowest first, two hex digits each: 0x0003050000000000 becomes
// "0000000000050300.data". Returns the length needed even if it exceeds capacity, which is how
// BuildPath notices a path that does not fit.
size_t qelStaticDefaultArchiveName(char* buffer, size_t capacity, const char* directory, uint64_t uid) {
    char digits[17];
    // Each step writes two digits and a terminator that the next step overwrites, so eight steps
    // fill exactly 17 characters.
    for (int i = 0; i < 8; ++i) std::snprintf(digits + 2 * i, 3, "%02x", unsigned((uid >> (8 * i)) & 0xFF));
    const int n = directory ? std::snprintf(buffer, capacity, "%s/%s.data", directory, digits)
                            : std::snprintf(buffer, capacity, "%s.data", digits);
    return n < 0 ? 0 : size_t(n);
}

// The handle must be null on entry. The whole configuration is checked before anything is
// allocated, so a refused one needs no cleanup.
qelResult qelStaticOpen(qelStaticContainer*& handle, qelStaticOpenMode mode, const qelStaticOpenConfig& config) {
    if (handle) return qelResult::AlreadyOpened;
    const uint32_t s = config.selectorBits;
    if (!config.layouts || config.layoutCount == 0) {
        QEL_LOG_ERROR("Must provide at least 1 key bit layout.");
        return qelResult::InvalidParam;
    }
    // The selector must be able to name each layout: 2 bits allow 4 of them. The case for 64 bits
    // or more avoids an undefined shift.
    const unsigned long long maxLayouts = s >= 64 ? ~0ull : 1ull << s;
    if (config.layoutCount > maxLayouts) {
        QEL_LOG_ERROR("Key layout count (%u) exceeds maximum (%llu)", config.layoutCount, maxLayouts);
        return qelResult::InvalidParam;
    }
    for (uint32_t i = 0; i < config.layoutCount; ++i) {
        const uint32_t total = TotalBits(config.layouts[i], s);
        if (total != kKeyBits) {
            QEL_LOG_ERROR("Key layout[%u] total bit count (%u) isn't expected bit count (%u)", i, total, kKeyBits);
            return qelResult::InvalidParam;
        }
    }
    if (config.alignedCachedBufferCount == 1) {
        QEL_LOG_ERROR("Aligned cached buffer count of 1 isn't valid, it must be 2 or greater");
        return qelResult::InvalidParam;
    }
    // With a count of 0 the buffer size is not checked at all.
    if (config.alignedCachedBufferCount != 0) {
        const uint32_t size = config.alignedCachedBufferSize;
        if (size == 0) {
            QEL_LOG_ERROR("Aligned cached buffer size of 0 isn't valid");
            return qelResult::InvalidParam;
        }
        // A power of two has a single bit set, so clearing the lowest set bit leaves 0: 4096 &
        // 4095 is 0, but 6 & 5 is 4.
        if ((size & (size - 1)) != 0) {
            QEL_LOG_ERROR("Aligned cached buffer size must be a power of 2 (%u isn't)", size);
            return qelResult::InvalidParam;
        }
    }
    ocMemoryAllocator& allocator = config.allocator ? *config.allocator : ocGetDefaultAllocator();
    void* memory = allocator.Alloc(sizeof(qelStaticContainer), alignof(qelStaticContainer));
    if (!memory) _ocOutOfMemory(sizeof(qelStaticContainer));
    auto* c = new (memory) qelStaticContainer(allocator, config, mode);
    c->selectorBits = s;
    c->selectorShift = kKeyBits - s;
    c->selectorMask = Mask(s);
    c->useOsCache = config.useOsCache;
    c->layoutCount = config.layoutCount;
    c->layouts = static_cast<LayoutRecord*>(allocator.Alloc(sizeof(LayoutRecord) * config.layoutCount, 16));
    if (!c->layouts) _ocOutOfMemory(sizeof(LayoutRecord) * config.layoutCount);
    // Starting at 1 keeps the padding buffer from being empty.
    uint64_t largest = 1;
    for (uint32_t i = 0; i < config.layoutCount; ++i) {
        c->layouts[i] = MakeRecord(config.layouts[i], s);
        largest = std::max(largest, c->layouts[i].multiplier);
    }
    // Sized for the largest multiplier but capped, so a multiplier above 65536 is padded in
    // several writes.
    c->paddingSize = uint32_t(std::min<uint64_t>(largest, kMaxPadBuffer));
    c->padding = static_cast<uint8_t*>(allocator.Alloc(c->paddingSize, 16));
    if (!c->padding) _ocOutOfMemory(c->paddingSize);
    std::memset(c->padding, 0, c->paddingSize);
    ocCreateMutex(c->mutex);
    c->accessor.SetAsyncCallbackContainer(c);
    // Set after everything else is in place, since qelStaticIsOpen relies on this flag alone.
    c->open = true;
    handle = c;
    return qelResult::Success;
}

// The order matters: the flag makes later calls fail their open check, the drain waits for reads
// in flight, and only then are the archives and buffers they may use let go. A null handle counts
// as closed already.
qelResult qelStaticClose(qelStaticContainer*& handle) {
    if (!handle) return qelResult::Success;
    qelStaticContainer* c = handle;
    // Refers to the allocator object itself and not to a part of the container, so it can still be
    // used after the destructor for the final Free.
    ocMemoryAllocator& allocator = c->allocator;
    c->open = false;
    c->accessor.DrainAndWait();
    c->cache.Clear();
    ocDestroyMutex(c->mutex);
    allocator.Free(c->layouts);
    allocator.Free(c->padding);
    c->~qelStaticContainer();
    allocator.Free(c);
    handle = nullptr;
    return qelResult::Success;
}

bool qelStaticIsOpen(const qelStaticContainer* container) {
    return container && container->open;
}

qelResult qelStaticGetKeyAddress(const qelStaticContainer* c, const qelKey128& key, qelStaticKeyAddress& address) {
    if (!qelStaticIsOpen(c)) return qelResult::NotOpened;
    if (c->layoutCount == 0) return qelResult::InvalidParam;
    const uint64_t k = KeyBits(key);
    const uint64_t index = c->selectorBits ? k >> c->selectorShift : 0;
    // The selector can name more layouts than were given: with 2 bits and 3 layouts, the value 3
    // is refused.
    if (index >= c->layoutCount) return qelResult::InvalidParam;
    return Address(c->layouts[index], k, index, c->selectorBits, address);
}

// Works without a container by deriving the selector width from the first layout. Fields of 8 + 8
// + 38 leave 2 selector bits, so the index is the key bits shifted right by 54.
qelResult qelStaticGetKeyAddressFromLayouts(const qelStaticKeyBitLayout* layouts, uint32_t count, const qelKey128& key,
                                            qelStaticKeyAddress& address) {
    if (!layouts || count == 0) return qelResult::InvalidParam;
    const uint32_t fields = TotalBits(layouts[0], 0);
    if (fields > kKeyBits) return qelResult::InvalidParam;
    const uint32_t s = kKeyBits - fields;
    const uint64_t k = KeyBits(key);
    const uint64_t index = s ? k >> (kKeyBits - s) : 0;
    // Only the first layout has been measured so far, so the chosen one must also fill 56 bits
    // with the same selector width.
    if (index >= count || TotalBits(layouts[index], s) != kKeyBits) return qelResult::InvalidParam;
    return Address(MakeRecord(layouts[index], s), k, index, s, address);
}

// If the layout's fields take fewer than 56 bits, the key bits above them must be 0, because any
// other index lies outside a list of one.
qelResult qelStaticGetKeyAddressFromLayout(const qelStaticKeyBitLayout& layout, const qelKey128& key,
                                           qelStaticKeyAddress& address) {
    return qelStaticGetKeyAddressFromLayouts(&layout, 1, key, address);
}

// Records the caller's word that the chunk is present. No file is looked at, and the number is not
// compared with any layout's range.
qelResult qelStaticMarkChunkResident(qelStaticContainer* c, uint64_t chunk) {
    if (!qelStaticIsOpen(c)) return qelResult::NotOpened;
    ocUniqueLock<ocMutex> hold(c->mutex);
    c->resident.Insert(chunk);
    return qelResult::Success;
}

bool qelStaticIsChunkResident(qelStaticContainer* c, uint64_t chunk) {
    if (!qelStaticIsOpen(c)) return false;
    ocUniqueLock<ocMutex> hold(c->mutex);
    return c->resident.Contains(chunk);
}

// Succeeds for a chunk that was not marked as well. Archives already in the cache are not closed.
qelResult qelStaticMarkChunkNonresident(qelStaticContainer* c, uint64_t chunk) {
    if (!qelStaticIsOpen(c)) return qelResult::NotOpened;
    ocUniqueLock<ocMutex> hold(c->mutex);
    c->resident.Erase(chunk);
    return qelResult::Success;
}

// Residency is kept per chunk, so a file is resident exactly when the chunk its key names is
// marked.
qelResult qelStaticIsFileResident(qelStaticContainer* c, const qelKey128& key) {
    qelStaticKeyAddress a;
    const qelResult r = qelStaticGetKeyAddress(c, key, a);
    if (r != qelResult::Success) return r;
    return qelStaticIsChunkResident(c, a.chunk) ? qelResult::Success : qelResult::NotResident;
}

namespace {

// The checks both reads share; Success with go = false when there is nothing to read.
qelResult CheckRead(qelStaticContainer* c, uint64_t chunk, uint64_t archive, const qelFileSpan& span, void* buffer,
                    uint32_t layoutIndex, bool& go) {
    go = false;
    if (!qelStaticIsOpen(c)) return qelResult::NotOpened;
    if (c->mode != qelStaticOpenRead) return qelResult::Unsupported;
    // Tested before the parameters, so a chunk that is not marked gives NotResident even when the
    // buffer or layout index is invalid.
    if (!qelStaticIsChunkResident(c, chunk)) return qelResult::NotResident;
    if (layoutIndex >= c->layoutCount || !buffer) return qelResult::InvalidParam;
    const LayoutRecord& l = c->layouts[layoutIndex];
    if (chunk > l.maxChunk || archive > l.maxArchive) return qelResult::InvalidParam;
    // Success while go stays false: callers return at once with zero bytes, and no archive is
    // opened.
    if (span.size == 0) return qelResult::Success;
    // Compared by subtraction because adding offset and size could wrap past 64 bits.
    if (span.offset > kMaxReadEnd - span.size) return qelResult::InvalidParam;
    go = true;
    return qelResult::Success;
}

// Builds from the separate parts the same value that Address takes from a key, so both kinds of
// read find the same cached archive. layoutIndex must already be in range.
uint64_t Uid(const qelStaticContainer* c, uint64_t chunk, uint64_t archive, uint32_t layoutIndex) {
    const LayoutRecord& l = c->layouts[layoutIndex];
    return (l.chunkBits ? chunk << l.chunkShift : 0) | (l.archiveBits ? archive << l.archiveShift : 0) |
           (c->selectorBits ? uint64_t(layoutIndex) << c->selectorShift : 0);
}

// The file's span moved to its place in the archive.
qelResult MoveSpan(const qelStaticKeyAddress& a, const qelFileSpan& span, qelFileSpan& moved) {
    // Address keeps a.offset at or below kMaxReadEnd, so the subtraction cannot go below zero. A
    // file at 65536 read from its byte 100 gives 65636.
    if (span.offset > kMaxReadEnd - a.offset) return qelResult::InvalidParam;
    moved = qelFileSpan{a.offset + span.offset, span.size};
    return qelResult::Success;
}

}  // namespace

// The span counts from the start of the archive here, not from the start of a file. Closed,
// wrong-mode and range cases are settled by CheckRead before the cache is asked.
qelResult qelStaticRead(qelStaticContainer* c, uint64_t chunk, uint64_t archive, const qelFileSpan& span, void* buffer,
                        uint32_t& bytes, uint32_t layoutIndex) {
    bytes = 0;
    bool go;
    qelResult r = CheckRead(c, chunk, archive, span, buffer, layoutIndex, go);
    if (!go) return r;
    const qel::ArchiveAccessMode mode = c->useOsCache ? qel::ArchiveAccessOsCache : qel::ArchiveAccessNoOsCache;
    qel::ArchiveFilePtr file = c->cache.GetOrOpenArchive(Uid(c, chunk, archive, layoutIndex), layoutIndex, chunk,
                                                         archive, mode, nullptr, nullptr, r);
    // A failure to open is reported as IOError whatever reason the cache gave.
    if (!file) return qelResult::IOError;
    return c->accessor.FileRead(*file, span.offset, span.size, buffer, bytes);
}

// The key gives only where a file starts. Nothing here knows its length, so the caller must keep
// the span within the file or it will run on into padding or the next file.
qelResult qelStaticReadFile(qelStaticContainer* c, const qelKey128& key, const qelFileSpan& span, void* buffer,
                            uint32_t& bytes) {
    bytes = 0;
    qelStaticKeyAddress a;
    qelResult r = qelStaticGetKeyAddress(c, key, a);
    if (r != qelResult::Success) return r;
    qelFileSpan moved;
    r = MoveSpan(a, span, moved);
    if (r != qelResult::Success) return r;
    return qelStaticRead(c, a.chunk, a.archive, moved, buffer, bytes, uint32_t(a.layoutIndex));
}

// The buffer has to stay valid until the operation completes, as the read may go on after this
// returns.
qelResult qelStaticReadAsync(qelStaticContainer* c, uint64_t chunk, uint64_t archive, const qelFileSpan& span,
                             void* buffer, qelAsyncOp& outToken, qelAccessorCallback callback, void* context,
                             uint32_t layoutIndex, uint32_t readFlags) {
    // Stays 0 for an empty span, which returns Success without starting anything to wait for.
    outToken = 0;
    bool go;
    qelResult r = CheckRead(c, chunk, archive, span, buffer, layoutIndex, go);
    if (!go) return r;
    qel::ArchiveFilePtr file =
        c->cache.GetOrOpenArchive(Uid(c, chunk, archive, layoutIndex), layoutIndex, chunk, archive,
                                  qel::ArchiveAccessAsync, c->accessor.GetAsyncInstance(), nullptr, r);
    if (!file) return qelResult::IOError;
    // Drawn only once the archive is open, so the earlier failures use up no token.
    const qelAsyncOp token = qelNextToken(qelAsyncOpRead);
    return c->accessor.FileReadAsync(*file, span.offset, span.size, buffer, token, outToken, callback, context,
                                     readFlags);
}

qelResult qelStaticReadFileAsync(qelStaticContainer* c, const qelKey128& key, const qelFileSpan& span, void* buffer,
                                 qelAsyncOp& outToken, qelAccessorCallback callback, void* context,
                                 uint32_t readFlags) {
    outToken = 0;
    qelStaticKeyAddress a;
    qelResult r = qelStaticGetKeyAddress(c, key, a);
    if (r != qelResult::Success) return r;
    qelFileSpan moved;
    r = MoveSpan(a, span, moved);
    if (r != qelResult::Success) return r;
    return qelStaticReadAsync(c, a.chunk, a.archive, moved, buffer, outToken, callback, context,
                              uint32_t(a.layoutIndex), readFlags);
}

// A closed container reports the operation as complete, so a loop that polls for completion comes
// to an end.
bool qelStaticAsyncOpIsComplete(qelStaticContainer* c, qelAsyncOp token) {
    if (!qelStaticIsOpen(c)) return true;
    return c->accessor.AsyncOpIsComplete(token);
}

qelResult qelStaticAsyncOpGetResult(qelStaticContainer* c, qelAsyncOp token, uint32_t& bytes) {
    bytes = 0;
    if (!qelStaticIsOpen(c)) return qelResult::NotOpened;
    bool found = false;
    return c->accessor.AsyncOpGetResult(token, bytes, found);
}

bool qelStaticIsCmdBufferSupported(qelStaticContainer*) {
    return false;
}

// Command buffers are refused throughout: creation gives a null handle, and submission a zero
// token.
qelResult qelStaticCmdBufferCreate(qelStaticContainer*, qelStaticCmdBuffer*& cmdBuffer) {
    cmdBuffer = nullptr;
    return qelResult::Unsupported;
}

qelResult qelStaticCmdBufferSubmitAsync(qelStaticContainer*, qelStaticCmdBuffer*, qelAsyncOp& outToken) {
    outToken = 0;
    return qelResult::Unsupported;
}

qelResult qelStaticCmdAddFileRead(qelStaticContainer*, qelStaticCmdBuffer*, uint64_t, uint64_t, const qelFileSpan&,
                                  void*, uint32_t) {
    return qelResult::Unsupported;
}

// Unlike the overload above, this checks the container, mode and key first, so those errors are
// reported ahead of the general Unsupported.
qelResult qelStaticCmdAddFileRead(qelStaticContainer* c, qelStaticCmdBuffer*, const qelKey128& key,
                                  const qelFileSpan&, void*) {
    if (!qelStaticIsOpen(c)) return qelResult::NotOpened;
    if (c->mode != qelStaticOpenRead) return qelResult::Unsupported;
    qelStaticKeyAddress a;
    if (qelStaticGetKeyAddress(c, key, a) == qelResult::InvalidParam) return qelResult::InvalidParam;
    return qelResult::Unsupported;
}

void qelStaticCmdBufferDestroy(qelStaticContainer*, qelStaticCmdBuffer*) {}

// Needs a container opened for writing. With truncate the archive starts afresh, otherwise it is
// opened for appending. writer is set only on success.
qelResult qelStaticOpenArchiveWriter(qelStaticArchiveWriter*& writer, qelStaticContainer* c, uint64_t chunk,
                                     uint64_t archive, bool truncate, uint32_t layoutIndex) {
    if (writer) return qelResult::AlreadyOpened;
    if (!qelStaticIsOpen(c)) return qelResult::NotOpened;
    if (c->mode != qelStaticOpenWrite) return qelResult::Unsupported;
    if (layoutIndex >= c->layoutCount) return qelResult::InvalidParam;
    const LayoutRecord& l = c->layouts[layoutIndex];
    if (chunk > l.maxChunk || archive > l.maxArchive) return qelResult::InvalidParam;
    void* memory = c->allocator.Alloc(sizeof(qelStaticArchiveWriter), alignof(qelStaticArchiveWriter));
    if (!memory) _ocOutOfMemory(sizeof(qelStaticArchiveWriter));
    auto* w = new (memory) qelStaticArchiveWriter;
    w->chunk = chunk;
    w->archive = archive;
    w->container = c;
    w->layoutIndex = layoutIndex;
    // Undoes the placement new and passes the code through. Both uses come before a file has been
    // opened, so there is none to close.
    auto fail = [&](qelResult r) {
        w->~qelStaticArchiveWriter();
        c->allocator.Free(w);
        return r;
    };
    if (c->cache.BuildPath(w->path, Uid(c, chunk, archive, layoutIndex), layoutIndex, chunk, archive) >= kMaxPath)
        return fail(qelResult::InvalidParam);
    // Created 0644 whatever the file-creation mask.
    const ocResult opened = qelOpenStorageFile(w->file, w->path, truncate ? ocFileWriteTruncate : ocFileAppend);
    if (opened != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, opened);
        QEL_LOG_ERROR("Failed to open archive %s. chunk = %llu, archive = %llu. Result (%u): %s", w->path,
                      (unsigned long long)chunk, (unsigned long long)archive, opened.Value(), text);
        return fail(qelResult::IOError);
    }
    writer = w;
    return qelResult::Success;
}

namespace {

// failure is a format string and must take chunk and archive as %llu, then the error number as %u
// and its text as %s. A write that stops short without an error is also turned into IOError.
qelResult WriteAll(qelStaticArchiveWriter* w, const void* data, uint32_t size, const char* failure) {
    uint32_t written = 0;
    const ocResult r = ocWriteFile(w->file, data, size, written);
    if (r != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, r);
        QEL_LOG_ERROR(failure, (unsigned long long)w->chunk, (unsigned long long)w->archive, r.Value(), text);
        return qelResult::IOError;
    }
    if (written != size) {
        QEL_LOG_ERROR("Short write for archive %llu:%llu.", (unsigned long long)w->chunk,
                      (unsigned long long)w->archive);
        return qelResult::IOError;
    }
    return qelResult::Success;
}

}  // namespace

// Appends one file and returns the key that finds it. Each file must start on a multiple of the
// layout's multiplier, because the key stores the position divided by it. With 4096, a file of
// 5000 bytes at position 0 gets field 0 and 3192 bytes of padding, so the next one starts at 8192
// with field 2.
qelResult qelStaticWriteFile(qelStaticArchiveWriter* w, const qelKey128& key, const void* data, uint32_t size,
                             qelKey128& outKey) {
    if (!qelStaticIsArchiveWriterOpen(w)) return qelResult::NotOpened;
    qelStaticContainer* c = w->container;
    const LayoutRecord& l = c->layouts[w->layoutIndex];
    const uint64_t p = ocGetFilePos(w->file);
    if (p == ~0ull) return qelResult::IOError;
    const uint64_t field = p / l.multiplier;
    // Checked before anything is written. Only the start must fit the offset field, so the last
    // file may extend past the highest start.
    if (field > l.maxOffset) return qelResult::ArchiveFull;
    if (size && !data) return qelResult::InvalidParam;
    if (size) {
        const qelResult r = WriteAll(w, data, size, "Failed to write to archive %llu:%llu. Error (%u): %s");
        if (r != qelResult::Success) return r;
    }
    // The outer remainder turns a full multiplier into 0, so data that already ends on a boundary
    // gets no padding.
    uint64_t pad = (l.multiplier - (p + size) % l.multiplier) % l.multiplier;
    while (pad > 0) {
        const uint32_t n = uint32_t(std::min<uint64_t>(pad, c->paddingSize));
        const qelResult r = WriteAll(w, c->padding, n, "Failed to pad archive %llu:%llu. Error (%u): %s");
        if (r != qelResult::Success) return r;
        pad -= n;
    }
    // The inverse of Address: the same shifts put the fields back, with the divided position in
    // the offset field.
    const uint64_t k = (l.chunkBits ? w->chunk << l.chunkShift : 0) |
                       (c->selectorBits ? uint64_t(w->layoutIndex) << c->selectorShift : 0) |
                       (l.archiveBits ? w->archive << l.archiveShift : 0) | (l.offsetBits ? field : 0);
    // The caller's bytes 0 to 8 are kept and bytes 9 to 15 replaced, with the lowest 8 bits in
    // byte 15. Reads must therefore use outKey and not the key passed in.
    outKey = key;
    for (int i = 15; i >= 9; --i) outKey.bytes[i] = uint8_t(k >> (8 * (15 - i)));
    return qelResult::Success;
}

bool qelStaticIsArchiveWriterOpen(const qelStaticArchiveWriter* writer) {
    return writer && ocIsFileOpen(writer->file);
}

qelResult qelStaticCloseArchiveWriter(qelStaticArchiveWriter*& writer) {
    if (!writer) return qelResult::Success;
    // Fetched before the destructor because it is reached through the writer's container pointer.
    ocMemoryAllocator& allocator = writer->container->allocator;
    ocCloseFile(writer->file);
    writer->~qelStaticArchiveWriter();
    allocator.Free(writer);
    writer = nullptr;
    return qelResult::Success;
}

// Makes the same test as qelStaticWriteFile, so true means that the next file's start still fits
// the offset field. It says nothing about room on the disk.
bool qelStaticArchiveHasFreeSpace(const qelStaticArchiveWriter* writer) {
    if (!qelStaticIsArchiveWriterOpen(writer)) return false;
    const LayoutRecord& l = writer->container->layouts[writer->layoutIndex];
    const uint64_t p = ocGetFilePos(const_cast<ocFile&>(writer->file));
    return p != ~0ull && p / l.multiplier <= l.maxOffset;
}

// Returns the full path length even if the copy is cut: capacity 5 turns "a/b.data" into "a/b."
// and still returns 8. A writer that is null or closed gives an empty text and 0.
size_t qelStaticGetArchiveFilePath(const qelStaticArchiveWriter* writer, char* buffer, size_t capacity) {
    const char* path = qelStaticIsArchiveWriterOpen(writer) ? writer->path : "";
    const size_t length = std::strlen(path);
    if (buffer && capacity) {
        const size_t n = std::min(length, capacity - 1);
        std::memcpy(buffer, path, n);
        buffer[n] = 0;
    }
    return length;
}
