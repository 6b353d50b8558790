// libFuzzer target: the patch manifest reader. The input's header hash and block hashes are made to
// match first, so that the fuzzer reaches the block walk instead of stopping at the hash checks.
#include <oc/md5.h>
#include <vesk/memory.h>
#include "patch/patch_manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Recomputes every block hash the way the format defines it, then returns the header's MD5.
veskKey FixUp(std::vector<unsigned char>& d) {
    // Too short for the fixed 10 header bytes, so there is no table to repair and the whole input
    // is hashed.
    if (d.size() < 10) return veskKeyFromMd5(d.data(), d.size());
    // Three key sizes and the block size as a power of two, then a big-endian block count: 01 02
    // means 258.
    const unsigned ck = d[3], ek = d[4], pk = d[5], shift = d[6];
    const unsigned count = (unsigned(d[7]) << 8) | d[8];
    // Key sizes must be 1 to 16 and blocks 4 KiB to 16 MiB. Otherwise the table cannot be located,
    // and at most the first 64 bytes are hashed.
    if (ck == 0 || ck > 16 || ek == 0 || ek > 16 || pk == 0 || pk > 16 || shift < 12 || shift > 24)
        return veskKeyFromMd5(d.data(), d.size() < 64 ? d.size() : 64);
    size_t table = 10;
    if (d[9] & 2) {
        // The optional part holds two keys and 9 bytes, the last of which is the length of what
        // follows. With 16-byte keys it ends at 51, and a length of 5 puts the table at 56.
        const size_t toLength = 10 + ck + ek + 9;
        if (d.size() < toLength) return veskKey{};
        table = toLength + d[toLength - 1];
    }
    // A table entry is a key, a 16-byte block hash and a 4-byte big-endian offset.
    const size_t header = table + size_t(count) * (ck + 20);
    if (header > d.size()) return veskKey{};
    const uint32_t blockSize = 1u << shift;
    for (unsigned i = 0; i < count; ++i) {
        unsigned char* e = d.data() + table + size_t(i) * (ck + 20);
        const uint32_t offset = (uint32_t(e[ck + 16]) << 24) | (uint32_t(e[ck + 17]) << 16) |
                                (uint32_t(e[ck + 18]) << 8) | e[ck + 19];
        if (offset >= d.size()) continue;
        size_t bytes = d.size() - offset;
        if (bytes > blockSize) bytes = blockSize;
        size_t hashed = bytes;
        // Each record is n patches of ek + pk + 10 bytes plus ck + 6 bytes, count included: 106
        // bytes for n = 2 and 16-byte keys. A zero count ends the block and is part of the hash;
        // without one, the whole clipped block is hashed.
        for (size_t pos = 0; pos < bytes;) {
            const unsigned n = d[offset + pos];
            if (n == 0) {
                hashed = pos + 1;
                break;
            }
            pos += n * (ek + pk + 10) + ck + 6;
        }
        const veskKey h = veskKeyFromMd5(d.data() + offset, hashed);
        std::memcpy(e + ck, h.bytes, 16);
    }
    // Must come after the loop, since the block hashes just written are part of the header.
    return veskKeyFromMd5(d.data(), header);
}

bool Visit(void*, const veskFileBsDiffPatchRecord* records, uint32_t count, const veskKey&) {
    for (uint32_t i = 0; i < count; ++i) (void)records[i].patchKey.bytes[0];
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 26)) return 0;
    std::vector<unsigned char> bytes(data, data + size);
    const veskKey key = FixUp(bytes);
    // An exact-size copy, so that any read past the manifest is caught.
    unsigned char* copy =
        static_cast<unsigned char*>(g_veskPersistentMemoryAllocator.Alloc(size ? size : 1, 16));
    if (size) std::memcpy(copy, bytes.data(), size);
    {
        veskPatchManifestBinaryReader reader({}, true);
        // The buffer is freed by hand only after a refusal; on success it is left to the reader.
        if (reader.Initialize(copy, key, uint32_t(size)) != veskSuccess) {
            g_veskPersistentMemoryAllocator.Free(copy);
            return 0;
        }
        veskFileBsDiffPatchRecord records[16];
        veskKey probe{};
        // Searches for the last 16 bytes of the input; below 26 bytes they would overlap the fixed
        // header, and the empty key is used.
        if (size >= 26) std::memcpy(probe.bytes, bytes.data() + size - 16, 16);
        reader.Find(records, 16, probe);
        reader.ForEachPatchEntry(Visit, nullptr);
        if (veskPatchManifestBinaryReader::Scanner* s = reader.OpenScanner()) {
            uint32_t count = 0;
            // One scanner serves both searches, so the second starts from the state the first left
            // behind.
            reader.Find(s, veskKey{}, 16, records, 16, count);
            reader.Find(s, probe, 16, records, 16, count);
            reader.CloseScanner(s);
        }
    }
    return 0;
}
