// CDN index bytes: verification (footer, table, blocks) and lookups over whatever passes. With the
// first input bit set the hashes are repaired first, so that the lookups see arbitrary contents.
#include <oc/md5.h>
#include "download/cdn_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void Md5(const uint8_t* p, size_t n, uint8_t out[16]) {
    ocMD5 md5;
    md5.Data(p, n);
    ocHash128 h;
    md5.Done(h);
    std::memcpy(out, h.bytes, 16);
}

// Makes the hashes fit the contents, from the footer to the table. The order matters: the footer
// must carry its hash before it is parsed for the layout, and the table hash comes last because it
// covers the block hashes written just before. Needs at least 20 bytes; when the footer still does
// not parse, only its own hash has changed.
void Repair(std::vector<uint8_t>& b) {
    uint8_t* f = b.data() + b.size() - 20;
    uint8_t h[16];
    // The footer hash is taken over all 20 bytes with its own 8-byte field as zero.
    std::memset(f + 12, 0, 8);
    Md5(f, 20, h);
    std::memcpy(f + 12, h, 8);
    veskCdnIndexMetaData m;
    if (veskCdnIndexParseFooter(b.data(), uint32_t(b.size()), b.size(), m) != veskSuccess) return;
    const uint32_t hs = m.footer.hashSizeInBytes;
    // Behind the blocks lie the last-key table, the block hashes and the table hash, the hashes
    // each cut to hs bytes.
    uint8_t* toc = b.data() + size_t(m.blockCount) * m.blockSize;
    for (uint32_t i = 0; i < m.blockCount; ++i) {
        Md5(b.data() + size_t(i) * m.blockSize, m.blockSize, h);
        std::memcpy(toc + m.lastKeyTableSize + size_t(i) * hs, h, hs);
    }
    Md5(toc, m.lastKeyTableSize + m.blockHashTableSize, h);
    std::memcpy(toc + m.lastKeyTableSize + m.blockHashTableSize, h, hs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    std::vector<uint8_t> b(data + 1, data + size);
    if ((data[0] & 1) && b.size() >= 20) Repair(b);
    veskKey key{};
    if (b.size() >= 20) {
        // The byte 13 from the end is footer byte 7, the hash size. The index key is the MD5 of
        // the table hash and footer together, so a hash size of 8 takes the last 28 bytes. Both
        // minimums keep the range inside a short or odd input.
        const unsigned hs = std::min<unsigned>(b[b.size() - 13], 16);
        const size_t tail = std::min<size_t>(b.size(), 20 + hs);
        Md5(b.data() + b.size() - tail, tail, key.bytes);
    }
    veskCdnIndex index;
    veskResult r = index.InitializeFromBuffer(key, b.data(), uint32_t(b.size()));
    if (r != veskSuccess) {
        // A refused index must not count as ready.
        if (index.IsReady()) __builtin_trap();
        return 0;
    }
    // Keys: every element's own key (from the blocks), and bytes of the input.
    const veskCdnIndexMetaData& m = index.GetMetaData();
    std::vector<veskKey> keys;
    const unsigned ks = std::min<unsigned>(m.footer.keySizeInBytes, 16);
    for (uint32_t e = 0, seen = 0; seen < m.footer.elementCount && keys.size() < 256; ++e) {
        // Elements do not straddle blocks: with 42 to a block, element 100 is in block 2 at slot
        // 16.
        const uint32_t block = e / m.elementsPerBlock, at = e % m.elementsPerBlock;
        if (block >= m.blockCount) break;
        veskKey k{};
        std::memcpy(k.bytes, b.data() + size_t(block) * m.blockSize + size_t(at) * m.elementSize, ks);
        keys.push_back(k);
        ++seen;
    }
    for (size_t i = 0; i + 16 <= size && keys.size() < 300; i += 37) {
        veskKey k;
        std::memcpy(k.bytes, data + i, 16);
        keys.push_back(k);
    }
    for (const auto& k : keys) {
        uint64_t offset;
        uint32_t s;
        veskKey found;
        r = index.LookupFile(k, 16, offset, s, &found);
        // Windows of the input need not be in the index, so not found is a valid answer. A hit
        // must agree with the key asked for in the ks bytes the index stores.
        if (r != veskSuccess && r != veskNotFound) __builtin_trap();
        if (r == veskSuccess && std::memcmp(found.bytes, k.bytes, ks) != 0) __builtin_trap();
    }
    std::sort(keys.begin(), keys.end(),
              [](const veskKey& a, const veskKey& c) { return std::memcmp(a.bytes, c.bytes, 16) < 0; });
    // The pointers refer into keys, so they are taken after the sort, and keys must not grow from
    // here on.
    std::vector<const veskKey*> ptrs;
    for (const auto& k : keys) ptrs.push_back(&k);
    // Bytes stand in for bools because std::vector<bool> is packed and has no bool array to point
    // to. The extra element keeps both pointers real when there are no keys.
    std::vector<uint8_t> found(keys.size() + 1);
    std::vector<uint64_t> offsets(keys.size() + 1);
    if (index.LookupFiles(ptrs.data(), 16, uint32_t(keys.size()), reinterpret_cast<bool*>(found.data()),
                          offsets.data()) != veskSuccess)
        __builtin_trap();
    return 0;
}
