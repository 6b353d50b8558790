#include "Bootstrapper/Base64.h"

#include <array>
#include <cstring>

namespace prl::base64 {

namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits.
constexpr std::array<uint16_t, 4096> MakePairs() {
    std::array<uint16_t, 4096> t{};
    for (unsigned i = 0; i < 4096; ++i)
        t[i] = static_cast<uint16_t>(static_cast<unsigned char>(k_alphabet[i >> 6]) |
                                     (static_cast<unsigned char>(k_alphabet[i & 63]) << 8));
    return t;
}
constexpr std::array<uint16_t, 4096> k_pairs = MakePairs();

// The 6-bit value of each character; -1 outside the alphabet ("=" included).
constexpr std::array<int32_t, 256> MakeValues() {
    std::array<int32_t, 256> t{};
    for (int& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(k_alphabet[i])] = i;
    return t;
}
constexpr std::array<int32_t, 256> k_values = MakeValues();

// The value of each character shifted into its place in a group; outside the alphabet a bit above
// the 24 data bits is set, so that one test covers the four characters of a group.
constexpr uint32_t k_bad = 0x01000000;
constexpr std::array<uint32_t, 256> MakeShifted(int shift) {
    std::array<uint32_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = k_bad;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(k_alphabet[i])] = static_cast<uint32_t>(i) << shift;
    return t;
}
constexpr std::array<uint32_t, 256> k_d0 = MakeShifted(18), k_d1 = MakeShifted(12), k_d2 = MakeShifted(6),
                                     k_d3 = MakeShifted(0);

inline uint32_t Group(const unsigned char* t) { return k_d0[t[0]] | k_d1[t[1]] | k_d2[t[2]] | k_d3[t[3]]; }

}  // namespace

bool Encode(char* out, size_t& outLength, const void* data, size_t length) {
    const size_t needed = (length + 2) / 3 * 4;
    if (outLength < needed || (length && !out)) return false;
    const auto* in = static_cast<const uint8_t*>(data);
    char* o = out;
    size_t i = 0;
    for (; i + 3 <= length; i += 3, o += 4) {
        const uint32_t v = (static_cast<uint32_t>(in[i]) << 16) | (static_cast<uint32_t>(in[i + 1]) << 8) | in[i + 2];
        const uint16_t hi = k_pairs[v >> 12], lo = k_pairs[v & 0xFFF];
        std::memcpy(o, &hi, 2);
        std::memcpy(o + 2, &lo, 2);
    }
    if (i < length) {
        const uint32_t v =
            (static_cast<uint32_t>(in[i]) << 16) | (i + 1 < length ? static_cast<uint32_t>(in[i + 1]) << 8 : 0);
        o[0] = k_alphabet[v >> 18];
        o[1] = k_alphabet[(v >> 12) & 63];
        o[2] = i + 1 < length ? k_alphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
        o += 4;
    }
    outLength = static_cast<size_t>(o - out);
    return true;
}

bool Decode(void* out, size_t& outLength, const char* text, size_t textLength) {
    if (textLength % 4 != 0 || outLength < textLength / 4 * 3) return false;
    if (textLength && (!text || !out)) return false;
    const auto* t = reinterpret_cast<const unsigned char*>(text);
    auto* o = static_cast<uint8_t*>(out);
    size_t written = 0;
    size_t i = 0;
    // Two whole groups at a time while no padding or bad character shows.
    for (; i + 8 <= textLength; i += 8, written += 6) {
        const uint32_t v = Group(t + i), w = Group(t + i + 4);
        if ((v | w) & k_bad) break;
        o[written] = static_cast<uint8_t>(v >> 16);
        o[written + 1] = static_cast<uint8_t>(v >> 8);
        o[written + 2] = static_cast<uint8_t>(v);
        o[written + 3] = static_cast<uint8_t>(w >> 16);
        o[written + 4] = static_cast<uint8_t>(w >> 8);
        o[written + 5] = static_cast<uint8_t>(w);
    }
    for (; i < textLength; i += 4) {
        const int32_t a = k_values[t[i]], b = k_values[t[i + 1]], c = k_values[t[i + 2]], d = k_values[t[i + 3]];
        if ((a | b | c | d) >= 0) {
            const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                               (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
            o[written] = static_cast<uint8_t>(v >> 16);
            o[written + 1] = static_cast<uint8_t>(v >> 8);
            o[written + 2] = static_cast<uint8_t>(v);
            written += 3;
            continue;
        }
        // A padded group ends the text; anything else outside the alphabet is an error.
        if (a < 0 || b < 0) return false;
        if (t[i + 2] == '=') {
            if (t[i + 3] != '=') return false;
            o[written++] = static_cast<uint8_t>((a << 2) | (b >> 4));
        } else if (c >= 0 && t[i + 3] == '=') {
            o[written++] = static_cast<uint8_t>((a << 2) | (b >> 4));
            o[written++] = static_cast<uint8_t>(((b & 15) << 4) | (c >> 2));
        } else {
            return false;
        }
        break;
    }
    outLength = written;
    return true;
}

}  // namespace prl::base64
