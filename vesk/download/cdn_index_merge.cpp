/*
 * Merges several memory-backed indexes into one group index whose offsets also carry the number of
 * the input they came from. MergeIndices runs Prepare, which checks the inputs, settles the field
 * widths and builds a heap with one entry per non-empty input. MergeEntries then lays out the file
 * and fills it block by block, with WriteNextEntry taking the smallest remaining element off the
 * heap each time. The cursors and the heap are working state that is cleared after the merge,
 * while the generated buffer stays with the merger.
 */
#include <oc/md5.h>
#include "common/log.h"
#include "download/cdn_index_merge.h"

#include <cstring>

namespace {

constexpr uint32_t kGroupBlockSize = 4096;
constexpr uint32_t kGroupHashSize = 8;

void Md5(const void* data, size_t length, unsigned char out[16]) {
    ocMD5 md5;
    md5.Data(data, length);
    ocHash128 digest;
    md5.Done(digest);
    std::memcpy(out, digest.bytes, 16);
}

}  // namespace

veskCdnIndexMerger::veskCdnIndexMerger()
    : m_cursors(g_veskTemporaryMemoryAllocator), m_heap(g_veskTemporaryMemoryAllocator) {}

veskCdnIndexMerger::~veskCdnIndexMerger() {
    FreeBuffer();
}

void veskCdnIndexMerger::FreeBuffer() {
    g_veskTemporaryMemoryAllocator.Free(m_generated);
    m_generated = nullptr;
    m_generatedSize = 0;
}

// The merger keeps ownership: the pointer is valid until the next MergeIndices call or the
// merger's destruction. It is null when there is no result.
const unsigned char* veskCdnIndexMerger::GetGeneratedData(uint32_t& size, veskKey& key) const {
    size = m_generatedSize;
    key = m_generatedKey;
    return m_generated;
}

// Equal keys are ordered by cursor, and cursors are made in input order, so entries with the same
// key come out in that order and the result doesn't depend on the heap's shape.
bool veskCdnIndexMerger::Less(const HeapEntry& a, const HeapEntry& b) const {
    const int c = std::memcmp(a.element, b.element, m_keySize);
    return c < 0 || (c == 0 && a.cursor < b.cursor);
}

// Expects the subtrees below the position to be heaps already. The moving entry is held aside
// while smaller children move up, and is written once, where it comes to rest.
void veskCdnIndexMerger::SiftDown(uint32_t at) {
    HeapEntry* heap = m_heap.Data();
    const HeapEntry moving = heap[at];
    for (;;) {
        uint32_t child = 2 * at + 1;
        if (child >= m_heapSize) break;
        if (child + 1 < m_heapSize && Less(heap[child + 1], heap[child])) ++child;
        if (!Less(heap[child], moving)) break;
        heap[at] = heap[child];
        at = child;
    }
    heap[at] = moving;
}

veskResult veskCdnIndexMerger::MergeIndices(const veskCdnIndex* indexes, uint32_t count, const veskKey* expectedKey) {
    FreeBuffer();
    m_generatedKey = veskKey{};
    m_inputs = indexes;
    m_inputCount = count;
    if (indexes == nullptr && count != 0) return veskInvalidParameter;

    veskCdnIndexFooter footer{};
    footer.version = 1;
    footer.blockSizeKb = kGroupBlockSize / 1024;
    footer.hashSizeInBytes = kGroupHashSize;
    // Fills in the key, size and offset widths, so it has to come before the footer is hashed.
    veskResult r = Prepare(footer);
    if (r != veskSuccess) return r;

    footer.elementCount = static_cast<uint32_t>(m_elementsToWrite);
    unsigned char hash[16];
    // The footer's hash is taken while its own hash field is still zero, and only then stored in
    // that field.
    Md5(&footer, sizeof footer, hash);
    std::memcpy(footer.footerHash, hash, 8);

    // WriteNextEntry counts m_elementsToWrite down, so the footer had to take the total before
    // this call.
    r = MergeEntries(footer);
    m_cursors.Clear();
    m_heap.Clear();
    m_heapSize = 0;
    if (r != veskSuccess) {
        FreeBuffer();
        return r;
    }
    // A null expectedKey skips the comparison. On a mismatch the finished buffer is dropped, so no
    // result with the wrong key is handed out.
    if (expectedKey != nullptr && *expectedKey != m_generatedKey) {
        VESK_LOG_ERROR("Generated CDN index group key does not match expected.");
        FreeBuffer();
        return veskDataError;
    }
    return veskSuccess;
}

