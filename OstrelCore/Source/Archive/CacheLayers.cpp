// The block cache and the write-verify layer of plain files: the cache turns any access into whole
// 1 MiB blocks, the verify layer under it reads every written block back.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Ostrel/File.h"
#include "Ostrel/StrovaLayers.h"

namespace System_Strova {

using Ostrel::Strova::k_close;
using Ostrel::Strova::k_getfilesize;
using Ostrel::Strova::k_read;
using Ostrel::Strova::k_write;

// Checksum table.

void ChecksumTable::SetChecksum(uint64_t block, uint32_t value) {
    // A group covers 32 blocks, the first in the mask's top bit. Block 100 is slot 4 of group 3,
    // so its bit is 0x08000000; an empty table doubles from 1 to 4 groups to reach it.
    const uint64_t group = block / 32;
    if (group >= m_groups.size()) {
        size_t count = std::max<size_t>(1, m_groups.size());
        while (count <= group) count *= 2;
        m_groups.resize(count, ChecksumEntry32{});
    }
    m_groups[group].mask |= 0x80000000u >> (block % 32);
    m_groups[group].checksums[block % 32] = value;
}

// Does not look at the mask: a block past the table gives 0, and a forgotten one still gives its
// old value. FindKnownChecksum tells which blocks are known.
uint32_t ChecksumTable::GetChecksum(uint64_t block) const {
    return block / 32 < m_groups.size() ? m_groups[block / 32].checksums[block % 32] : 0;
}

void ChecksumTable::ForgetChecksum(uint64_t block) {
    if (block / 32 < m_groups.size()) m_groups[block / 32].mask &= ~(0x80000000u >> (block % 32));
}

void ChecksumTable::ForgetAllChecksumsAtOrBeyond(uint64_t block) {
    const uint64_t group = block / 32;
    // Resizing to group + 1 drops the later groups; the mask then clears the rest of this one.
    // Block 35 is slot 3 of group 1, so keep is 0xE0000000 and only blocks 32 to 34 can stay known
    // there.
    m_groups.resize(group + 1, ChecksumEntry32{});
    // Slot s of the group and every later one: the bits from 0x80000000 >> s downwards.
    const uint32_t keep = (block % 32) == 0 ? 0 : ~(0xFFFFFFFFu >> (block % 32));
    m_groups[group].mask &= keep;
}

// Starts at *block itself and writes the number found back to it; when nothing is found *block is
// unchanged.
bool ChecksumTable::FindKnownChecksum(uint64_t* block) const {
    for (uint64_t b = *block; b / 32 < m_groups.size(); ++b) {
        if (m_groups[b / 32].mask & (0x80000000u >> (b % 32))) {
            *block = b;
            return true;
        }
    }
    return false;
}

namespace {

bool ReadBelow(Svasystem* layer, const SvaParams* p, void* buffer, int64_t position, int32_t count, int32_t* got) {
    // Works on a copy, so the caller's operation, buffer, position and count survive the extra
    // request. The count that the layer below leaves in the copy becomes the number of bytes read.
    SvaParams sub = *p;
    sub.operation = k_read;
    sub.buffer = buffer;
    sub.position = position;
    sub.count = count;
    if (!PassOn(layer, &sub)) return false;
    *got = sub.count;
    return true;
}

bool WriteBelow(Svasystem* layer, const SvaParams* p, const void* data, int64_t position, int32_t count) {
    SvaParams sub = *p;
    sub.operation = k_write;
    sub.buffer = const_cast<void*>(data);
    sub.position = position;
    sub.count = count;
    return PassOn(layer, &sub);
}

uint32_t Adler(const uint8_t* data, uint64_t length) {
    return static_cast<uint32_t>(adler32(0, data, static_cast<uInt>(length)));
}

uint8_t* Align(uint8_t* p, uintptr_t alignment) {
    // The alignment must be a power of two. With 4096, address 0x1001 becomes 0x2000, so an
    // allocation needs alignment - 1 spare bytes.
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + alignment - 1) & ~(alignment - 1));
}

