// Decoder for blocks imploded with the DCL method: bit-packed literals and back references over a
// 1, 2 or 4 KiB window. Input and output are bounded by the block and the capacity given.
#include <cstring>

#include "Ostrel/SFile.h"

namespace System_SComp {

namespace {

// Code lengths, each byte a run: high nibble + 1 symbols of length low nibble.
const uint8_t kLiteralLengths[] = {
    11, 124, 8, 7, 28, 7, 188, 13, 76, 4, 10, 8, 12, 10, 12, 10, 8, 23, 8, 9, 7, 6, 7, 8, 7, 6, 55, 8, 23, 24,
    12, 11, 7, 9, 11, 12, 6, 7, 22, 5, 7, 24, 6, 11, 9, 6, 7, 22, 7, 11, 38, 7, 9, 8, 25, 11, 8, 11, 9, 12, 8,
    12, 5, 38, 5, 38, 5, 11, 7, 5, 6, 21, 6, 10, 53, 8, 7, 24, 10, 27, 44, 253, 253, 253, 252, 252, 252, 13,
    12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
const uint8_t kLengthLengths[] = {2, 35, 36, 53, 38, 23};
const uint8_t kDistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};
const uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

constexpr int kMaxBits = 13;

struct Code {
    uint16_t count[kMaxBits + 1];
    uint16_t symbol[256];
};

void Build(Code* code, const uint8_t* runs, size_t runCount) {
    uint8_t length[256];
    int n = 0;
    for (size_t i = 0; i < runCount; ++i)
        for (int k = 0; k <= (runs[i] >> 4); ++k) length[n++] = runs[i] & 15;
    std::memset(code->count, 0, sizeof(code->count));
    for (int i = 0; i < n; ++i) ++code->count[length[i]];
    uint16_t offset[kMaxBits + 2];
    offset[1] = 0;
    for (int len = 1; len <= kMaxBits; ++len) offset[len + 1] = offset[len] + code->count[len];
    for (int i = 0; i < n; ++i)
        if (length[i]) code->symbol[offset[length[i]]++] = static_cast<uint16_t>(i);
}

struct Tables {
    Code literal, length, distance;
    Tables() {
        Build(&literal, kLiteralLengths, sizeof(kLiteralLengths));
        Build(&length, kLengthLengths, sizeof(kLengthLengths));
        Build(&distance, kDistanceLengths, sizeof(kDistanceLengths));
    }
};

const Tables& GetTables() {
    static const Tables tables;
    return tables;
}

struct Reader {
    const uint8_t* in;
    uint32_t size;
    uint32_t pos = 0;
    uint32_t buffer = 0;
    int count = 0;
    bool failed = false;

    uint32_t Bits(int need) {
        while (count < need) {
            if (pos >= size) {
                failed = true;
                return 0;
            }
            buffer |= uint32_t{in[pos++]} << count;
            count += 8;
        }
        const uint32_t v = buffer & ((1u << need) - 1);
        buffer >>= need;
        count -= need;
        return v;
    }

    // Codes are stored with their bits inverted, first bit first.
    int Decode(const Code& c) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            code |= static_cast<int>(Bits(1) ^ 1);
            if (failed) return -1;
            const int n = c.count[len];
            if (code < first + n) return c.symbol[index + (code - first)];
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        failed = true;
        return -1;
    }
};

}  // namespace

// The source block is the whole input; output is appended to the destination up to its capacity.
bool PkwareBufferRead(Reader* reader, const void* source, uint32_t length) {
    reader->in = static_cast<const uint8_t*>(source);
    reader->size = length;
    return length != 0;
}

bool PkwareBufferWrite(uint8_t* destination, uint32_t capacity, uint32_t* written, const uint8_t* piece,
                       uint32_t length) {
    if (length > capacity - *written) return false;
    std::memmove(destination + *written, piece, length);
    *written += length;
    return true;
}

bool PkwareDecompress(void* destination, uint32_t* length, const void* source, uint32_t sourceLength) {
    const Tables& t = GetTables();
    Reader r{};
    if (!PkwareBufferRead(&r, source, sourceLength)) return false;
    const uint32_t coded = r.Bits(8);
    const uint32_t dictionary = r.Bits(8);
    if (r.failed || coded > 1 || dictionary < 4 || dictionary > 6) return false;
    auto* out = static_cast<uint8_t*>(destination);
    const uint32_t capacity = *length;
    uint32_t written = 0;
    for (;;) {
        const uint32_t flag = r.Bits(1);
        if (r.failed) return false;
        if (flag) {
            const int symbol = r.Decode(t.length);
            if (symbol < 0) return false;
            const uint32_t len = kLengthBase[symbol] + r.Bits(kLengthExtra[symbol]);
            if (r.failed) return false;
            if (len == 519) break;
            const int high = r.Decode(t.distance);
            if (high < 0) return false;
            const int low = len == 2 ? 2 : static_cast<int>(dictionary);
            const uint32_t distance = (static_cast<uint32_t>(high) << low) + r.Bits(low) + 1;
            if (r.failed || distance > written || len > capacity - written) return false;
            // Byte by byte: the reference may overlap what it produces.
            for (uint32_t k = 0; k < len; ++k, ++written) out[written] = out[written - distance];
        } else {
            const int value = coded ? r.Decode(t.literal) : static_cast<int>(r.Bits(8));
            if (value < 0 || r.failed) return false;
            const uint8_t byte = static_cast<uint8_t>(value);
            if (!PkwareBufferWrite(out, capacity, &written, &byte, 1)) return false;
        }
    }
    *length = written;
    return true;
}

}  // namespace System_SComp