veskResult veskCdnIndexMerger::Prepare(veskCdnIndexFooter& footer) {
    m_cursors.Clear();
    m_heap.Clear();
    m_heapSize = 0;
    m_keySize = 0;
    m_elementsToWrite = 0;
    uint8_t maxOffsetBytes = 0, maxSizeBytes = 0;
    bool haveKeySize = false;
    for (uint32_t i = 0; i < m_inputCount; ++i) {
        const veskCdnIndex& index = m_inputs[i];
        // The merge walks the inputs' buffers.
        if (!index.IsReady() || index.IsDiskBacked()) return veskInvalidParameter;
        const veskCdnIndexMetaData& m = index.GetMetaData();
        if (m.footer.elementCount == 0) {
            VESK_LOG_WARNING("Attempted to merge empty sub-index.");
            // An empty input gets no cursor but keeps its position: later inputs are still
            // numbered by their place in the array.
            continue;
        }
        if (!haveKeySize) {
            m_keySize = m.footer.keySizeInBytes;
            // The first non-empty input sets the key size, and the others have to match it, since
            // keys are compared and copied at one width.
            haveKeySize = true;
        } else if (m.footer.keySizeInBytes != m_keySize) {
            VESK_LOG_ERROR("Key size mismatch between CDN Indices.");
            return veskUnknownFailure;
        }
        if (m.footer.offsetBytes > maxOffsetBytes) maxOffsetBytes = m.footer.offsetBytes;
        if (m.footer.sizeBytes > maxSizeBytes) maxSizeBytes = m.footer.sizeBytes;
        m_elementsToWrite += m.footer.elementCount;

        Cursor c;
        c.input = i;
        c.block = 0;
        c.remaining = m.footer.elementCount;
        c.remainingInBlock = m.footer.elementCount < m.elementsPerBlock ? m.footer.elementCount : m.elementsPerBlock;
        c.blocks = index.GetData();
        c.element = c.blocks;
        c.blockSize = m.blockSize;
        c.elementSize = m.elementSize;
        c.elementsPerBlock = m.elementsPerBlock;
        c.sizeBytes = m.footer.sizeBytes;
        c.offsetBytes = m.footer.offsetBytes;
        m_cursors.EmplaceBack(c);
        // The heap refers to a cursor by its index, which stays right if the array moves as it
        // grows.
        m_heap.EmplaceBack(HeapEntry{c.element, m_cursors.Size() - 1});
    }
    const uint32_t idBytes = veskCdnIndexBytesNeededToEncodeIndexId(m_inputCount);
    // The input number is packed above the offset in one 64-bit value, so the two widths together
    // may not pass 8 bytes.
    if (idBytes + maxOffsetBytes > 8) {
        VESK_LOG_ERROR("Unable to support CDN index count due to large offsets.");
        return veskUnknownFailure;
    }
    m_archiveOffsetWidth = maxOffsetBytes;
    m_groupOffsetBytes = static_cast<uint8_t>(maxOffsetBytes + idBytes);
    m_sizeBytes = maxSizeBytes;
    m_heapSize = m_heap.Size();
    // Builds the heap from the last parent up to the root: with 5 entries it sifts positions 1 and
    // 0. Leaves need no work.
    for (uint32_t i = m_heapSize / 2; i-- > 0;) SiftDown(i);

    footer.keySizeInBytes = m_keySize;
    footer.offsetBytes = m_groupOffsetBytes;
    footer.sizeBytes = m_sizeBytes;
    return veskSuccess;
}