// Verify layer.

bool verify_open(Svasystem* layer, SvaParams* p) {
    if (!PassOn(layer, p)) return false;
    SvaHandleRecord* r = p->record;
    const Ostrel::File::FileInfo* info = r->stream ? Ostrel::File::GetFileInfo(r->stream) : nullptr;
    const int64_t size = info ? info->size : -1;
    if (size == -1) {
        // The layer below has already opened the file, so it is closed again before the failure is
        // reported.
        SvaParams close{};
        close.operation = k_close;
        close.record = r;
        PassOn(layer, &close);
        return false;
    }
    VerifyData* v = new VerifyData;
    v->size = size;
    r->verifyData = v;
    return true;
}

bool verify_write(Svasystem* layer, SvaParams* p) {
    VerifyData* v = GetVerifyData(p->record);
    if (!v) return PassOn(layer, p);
    const int64_t bs = v->blockSize;
    // Writes start on a block boundary and cover whole blocks; only one that reaches or passes the
    // known end may stop inside a block. With 1 MiB blocks from start 0 and a 2.5 MiB file, 0.5
    // MiB at 2 MiB is accepted but 0.5 MiB at 1 MiB is refused.
    if (p->position < v->start || (p->position - v->start) % bs != 0 || p->count < 0) return false;
    const int64_t end = p->position + p->count;
    if (end < v->size) {
        if (p->count % bs != 0) return false;
    } else {
        v->size = end;
    }
    if (!PassOn(layer, p)) return false;
    if (!v->scratch) {
        // The 4095 spare bytes leave a full block after aligning to 4096. v->scratch keeps the raw
        // pointer, which later writes reuse and verify_close frees.
        v->scratch = static_cast<uint8_t*>(std::malloc(size_t(bs) + 4095));
        if (!v->scratch) return false;
    }
    uint8_t* scratch = Align(v->scratch, 4096);
    const uint8_t* data = static_cast<const uint8_t*>(p->buffer);
    for (int64_t done = 0; done < p->count; done += bs) {
        const int64_t position = p->position + done;
        const uint64_t block = uint64_t(position - v->start) / uint64_t(bs);
        const int64_t written = std::min<int64_t>(bs, p->count - done);
        const uint32_t sum = Adler(data + done, uint64_t(written));
        // Marked known before the read-back and forgotten only once the sums agree, so a block
        // whose check failed stays known in the table.
        v->table.SetChecksum(block, sum);
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(bs, v->size - position));
        // This layer has no read of its own, so its record's read slot holds the layer below's.
        SvaParams back = *p;
        back.operation = k_read;
        back.buffer = scratch;
        back.position = position;
        back.count = want;
        // A short read counts as a failure, because the sum covers the full written length.
        if (!Call(layer, &back) || back.count != want) return false;
        const int32_t got = back.count;
        if (Adler(scratch, uint64_t(got)) != sum) return false;
        v->table.ForgetChecksum(block);
    }
    return true;
}

bool verify_setfilesize(Svasystem* layer, SvaParams* p) {
    VerifyData* v = GetVerifyData(p->record);
    if (v && p->position != v->size) {
        // The division rounds down, so the block holding the new end is forgotten too: with 1 MiB
        // blocks from start 0, a size of 2.5 MiB drops block 2 and the later ones.
        const int64_t from = std::max<int64_t>(0, p->position - v->start);
        v->table.ForgetAllChecksumsAtOrBeyond(uint64_t(from) / v->blockSize);
        v->size = p->position;
    }
    return PassOn(layer, p);
}

bool verify_getfilesize(Svasystem* layer, SvaParams* p) {
    VerifyData* v = GetVerifyData(p->record);
    if (!v) return PassOn(layer, p);
    p->position = v->size;
    return true;
}

bool verify_flush(Svasystem* layer, SvaParams* p) { return PassOn(layer, p); }

