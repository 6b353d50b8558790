// UTF-8 / UTF-16 conversion. Application text is UTF-8; UTF-16 is used where a platform interface
// wants it. The converters are lenient: malformed input is passed through by fixed rules rather than
// rejected.
//
// Status of ConvertUTF8to16 and ConvertUTF16to8:
//    0   finished at the terminator, terminator stored
//    1   destination full (ConvertUTF16to8: also a one-byte character that did not fit)
//    2-4 (ConvertUTF16to8) byte count of the character that did not fit
//   -1   counted source ended without a terminator
//   -k   (ConvertUTF8to16) a k-byte sequence cut short by the end of the source or by its terminator
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_Unicode {
extern const uint8_t s_bytesFromUTF8[256];
extern const uint64_t s_offsetsFromUTF8[7];
extern const uint8_t s_firstByteMark[7];
}  // namespace System_Unicode

namespace Ostrel {
namespace Unicode {

// A source count that is negative as a signed 32-bit number: the source ends at its terminator.
constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

// Out-parameters may be null.
int ConvertUTF8to16(char16_t* destination, uint32_t capacity, const char* source, uint32_t count,
                    uint32_t* unitsWritten, uint32_t* bytesRead);
int ConvertUTF16to8(char* destination, uint32_t capacity, const char16_t* source, uint32_t count,
                    uint32_t* bytesWritten, uint32_t* unitsRead);
// Units needed including the terminator, or a negative status.
int ConvertUTF8to16Len(const char* source, uint32_t count, uint32_t* bytesRead);
// Bytes needed including the terminator, or 0xFFFFFFFF.
uint32_t ConvertUTF16to8Len(const char16_t* source, uint32_t count, uint32_t* unitsRead);

// Length of the UTF-8 character starting at p: 1 to 4, 0 for the terminator and for bytes that cannot
// start one.
int GetUTF8CharWidth(const char* p);
// Whether the text up to its terminator (or limit bytes) is well-formed; count gets the characters
// validated before the first fault.
bool CountUTF8Chars(const char* text, size_t limit, size_t* count);
// Decodes one character and advances past it, never past the terminator. 0xFFFD for a broken sequence.
uint32_t GetCodepointFromUTF8(const char** text);

// The UTF-8 bytes of one value (up to the 31-bit six-byte form), terminated.
class GetUTF8FromCodepoint {
public:
    explicit GetUTF8FromCodepoint(uint32_t value);
    operator const char*() const { return m_bytes; }
    const char* c_str() const { return m_bytes; }

private:
    char m_bytes[7];
};

// Shortens text to at most limit characters by replacing its middle with "..."; null when it
// cannot (size below limit, limit <= 2, null arguments).
char* MakeUTF8EllipsisPath(const char* source, char* destination, size_t size, size_t limit);

// Native text is UTF-8: conversion is a copy.
struct StringConversion_Passthrough {
    using NativeChar = char;

    class ToNative {
    public:
        explicit ToNative(const char* text);
        ~ToNative();
        ToNative(const ToNative&) = delete;
        ToNative& operator=(const ToNative&) = delete;
        const char* c_str() const { return m_text; }
        operator const char*() const { return m_text; }
        // Characters including the terminator.
        size_t length() const { return m_length; }

    private:
        size_t m_length;
        char* m_text;
        char m_storage[300];
    };

    static size_t ConvertToApplication(char* destination, size_t size, const char* text);
    static size_t Length(const char* text);
};

// Native text is UTF-16.
struct StringConversion_UTF16ToUTF8 {
    using NativeChar = char16_t;

    class ToNative {
    public:
        explicit ToNative(const char* text);
        ~ToNative();
        ToNative(const ToNative&) = delete;
        ToNative& operator=(const ToNative&) = delete;
        const char16_t* c_str() const { return m_text; }
        operator const char16_t*() const { return m_text; }
        // UTF-8 bytes plus 1: an upper bound of the units.
        size_t length() const { return m_length; }

    private:
        size_t m_length;
        char16_t* m_text;
        char16_t m_storage[300];
    };

    // Converts whole characters while they fit with the terminator; terminates when size > 0.
    static void ConvertToApplication(char* destination, size_t size, const char16_t* text);
    static size_t Length(const char16_t* text);
};

}  // namespace Unicode
}  // namespace Ostrel
