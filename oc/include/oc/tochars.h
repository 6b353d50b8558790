// Integer-to-decimal text and hexadecimal text of bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Decimal text of a value, no NUL written. Returns the length of the complete text; when the
// buffer is smaller, it receives the leading part of the text.
size_t ocToChars(char* buffer, size_t size, uint32_t value);
size_t ocToChars(char* buffer, size_t size, int32_t value);
size_t ocToChars(char* buffer, size_t size, uint64_t value);
size_t ocToChars(char* buffer, size_t size, int64_t value);
// long long is a separate type from int64_t (long) on this platform.
inline size_t ocToChars(char* buffer, size_t size, unsigned long long value) {
    return ocToChars(buffer, size, static_cast<uint64_t>(value));
}
inline size_t ocToChars(char* buffer, size_t size, long long value) {
    return ocToChars(buffer, size, static_cast<int64_t>(value));
}

// Workers: write only when the capacity holds the whole text; return its length either way.
size_t to_chars_digit_pairs(char* buffer, size_t capacity, uint32_t value);
size_t to_chars_digit_pairs(char* buffer, size_t capacity, int32_t value);
size_t to_chars_digit_pairs(char* buffer, size_t capacity, uint64_t value);
size_t to_chars_digit_pairs(char* buffer, size_t capacity, int64_t value);

// One hexadecimal digit ("0123456789abcdef", or upper case); NUL for values above 15.
char ocToHexChar(unsigned value, bool upper = false);

// Lower-case hex of the bytes, always NUL-terminated when size is not 0. Returns 2 * count.
size_t ocToHexString(char* buffer, size_t size, const unsigned char* bytes, size_t count);
size_t ocToHexString(char* buffer, size_t size, const std::byte* bytes, size_t count);

// Hex text back into bytes; stops at the first non-hex pair, a lone trailing digit or the
// capacity. Returns the number of bytes written.
size_t ocFromHexString(unsigned char* bytes, size_t capacity, const char* text);
size_t ocFromHexString(std::byte* bytes, size_t capacity, const char* text);
size_t ocFromHexString(unsigned char* bytes, size_t capacity, const char* text, size_t length);
size_t ocFromHexString(std::byte* bytes, size_t capacity, const char* text, size_t length);