bool verify_close(Svasystem* layer, SvaParams* p) {
    if (VerifyData* v = GetVerifyData(p->record)) {
        std::free(v->scratch);
        delete v;
        p->record->verifyData = nullptr;
    }
    return PassOn(layer, p);
}

// Cache layer.

struct Cache {
    // Allocated on first use, so a file read only in whole blocks needs no buffer. The entries
    // share one allocation, and when an entry moves in the list its data pointer moves with it.
    static bool InitializeCacheBuffer(CacheData* c) {
        if (c->buffer) return true;
        const size_t bytes = size_t(k_cacheEntries) * c->blockSize + c->bufferAlignment - 1;
        c->bufferAllocation = static_cast<uint8_t*>(std::calloc(bytes, 1));
        if (!c->bufferAllocation) return false;
        c->buffer = Align(c->bufferAllocation, c->bufferAlignment);
        for (int i = 0; i < k_cacheEntries; ++i) {
            c->entries[i] = CacheEntry{-1, 0, c->buffer + size_t(i) * c->blockSize};
        }
        return true;
    }

    static void FreeCacheBuffer(CacheData* c) {
        std::free(c->bufferAllocation);
        c->bufferAllocation = c->buffer = nullptr;
        for (CacheEntry& e : c->entries) e = CacheEntry{-1, 0, nullptr};
    }

    // Entry 0 is the most recently used and the last one is the next to be reused. Only the
    // records shift; the block data stays where it is.
    static void MoveCacheEntryToHead(CacheData* c, int index) {
        const CacheEntry e = c->entries[index];
        for (int i = index; i > 0; --i) c->entries[i] = c->entries[i - 1];
        c->entries[0] = e;
    }

    static void MoveCacheEntryToTail(CacheData* c, int index) {
        const CacheEntry e = c->entries[index];
        for (int i = index; i < k_cacheEntries - 1; ++i) c->entries[i] = c->entries[i + 1];
        c->entries[k_cacheEntries - 1] = e;
    }

    // Drops the block without writing it, even if dirty. The entries behind it slide forward one
    // place, so callers loop from the last index down; counting up would skip the entry that slid
    // in.
    static void InvalidateCacheEntry(CacheData* c, int index) {
        c->entries[index].position = -1;
        c->entries[index].dirty = 0;
        MoveCacheEntryToTail(c, index);
    }

    static bool NextRead(Svasystem* layer, const SvaParams* p, void* buffer, int64_t position, int32_t count,
                         int32_t* got) {
        return ReadBelow(layer, p, buffer, position, count, got);
    }

    static bool NextWrite(Svasystem* layer, const SvaParams* p, const void* data, int64_t position, int32_t count) {
        return WriteBelow(layer, p, data, position, count);
    }

    static bool CleanCacheEntry(CacheData* c, int index, Svasystem* layer, const SvaParams* p) {
        CacheEntry& e = c->entries[index];
        if (e.position < 0 || !e.dirty) return true;
        // Bytes past the file's end are not data. A block wholly beyond it has nothing to write
        // and only loses its dirty mark.
        int64_t length = std::min<int64_t>(c->blockSize, c->size - e.position);
        if (length <= 0) {
            e.dirty = 0;
            return true;
        }
        // Without tailDirect the layer below gets whole blocks: in a 2.5 MiB file the block at 2
        // MiB holds 0.5 MiB of data, is padded with zeros to 1 MiB, and extentBelow becomes at
        // least 3 MiB. With tailDirect only the 0.5 MiB is written.
        if (!c->tailDirect) {
            std::memset(e.data + length, 0, size_t(c->blockSize - length));
            length = c->blockSize;
        }
        if (!NextWrite(layer, p, e.data, e.position, static_cast<int32_t>(length))) return false;
        c->extentBelow = std::max(c->extentBelow, e.position + length);
        // Cleared only after the write succeeds, so a failed block stays dirty for a later try.
        e.dirty = 0;
        return true;
    }

