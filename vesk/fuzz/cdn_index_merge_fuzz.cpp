// The group-index merger over small indexes made from the input: the merged index must load, hold
// every element, and give each unique key its archive number above its offset.
#include <oc/md5.h>
#include "download/cdn_index.h"
#include "download/cdn_index_merge.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Past the end it goes on giving zeros, so a short input still describes a complete set of
// indexes: an empty one means one input with one-byte keys.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

void Md5(const uint8_t* p, size_t n, uint8_t out[16]) {
    ocMD5 md5;
    md5.Data(p, n);
    ocHash128 h;
    md5.Done(h);
    std::memcpy(out, h.bytes, 16);
}

// The key holds raw bytes. std::string compares them as unsigned, so sorting by key gives the same
// order as memcmp.
struct Element {
    std::string key;
    uint64_t size, offset;
};

// The largest value that fits the given number of bytes: 0 for 0, 0xFFFF for 2. Eight is handled
// apart because shifting a 64-bit value by 64 is undefined.
uint64_t Mask(unsigned bytes) {
    return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
}

// Lays out a whole index image: blocks, last keys, block hashes, table hash, footer. Elements must
// already be sorted by key. The block count rounds up: 79 elements of 16 bytes, at 64 to a block,
// take 2 blocks. No elements means no blocks, only the table hash and footer.
std::vector<uint8_t> Build(const std::vector<Element>& elements, unsigned keySize, unsigned sizeBytes,
                           unsigned offsetBytes, unsigned hashSize) {
    const unsigned blockSize = 1024, elementSize = keySize + sizeBytes + offsetBytes;
    const unsigned perBlock = blockSize / elementSize;
    const unsigned blocks = unsigned((elements.size() + perBlock - 1) / perBlock);
    std::vector<uint8_t> b(size_t(blocks) * blockSize + blocks * (keySize + hashSize) + hashSize + 20, 0);
    uint8_t* toc = b.data() + size_t(blocks) * blockSize;
    for (size_t i = 0; i < elements.size(); ++i) {
        uint8_t* e = b.data() + (i / perBlock) * blockSize + (i % perBlock) * elementSize;
        std::memcpy(e, elements[i].key.data(), keySize);
        // Sizes and offsets are stored big-endian, unlike the element count in the footer, which
        // is copied in native order: 0x1234 in two bytes becomes 12 34.
        for (unsigned j = 0; j < sizeBytes; ++j)
            e[keySize + j] = uint8_t(elements[i].size >> (8 * (sizeBytes - 1 - j)));
        for (unsigned j = 0; j < offsetBytes; ++j)
            e[keySize + sizeBytes + j] = uint8_t(elements[i].offset >> (8 * (offsetBytes - 1 - j)));
        // A block's last key is that of its final slot, or of the very last element when the last
        // block is only partly filled.
        if (i % perBlock == perBlock - 1 || i + 1 == elements.size())
            std::memcpy(toc + (i / perBlock) * keySize, elements[i].key.data(), keySize);
    }
    uint8_t h[16];
    for (unsigned i = 0; i < blocks; ++i) {
        Md5(b.data() + size_t(i) * blockSize, blockSize, h);
        std::memcpy(toc + blocks * keySize + i * hashSize, h, hashSize);
    }
    Md5(toc, blocks * (keySize + hashSize), h);
    std::memcpy(toc + blocks * (keySize + hashSize), h, hashSize);
    uint8_t* f = b.data() + b.size() - 20;
    const uint32_t count = uint32_t(elements.size());
    f[0] = 1;
    f[3] = 1;
    f[4] = uint8_t(offsetBytes);
    f[5] = uint8_t(sizeBytes);
    f[6] = uint8_t(keySize);
    f[7] = uint8_t(hashSize);
    std::memcpy(f + 8, &count, 4);
    // The footer hash must be computed while its 8 bytes are still zero from the vector's
    // construction, hence before the copy into them.
    Md5(f, 20, h);
    std::memcpy(f + 12, h, 8);
    return b;
}

}  // namespace

