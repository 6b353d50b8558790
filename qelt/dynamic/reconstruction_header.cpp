/*
 * Builds and checks the 30-byte header in front of a key's data: the key reversed, the span size,
 * the channel, a zero byte, a hash of those 22 bytes, and 4 bytes that tie the header to its file
 * address. Deserialize tests the address tie, then the hash, then the channel, and fills the
 * output only when all three pass.
 */
#include <qelt/legacy/lookup3.h>
#include <qelt/reconstruction_header.h>

#include <cstring>

const uint32_t qelHeaderOffsetRandMix[16] = {
    0x049396B8, 0x72A82A9B, 0xEE626CCA, 0x9917754F, 0x15DE40B1, 0xF5A8A9B6, 0x421EAC7E, 0xA9D55C9A,
    0x317FD40C, 0x04FAF80D, 0x3D6BE971, 0x52933CFD, 0x27F64B7D, 0xC6F5C11B, 0xD5757E3A, 0x6C388745,
};

namespace {

constexpr uint32_t kContentSeed = 0x3D6BE971;

// Based on the address of the first data byte, whose low four bits pick the table word: address
// 0x100 gives 0x11E and entry 14.
uint32_t OffsetTarget(uint64_t address) {
    const uint64_t data = address + 30;
    return uint32_t(data) ^ qelHeaderOffsetRandMix[data & 15];
}

// Folds the first count bytes into four, each landing at (address + i) mod 4.
void Fold(const uint8_t* bytes, size_t count, uint64_t address, uint8_t (&f)[4]) {
    std::memset(f, 0, 4);
    for (size_t i = 0; i < count; ++i) f[(address + i) & 3] ^= bytes[i];
}

uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

bool qelReconstructionHeaderSerialize(void* buffer, size_t capacity, const qelKey128& key,
                                      const qelFileSpanT<unsigned int>& span, qelIndexChannel channel) {
    if (!buffer || capacity < kQelReconstructionHeaderSize) return false;
    uint8_t h[kQelReconstructionHeaderSize] = {};
    for (int i = 0; i < 16; ++i) h[i] = key.bytes[15 - i];
    WriteLe32(h + 16, span.size);
    h[20] = uint8_t(channel);
    h[21] = 0;
    // The hash has to be in place before Fold runs, as the fold covers bytes 22 to 25 too.
    WriteLe32(h + 22, qel_legacy::hashlittle(h, 22, kContentSeed));
    uint8_t f[4];
    Fold(h, 26, span.offset, f);
    const uint32_t target = OffsetTarget(span.offset);
    // Four consecutive bytes hit each lane once. Each is set to the target byte XOR the fold so
    // far, so folding all 30 bytes yields exactly the target, which is what Deserialize compares.
    for (size_t i = 26; i < 30; ++i) {
        const size_t lane = (span.offset + i) & 3;
        h[i] = uint8_t(target >> (8 * lane)) ^ f[lane];
    }
    std::memcpy(buffer, h, sizeof h);
    return true;
}

bool qelReconstructionHeaderDeserialize(const void* bytes, size_t length, uint64_t address,
                                        qelReconstructionHeader& header) {
    if (!bytes || length < kQelReconstructionHeaderSize) return false;
    const uint8_t* h = static_cast<const uint8_t*>(bytes);
    uint8_t f[4];
    Fold(h, 30, address, f);
    if (ReadLe32(f) != OffsetTarget(address)) return false;
    if (qel_legacy::hashlittle(h, 22, kContentSeed) != ReadLe32(h + 22)) return false;
    if (h[20] >= 2) return false;
    for (int i = 0; i < 16; ++i) header.key.bytes[i] = h[15 - i];
    header.address = address;
    header.spanSize = ReadLe32(h + 16);
    header.channel = qelIndexChannel(h[20]);
    return true;
}