    // Written back in block order; the recency order stays as it is.
    static bool CleanCache(CacheData* c, Svasystem* layer, const SvaParams* p) {
        if (!c->buffer) return true;
        int order[k_cacheEntries];
        for (int i = 0; i < k_cacheEntries; ++i) order[i] = i;
        std::sort(order, order + k_cacheEntries,
                  [c](int a, int b) { return c->entries[a].position < c->entries[b].position; });
        bool ok = true;
        // The call stands left of && ok, so the other blocks are still written after one fails.
        for (int i : order) ok = CleanCacheEntry(c, i, layer, p) && ok;
        return ok;
    }

    // Writes back the dirty blocks that overlap [position, position + length), before a direct read.
    static bool CleanRange(CacheData* c, int64_t position, int64_t length, Svasystem* layer, const SvaParams* p) {
        // A direct read goes past the cache, so a dirty block left here would make it return the
        // old bytes. The range is half-open: a block starting exactly at its end does not overlap.
        if (!c->buffer) return true;
        for (int i = 0; i < k_cacheEntries; ++i) {
            const CacheEntry& e = c->entries[i];
            if (e.position >= 0 && e.dirty && e.position < position + length && e.position + c->blockSize > position &&
                !CleanCacheEntry(c, i, layer, p)) {
                return false;
            }
        }
        return true;
    }

    // position must be the start of a block. The returned pointer should be used before the next
    // call, which may reuse the entry. Null means that memory, the write-back of the old block or
    // the read failed.
    static uint8_t* GetCachedBlock(CacheData* c, int64_t position, bool forWrite, Svasystem* layer,
                                   const SvaParams* p) {
        if (!InitializeCacheBuffer(c)) return nullptr;
        int index = -1;
        for (int i = 0; i < k_cacheEntries; ++i) {
            if (c->entries[i].position == position) index = i;
        }
        if (index < 0) {
            index = k_cacheEntries - 1;
            CacheEntry& e = c->entries[index];
            if (e.dirty && !CleanCacheEntry(c, index, layer, p)) return nullptr;
            // The label is removed before the read, so after a failed read the entry is empty
            // instead of claiming a block whose bytes it no longer holds.
            e.position = -1;
            e.dirty = 0;
            int64_t want = 0;
            // Asks only for what the layer below holds: with extentBelow at 2.5 MiB, the block at
            // 2 MiB reads 0.5 MiB and the one at 3 MiB reads nothing. The rest is zeroed, which
            // also wipes what the reused entry held.
            if (c->extentBelow >= position + c->blockSize) want = c->blockSize;
            else if (position < c->extentBelow) want = c->extentBelow - position;
            int32_t got = 0;
            if (want && !NextRead(layer, p, e.data, position, static_cast<int32_t>(want), &got)) return nullptr;
            std::memset(e.data + got, 0, size_t(c->blockSize - got));
            e.position = position;
        }
        MoveCacheEntryToHead(c, index);
        if (forWrite) c->entries[0].dirty = 1;
        return c->entries[0].data;
    }
};

// A direct read below; what the file below lacks reads as zeros.
bool ReadDirect(CacheData* c, Svasystem* layer, const SvaParams* p, uint8_t* out, int64_t position, int64_t length) {
    if (!Cache::CleanRange(c, position, length, layer, p)) return false;
    int32_t got = 0;
    if (!Cache::NextRead(layer, p, out, position, static_cast<int32_t>(length), &got)) return false;
    if (got < length) std::memset(out + got, 0, size_t(length - got));
    return true;
}

bool cache_open(Svasystem* layer, SvaParams* p) {
    if (!PassOn(layer, p)) return false;
    SvaParams size = *p;
    size.operation = k_getfilesize;
    if (!PassOn(layer, &size) || size.position < 0) {
        SvaParams close{};
        close.operation = k_close;
        close.record = p->record;
        PassOn(layer, &close);
        return false;
    }
    CacheData* c = new CacheData;
    // The two start equal and then part: size runs ahead while new data waits in the cache, and
    // extentBelow can run ahead through the padding of a last block.
    c->size = c->extentBelow = size.position;
    for (CacheEntry& e : c->entries) e = CacheEntry{-1, 0, nullptr};
    p->record->cacheData = c;
    return true;
}