// Builds one to six indexes, keeping their elements in all as the expected answer, merges them,
// then loads the result through the same reader and compares. The input only shapes the elements;
// hashes and keys are computed, so each built index has to load.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const unsigned inputs = 1 + in.Byte() % 6;
    const unsigned keySize = 1 + in.Byte() % 4;
    std::vector<veskCdnIndex> indexes(inputs);
    std::vector<std::vector<Element>> all(inputs);
    std::vector<unsigned> offsetWidths(inputs);
    for (unsigned i = 0; i < inputs; ++i) {
        const uint8_t shape = in.Byte();
        // The bits of shape overlap on purpose of economy: 0xD5 gives a key size of 2, 5 size
        // bytes, 5 offset bytes and 16-byte hashes.
        const unsigned ks = (shape & 0x80) ? 1 + (shape & 3) : keySize;  // now and then a mismatch
        const unsigned sizeBytes = (shape >> 2) % 6, offsetBytes = (shape >> 4) % 8;
        const unsigned hashSize = (shape & 0x40) ? 16 : 8;
        if (ks + sizeBytes + offsetBytes == 0) continue;
        const unsigned count = in.Byte() % 80;
        std::vector<Element>& elements = all[i];
        for (unsigned e = 0; e < count; ++e) {
            Element x;
            for (unsigned j = 0; j < ks; ++j) x.key.push_back(char(in.Byte()));
            // One input byte is spread over the field's bytes. The mask cuts the value to what
            // Build can store; otherwise the comparison at the end would expect bits that were
            // never written.
            x.size = (uint64_t(in.Byte()) * 0x01010101u) & Mask(sizeBytes);
            x.offset = (uint64_t(in.Byte()) * 0x0101010101ull + e) & Mask(offsetBytes);
            elements.push_back(x);
        }
        std::sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) { return a.key < b.key; });
        const auto bytes = Build(elements, ks, sizeBytes, offsetBytes, hashSize);
        veskKey key;
        Md5(bytes.data() + bytes.size() - 20 - hashSize, 20 + hashSize, key.bytes);
        if (indexes[i].InitializeFromBuffer(key, bytes.data(), uint32_t(bytes.size())) != veskSuccess) __builtin_trap();
        offsetWidths[i] = offsetBytes;
    }
    veskCdnIndexMerger merger;
    // The merger may refuse a set, and that ends the run without complaint; the checks below apply
    // to merges it accepts.
    if (merger.MergeIndices(indexes.data(), inputs, nullptr) != veskSuccess) return 0;
    uint32_t groupSize;
    veskKey groupKey;
    const uint8_t* group = merger.GetGeneratedData(groupSize, groupKey);
    veskCdnIndex merged;
    if (merged.InitializeFromBuffer(groupKey, group, groupSize) != veskSuccess) __builtin_trap();
    size_t total = 0;
    unsigned width = 0;
    std::map<std::string, int> seen;
    for (unsigned i = 0; i < inputs; ++i) {
        total += all[i].size();
        // Empty indexes do not widen the merged offset, so only those with elements count towards
        // the width.
        if (!all[i].empty()) width = std::max(width, offsetWidths[i]);
        for (const auto& e : all[i]) ++seen[e.key];
    }
    if (merged.GetElementCount() != total) __builtin_trap();
    for (unsigned i = 0; i < inputs; ++i) {
        for (const auto& e : all[i]) {
            veskKey k{};
            std::memcpy(k.bytes, e.key.data(), e.key.size());
            uint64_t offset;
            uint32_t s;
            if (merged.LookupFile(k, uint32_t(e.key.size()), offset, s, nullptr) != veskSuccess) __builtin_trap();
            // A key held more than once must still be found, but which of its elements answers is
            // left open, so only unique keys have their values compared.
            if (seen[e.key] != 1) continue;
            // The archive number sits directly above the widest offset: index 2 with a width of 3
            // bytes and offset 0x050505 gives 0x02050505. With a width of 0 the offset is the
            // index number alone.
            if (offset != ((uint64_t(i) << (8 * width)) | e.offset) || s != uint32_t(e.size)) __builtin_trap();
        }
    }
    return 0;
}
