// base64: decoding any text stays within its capacity, and encoding then decoding gives the bytes back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Bootstrapper/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> decoded(size / 4 * 3);
    size_t length = decoded.size();
    if (prl::base64::Decode(decoded.data(), length, reinterpret_cast<const char*>(data), size) &&
        length > decoded.size())
        __builtin_trap();
    // Every started group of 3 bytes takes 4 characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    std::vector<char> text((size + 2) / 3 * 4);
    size_t textLength = text.size();
    if (!prl::base64::Encode(text.data(), textLength, data, size)) __builtin_trap();
    std::vector<uint8_t> back(textLength / 4 * 3);
    size_t backLength = back.size();
    // The buffer may exceed the input, 6 against 4 bytes in that case, so backLength must come
    // back as the exact size. Empty input skips memcmp, whose pointers could be null.
    if (!prl::base64::Decode(back.data(), backLength, text.data(), textLength) || backLength != size ||
        (size && std::memcmp(back.data(), data, size) != 0))
        __builtin_trap();
    return 0;
}