bool cache_read(Svasystem* layer, SvaParams* p) {
    CacheData* c = GetCacheData(p->record);
    if (!c) return PassOn(layer, p);
    if (p->position < c->start || p->position > c->size) {
        System_File::SetError(10, "IOAlignUnit::Read - Range Error");
        return false;
    }
    if (p->count <= 0 || p->position == c->size) {
        p->count = 0;
        return true;
    }
    const int64_t bs = c->blockSize;
    const int64_t len = std::min<int64_t>(p->count, c->size - p->position);
    uint8_t* out = static_cast<uint8_t*>(p->buffer);
    int64_t position = p->position;
    int64_t left = len;
    // The request splits into a part up to the next block boundary, a run of whole blocks and a
    // rest. With 1 MiB blocks, 3 MiB from 0.5 MiB become 0.5 MiB through the cache, 2 MiB read
    // directly and 0.5 MiB through the cache, unless tailDirect is set and the request ends the
    // file.
    const int64_t offset = (position - c->start) % bs;
    if (offset) {
        const int64_t n = std::min(bs - offset, left);
        const uint8_t* block = Cache::GetCachedBlock(c, position - offset, false, layer, p);
        if (!block) return false;
        std::memcpy(out, block + offset, size_t(n));
        out += n;
        position += n;
        left -= n;
    }
    // With both settings on, what is left of a read up to the file's end goes down as one request,
    // partial last block included.
    if (left && c->tailDirect && c->wholeRun && position + left == c->size) {
        if (!ReadDirect(c, layer, p, out, position, left)) return false;
        left = 0;
    }
    if (left >= bs) {
        const int64_t run = left / bs * bs;
        if (c->wholeRun) {
            if (!ReadDirect(c, layer, p, out, position, run)) return false;
        } else {
            for (int64_t done = 0; done < run; done += bs) {
                if (!ReadDirect(c, layer, p, out + done, position + done, bs)) return false;
            }
        }
        out += run;
        position += run;
        left -= run;
    }
    if (left) {
        if (c->tailDirect && position + left == c->size) {
            if (!ReadDirect(c, layer, p, out, position, left)) return false;
        } else {
            const uint8_t* block = Cache::GetCachedBlock(c, position, false, layer, p);
            if (!block) return false;
            std::memcpy(out, block, size_t(left));
        }
    }
    p->count = static_cast<int32_t>(len);
    return true;
}

bool cache_write(Svasystem* layer, SvaParams* p) {
    CacheData* c = GetCacheData(p->record);
    if (!c) return PassOn(layer, p);
    if (p->position < c->start || p->count < 0) return false;
    const int64_t bs = c->blockSize;
    const uint8_t* in = static_cast<const uint8_t*>(p->buffer);
    int64_t position = p->position;
    int64_t left = p->count;
    const int64_t offset = (position - c->start) % bs;
    if (offset && left) {
        const int64_t n = std::min(bs - offset, left);
        uint8_t* block = Cache::GetCachedBlock(c, position - offset, true, layer, p);
        if (!block) return false;
        std::memcpy(block + offset, in, size_t(n));
        in += n;
        position += n;
        left -= n;
        // CleanCacheEntry uses size to decide how much of a block to write, so without this a
        // block past the old end would be marked clean unwritten.
        c->size = std::max(c->size, position);
    }
    if (left >= bs) {
        const int64_t run = left / bs * bs;
        // The run replaces these blocks whole, so cached copies, dirty or not, are out of date;
        // written back later, they would overwrite the new data.
        for (int i = k_cacheEntries - 1; i >= 0 && c->buffer; --i) {
            const int64_t at = c->entries[i].position;
            if (at >= position && at < position + run) Cache::InvalidateCacheEntry(c, i);
        }
        if (!c->noPreFlush && !Cache::CleanCache(c, layer, p)) return false;
        if (c->wholeRun) {
            if (!Cache::NextWrite(layer, p, in, position, static_cast<int32_t>(run))) return false;
        } else {
            for (int64_t done = 0; done < run; done += bs) {
                if (!Cache::NextWrite(layer, p, in + done, position + done, static_cast<int32_t>(bs))) return false;
            }
        }
        in += run;
        position += run;
        left -= run;
        c->size = std::max(c->size, position);
        c->extentBelow = std::max(c->extentBelow, position);
    }
    if (left) {
        // Fetching the block first keeps the bytes that follow the part being written.
        uint8_t* block = Cache::GetCachedBlock(c, position, true, layer, p);
        if (!block) return false;
        std::memcpy(block, in, size_t(left));
        position += left;
        c->size = std::max(c->size, position);
    }
    return true;
}