veskResult veskCdnIndexMerger::MergeEntries(const veskCdnIndexFooter& footer) {
    const uint32_t elementSize = uint32_t(m_groupOffsetBytes) + m_keySize + m_sizeBytes;
    // Elements don't cross blocks. With a 16-byte key, 4-byte size and 6-byte offset an element
    // takes 26 bytes, so 157 fit and the last 14 bytes stay zero. 1000 elements then need (1000 +
    // 156) / 157 = 7 blocks.
    const uint32_t perBlock = kGroupBlockSize / elementSize;
    // 64 bits: the element total of many inputs can pass what a 32-bit count holds.
    const uint64_t blockCount = (m_elementsToWrite + perBlock - 1) / perBlock;
    const uint64_t body = kGroupHashSize + blockCount * (uint64_t(m_keySize) + kGroupHashSize) +
                          blockCount * kGroupBlockSize;
    // Checked before the casts to 32 bits and the allocation below. The 7 blocks of that example,
    // with 8-byte hashes, give 8 + 168 + 28672 bytes, plus 20 for the footer: 28868.
    if (m_elementsToWrite > UINT32_MAX || body + kVeskCdnIndexFooterSize > 0xFFFFFFFFull) {
        VESK_LOG_ERROR("Merged index will exceed supported size.");
        return veskNotSupported;
    }
    const uint32_t total = static_cast<uint32_t>(body + kVeskCdnIndexFooterSize);
    m_generated = static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(total, 16));
    if (m_generated == nullptr) return veskUnknownFailure;
    m_generatedSize = total;

    const uint32_t blocks = static_cast<uint32_t>(blockCount);
    // The blocks come first, then the last keys, the block hashes, the hash over both tables, and
    // the footer; this is the order in which veskCdnIndex reads them.
    unsigned char* lastKeys = m_generated + size_t(blocks) * kGroupBlockSize;
    unsigned char* hashes = lastKeys + size_t(blocks) * m_keySize;
    unsigned char* tocHash = hashes + size_t(blocks) * kGroupHashSize;
    for (uint32_t b = 0; b < blocks; ++b) {
        unsigned char* block = m_generated + size_t(b) * kGroupBlockSize;
        // The buffer isn't cleared when allocated, and the block hash covers the unused tail too,
        // so it must be zeroed for the same inputs to give the same hashes.
        std::memset(block, 0, kGroupBlockSize);
        // m_elementsToWrite is what remains at this point, so the last block gets just the rest.
        const uint64_t n = m_elementsToWrite < perBlock ? m_elementsToWrite : perBlock;
        unsigned char* at = block;
        for (uint64_t i = 0; i < n; ++i, at += elementSize) {
            veskResult r = WriteNextEntry(at, static_cast<uint32_t>(block + kGroupBlockSize - at));
            if (r != veskSuccess) return r;
        }
        // After the loop the position is one element past the last one written, so stepping back
        // gives the block's last key.
        std::memcpy(lastKeys + size_t(b) * m_keySize, at - elementSize, m_keySize);
        unsigned char hash[16];
        Md5(block, kGroupBlockSize, hash);
        std::memcpy(hashes + size_t(b) * kGroupHashSize, hash, kGroupHashSize);
    }
    unsigned char hash[16];
    Md5(lastKeys, size_t(blocks) * (uint64_t(m_keySize) + kGroupHashSize), hash);
    std::memcpy(tocHash, hash, kGroupHashSize);
    std::memcpy(tocHash + kGroupHashSize, &footer, sizeof footer);
    // The group's key is the MD5 of the table hash and the footer, 28 bytes in all. Through the
    // table hash and the block hashes it depends on each block's content.
    Md5(tocHash, kGroupHashSize + sizeof footer, m_generatedKey.bytes);
    return veskSuccess;
}

veskResult veskCdnIndexMerger::WriteNextEntry(unsigned char* destination, uint32_t room) {
    if (room < uint32_t(m_groupOffsetBytes) + m_keySize + m_sizeBytes || m_heapSize == 0) return veskInvalidParameter;
    HeapEntry& top = m_heap.Data()[0];
    Cursor& c = m_cursors.Data()[top.cursor];
    const unsigned char* e = top.element;

    std::memcpy(destination, e, m_keySize);
    unsigned char* out = destination + m_keySize;
    // The field is big-endian, so a narrower size is widened with leading zeros: 12 34 in a 4-byte
    // field becomes 00 00 12 34.
    const uint32_t pad = m_sizeBytes - c.sizeBytes;
    std::memset(out, 0, pad);
    std::memcpy(out + pad, e + m_keySize, c.sizeBytes);
    out += m_sizeBytes;
    uint64_t offset = 0;
    const unsigned char* in = e + m_keySize + c.sizeBytes;
    for (unsigned i = 0; i < c.offsetBytes; ++i) offset = (offset << 8) | in[i];
    // The width is at most 7 bytes here (Prepare keeps it plus the number within 8).
    const uint64_t value = (uint64_t(c.input) << (8 * m_archiveOffsetWidth)) | offset;
    // Written big-endian. Input 3 with offset 0x1000, an offset width of 4 and a group width of 5
    // gives 03 00 00 10 00.
    for (unsigned i = m_groupOffsetBytes; i-- > 0;) {
        out[i] = static_cast<unsigned char>(value >> (8 * (m_groupOffsetBytes - 1 - i)));
    }

    --m_elementsToWrite;
    if (--c.remaining == 0) {
        // The input is used up, so the last heap entry takes the root's place and the heap shrinks
        // by one.
        top = m_heap.Data()[--m_heapSize];
    } else {
        // At the end of an input block the cursor jumps to the start of the next one, past any
        // unused bytes in the tail.
        if (--c.remainingInBlock == 0) {
            ++c.block;
            c.element = c.blocks + size_t(c.block) * c.blockSize;
            c.remainingInBlock =
                c.remaining < c.elementsPerBlock ? static_cast<uint32_t>(c.remaining) : c.elementsPerBlock;
        } else {
            c.element += c.elementSize;
        }
        top.element = c.element;
    }
    // The root has changed either way, so the heap order is restored before the next call reads
    // the smallest element from it.
    if (m_heapSize > 1) SiftDown(0);
    return veskSuccess;
}
