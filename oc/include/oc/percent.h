#pragma once
// Percent-escapes of URL components: the character classes of the URL grammar, a whole-buffer
// encoder and decoder, and the bounded writer that URLs compose their text with.

#include <cstddef>
#include <cstdint>

namespace ocUrlChars {

constexpr bool IsUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

constexpr bool IsSubDelimiter(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

constexpr bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr unsigned HexValue(char c) {
    return c <= '9' ? (unsigned)(c - '0') : c <= 'F' ? (unsigned)(c - 'A' + 10) : (unsigned)(c - 'a' + 10);
}

}  // namespace ocUrlChars

// Unreserved characters, sub-delimiters, ':' and '@'.
constexpr bool IsPChar(char c) {
    return ocUrlChars::IsUnreserved(c) || ocUrlChars::IsSubDelimiter(c) || c == ':' || c == '@';
}

// Escapes every byte but the unreserved ones (lower-case hex). Writes whole units only, each with room
// for the NUL after it, and stops at the first that does not fit; terminates when size is not 0.
// Returns the length of the complete encoded text.
size_t ocUrlEncode(char* buffer, size_t size, const void* source, size_t length);

// Decodes escapes ('+' stays '+') into at most size bytes, unterminated. Returns the complete decoded
// length, or -1 for a '%' without two hex digits anywhere in the source.
int64_t ocUrlDecode(void* buffer, size_t size, const char* source, size_t length);

// A cursor over a caller's buffer that stores a character only while there is room but always counts
// it, so that Length() is the length of the complete text.
struct _ocUrlWriter {
    char* buffer;
    size_t size;
    size_t length = 0;

    void Raw(char c) {
        if (length < size) buffer[length] = c;
        ++length;
    }
    // Unreserved characters and those in extra stay; the rest become escapes.
    void Put(char c, const char* extra = nullptr);
    size_t Length() const { return length; }
};