bool cache_flush(Svasystem* layer, SvaParams* p) {
    CacheData* c = GetCacheData(p->record);
    // The layer below is flushed even when a write-back failed; the result is true only if both
    // worked.
    const bool clean = !c || Cache::CleanCache(c, layer, p);
    const bool below = PassOn(layer, p);
    return clean && below;
}

bool cache_getfilesize(Svasystem* layer, SvaParams* p) {
    CacheData* c = GetCacheData(p->record);
    if (!c) return PassOn(layer, p);
    p->position = c->size;
    return true;
}

bool cache_setfilesize(Svasystem* layer, SvaParams* p) {
    CacheData* c = GetCacheData(p->record);
    if (!c || p->position < 0) return PassOn(layer, p);
    const int64_t size = p->position;
    if (c->buffer && size < c->size) {
        for (int i = k_cacheEntries - 1; i >= 0; --i) {
            CacheEntry& e = c->entries[i];
            if (e.position < 0) continue;
            // With 1 MiB blocks, shrinking to 2.5 MiB drops a cached block at 3 MiB and zeroes the
            // one at 2 MiB from its middle on, so old bytes do not come back if the file grows
            // again.
            if (e.position >= size) {
                std::memset(e.data, 0, c->blockSize);
                Cache::InvalidateCacheEntry(c, i);
            } else if (e.position + c->blockSize > size) {
                std::memset(e.data + (size - e.position), 0, size_t(e.position + c->blockSize - size));
            }
        }
    }
    c->size = size;
    // Lowered on a cut but not raised on growth: the added range is not taken as present below,
    // and newly cached blocks there start as zeros.
    c->extentBelow = std::min(c->extentBelow, size);
    return PassOn(layer, p);
}

bool cache_close(Svasystem* layer, SvaParams* p) {
    CacheData* c = GetCacheData(p->record);
    if (!c) return PassOn(layer, p);
    const bool clean = Cache::CleanCache(c, layer, p);
    Cache::FreeCacheBuffer(c);
    delete c;
    p->record->cacheData = nullptr;
    return clean && PassOn(layer, p);
}

bool cache_abandon(Svasystem* layer, SvaParams* p) {
    // Throws unsaved blocks away. The CacheData stays on the record; with its buffer gone, a later
    // cache_close has nothing to write and just deletes it.
    if (CacheData* c = GetCacheData(p->record)) Cache::FreeCacheBuffer(c);
    return PassOn(layer, p);
}

}  // namespace

const Svasystem s_cachestack = {k_keyCache, nullptr,
                                {cache_open, cache_close, cache_read, cache_write, cache_flush, cache_getfilesize,
                                 cache_setfilesize, nullptr, nullptr, cache_abandon, nullptr}};
// The read slot must stay null: the read-back in verify_write relies on it to reach the layer
// below.
const Svasystem s_verifystack = {k_keyVerify, nullptr,
                                 {verify_open, verify_close, nullptr, verify_write, verify_flush, verify_getfilesize,
                                  verify_setfilesize, nullptr, nullptr, nullptr, nullptr}};

}  // namespace System_Strova
