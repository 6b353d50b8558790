// Block-encoded content: whole-file, V2, span and block decoding over arbitrary bytes.
#include <vesk/encoding_header.h>
#include "codec/decoding.h"
#include "codec/espec.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {
// The key is the 8-byte id written twice, so any id gives a repeatable key without a table. An id
// whose first byte is 0xFF is answered with false, which lets the input reach the decoders' no-key
// path as well.
bool Getter(void*, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    std::memcpy(key.bytes, id.bytes, 8);
    std::memcpy(key.bytes + 8, id.bytes, 8);
    return id.bytes[0] != 0xFF;
}

// Decoded sizes come from the header and so from the input; this bounds what one run allocates for
// output.
constexpr size_t kMaxOut = 1u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    veskKey key{};
    unsigned headerSize = 0;
    veskResult result;
    size_t outSize = 4096;
    veskEncodingHeader* h =
        veskEncodingHeaderCreate(key, 16, data, unsigned(size), false, headerSize, &result);
    if (h != nullptr) {
        // The sum is 64 bits wide and then clipped: blocks that claim 3 MiB together leave outSize
        // at 1 MiB, so the decoders also meet an output smaller than the header promises. Without
        // a parsed header outSize stays 4096.
        uint64_t total = 0;
        for (unsigned i = 0; i < h->blockCount; ++i) total += h->blocks[i].decodedSize;
        outSize = total < kMaxOut ? size_t(total) : kMaxOut;
    }
    // The extra byte keeps out.data() a real pointer when the header declares no decoded bytes at
    // all.
    std::vector<uint8_t> out(outSize + 1);
    // The two low bits of pass give every pairing of the flags: 0 neither, 1 staged, 2 verify, 3
    // both.
    for (int pass = 0; pass < 4; ++pass) {
        // Each decode starts from a new copy, so whatever a call does to src cannot reach the next
        // one, and libFuzzer's own buffer stays unmodified, as it demands.
        std::vector<uint8_t> src(data, data + size);
        veskDecodeErrorContext errors;
        const bool staged = pass & 1;
        const bool verify = pass & 2;
        veskFileDecode(out.data(), outSize, src.data(), src.size(), key, nullptr, 16, staged, Getter, nullptr,
                       verify, false, nullptr, nullptr, &errors);
        // One block may account for at most one error. The limit is known only when the header
        // parsed.
        if (h && errors.Count() > h->blockCount) __builtin_trap();
        src.assign(data, data + size);
        veskFileDecodeV2(out.data(), outSize, src.data(), src.size(), key, 16, staged, Getter, nullptr,
                         verify, false);
    }
    // The passes above give no e-spec; here the same bytes are read under four different ones.
    // Results are ignored, as any result code is acceptable.
    static const char* const especs[] = {"n", "z", "e:{0102030405060708,1122,z}", "b:{*=z}"};
    for (const char* espec : especs) {
        std::vector<uint8_t> src(data, data + size);
        veskFileDecode(out.data(), outSize, src.data(), src.size(), key, espec, 16, false, Getter, nullptr,
                       false);
        uint64_t derived;
        veskEncodingDeriveUnencodedSize(data, size, espec, derived, true);
        veskFileValidateEncoded(data, size, key, espec, 0);
    }
    {
        // Here the whole input stands for a single encoded block, with no file header in front.
        std::vector<uint8_t> src(data, data + size);
        veskBlockDecode(out.data(), outSize, src.data(), src.size(), 0, key, 0, false, Getter, nullptr, false,
                        nullptr, nullptr);
    }
    if (h != nullptr) {
        // Every block on its own, then the span of all blocks that are present.
        uint64_t at = headerSize;
        unsigned present = 0;
        // Counts the leading blocks that lie wholly inside the input. With headerSize 40, size 100
        // and encoded sizes 30, 25 and 20, at moves to 70 and 95 and stops there because 115 is
        // past the end: present is 2 and the encoded span is {40, 55}.
        for (; present < h->blockCount && at + h->blocks[present].encodedSize <= size; ++present)
            at += h->blocks[present].encodedSize;
        if (present > 0) {
            veskSpan encoded{headerSize, uint32_t(at - headerSize)};
            veskSpan decoded;
            if (veskEncodingHeaderGetRawSpan(*h, encoded, decoded) == veskSuccess &&
                decoded.size <= kMaxOut) {
                // The source starts at the first block, not at the header. A present block proves
                // at <= size, so the copy stays inside the input.
                std::vector<uint8_t> src(data + headerSize, data + at);
                std::vector<uint8_t> dst(decoded.size + 1);
                veskDecodeErrorContext errors;
                veskSpanDecode(dst.data(), decoded, src.data(), encoded, h, &errors, false, Getter, nullptr,
                               false, nullptr, nullptr);
                // The middle half of the decoded span: {0, 1000} gives {250, 500}. It can start
                // and end within a block, and dst, sized for the whole span, has room for it.
                veskSpan part{decoded.offset + decoded.size / 4, decoded.size / 2};
                src.assign(data + headerSize, data + at);
                veskSpanDecode(dst.data(), part, src.data(), encoded, h, &errors, true, Getter, nullptr,
                               false, nullptr, nullptr);
                veskSpanValidateEncoded(data + headerSize, encoded, h, &errors);
            }
        }
        std::vector<uint8_t> src(data, data + size);
        std::vector<uint8_t> dst(size);
        veskKey newKey;
        size_t newSize;
        veskFileDecrypt(dst.data(), dst.size(), src.data(), src.size(), key, 0, Getter, nullptr, false,
                        newKey, newSize);
        veskEncryptionKeyId* ids = nullptr;
        unsigned count;
        // The id list is released only after a success, the one case in which it is taken as
        // filled in.
        if (veskEncryptionGetKeyIDsFromEFile(data, size, key, 0, ids, count) == veskSuccess)
            veskEncryptionFreeKeyIDs(ids);
        veskEncodingHeaderDestroy(h);
    }
    return 0;
}
