// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks, no terminating zero).
#pragma once

#include <cstddef>
#include <cstdint>

namespace prl::base64 {

// 4 bytes per started group of 3. outLength holds the capacity and receives the written length;
// false, with nothing written, when the capacity is smaller.
bool Encode(char* out, size_t& outLength, const void* data, size_t length);
// False when the length is no multiple of 4, the capacity is below three quarters of it, or a
// character is outside the alphabet. Decoding ends after a padded group, whatever follows.
bool Decode(void* out, size_t& outLength, const char* text, size_t textLength);

}  // namespace prl::base64
