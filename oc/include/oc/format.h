#pragma once
// printf-style formatting of the core runtime, for char, wchar_t, char16_t and char32_t. Floating-point
// digits come from the shortest-digit rounding of oc/float.h, never from the system library.
//
// Differences from the C library's printf that callers rely on: the size prefixes I, I32, I64, q and
// w; no %n; %p prints 16 zero-padded hex digits without "0x"; "#" adds "0x" to every %x value and
// nothing to %o; %c ignores width; the "0" flag pads with zeros also when a precision is given;
// floating values round half up on their shortest digits (%.2f of 2.675 is 2.68, %.20f of 0.1 is 0.1
// and zeros).

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "oc/result.h"

// The sink that formatted text goes to. Plain objects on the formatting function's stack.
template <typename T>
class ocBaseOutput {
public:
    // Writes the character count times.
    virtual void Emit(T character, size_t count) = 0;
    virtual void Emit(const T* characters, size_t length) = 0;

protected:
    ~ocBaseOutput() = default;
};

namespace ocFormatDetail {

template <typename T>
inline void Fill(T* d, T c, size_t n) {
    if constexpr (sizeof(T) == 1) {
        memset(d, (unsigned char)c, n);
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = c;
    }
}

template <typename T>
inline void Copy(T* d, const T* s, size_t n) {
    memcpy(d, s, n * sizeof(T));
}

}  // namespace ocFormatDetail

// Stores into a buffer of capacity characters and drops the rest.
template <typename T>
class ocSPrintfOutput : public ocBaseOutput<T> {
public:
    ocSPrintfOutput(T* buffer, uint64_t capacity) : start(buffer), cursor(buffer), capacity(capacity) {}

    void Emit(T character, size_t count) override {
        const uint64_t room = capacity - (uint64_t)(cursor - start);
        if (count > room) count = (size_t)room;
        ocFormatDetail::Fill(cursor, character, count);
        cursor += count;
    }
    void Emit(const T* characters, size_t length) override {
        const uint64_t room = capacity - (uint64_t)(cursor - start);
        if (length > room) length = (size_t)room;
        ocFormatDetail::Copy(cursor, characters, length);
        cursor += length;
    }

    T* start;
    T* cursor;
    uint64_t capacity;
};

// As ocSPrintfOutput, and counts the length of the complete text; a null buffer stores nothing.
template <typename T>
class ocSNPrintfOutput : public ocBaseOutput<T> {
public:
    ocSNPrintfOutput(T* buffer, uint64_t capacity) : start(buffer), cursor(buffer), capacity(capacity) {}

    void Emit(T character, size_t count) override {
        total += count;
        if (!start) return;
        const uint64_t room = capacity - (uint64_t)(cursor - start);
        if (count > room) count = (size_t)room;
        ocFormatDetail::Fill(cursor, character, count);
        cursor += count;
    }
    void Emit(const T* characters, size_t length) override {
        total += length;
        if (!start) return;
        const uint64_t room = capacity - (uint64_t)(cursor - start);
        if (length > room) length = (size_t)room;
        ocFormatDetail::Copy(cursor, characters, length);
        cursor += length;
    }

    T* start;
    T* cursor;
    uint64_t capacity;
    uint64_t total = 0;
};

// Flags of a directive.
enum : uint8_t {
    ocPrintfFlagLeft = 0x01,      // -
    ocPrintfFlagPlus = 0x02,      // +
    ocPrintfFlagZero = 0x04,      // 0
    ocPrintfFlagSpace = 0x08,     // blank
    ocPrintfFlagAlt = 0x10,       // #
    ocPrintfFlagWidthArg = 0x40,  // the width holds an argument number
    ocPrintfFlagPrecArg = 0x80,   // the precision holds an argument number
};

// How an argument was fetched; also selects the narrowing of unsigned conversions.
enum : uint32_t {
    ocPrintfKindInvalid = 0,
    ocPrintfKindChar = 1,
    ocPrintfKindWideChar = 2,
    ocPrintfKindShort = 3,
    ocPrintfKindInt = 4,
    ocPrintfKindLong = 5,
    ocPrintfKindLongLong = 6,
    ocPrintfKindInt32 = 7,
    ocPrintfKindInt64 = 8,
    ocPrintfKindIntMax = 9,
    ocPrintfKindDouble = 10,
    ocPrintfKindString = 11,
    ocPrintfKindWideString = 12,
    ocPrintfKindPointer = 13,
    ocPrintfKindPtrDiff = 14,
    ocPrintfKindSize = 15,
};

// One parsed directive.
template <typename T>
struct ocPrintfSpec {
    ocPrintfSpec* nextByArgument;
    ocPrintfSpec* nextInText;
    const T* start;   // its '%'
    uint64_t length;  // format characters it spans
    int32_t width;    // -1 none; -2 while parsing: from the next argument
    int32_t precision;
    T conversion;
    uint32_t kind;
    uint32_t sizePrefix;
    uint8_t flags;
    int8_t argument;  // zero-based argument number, -1 none
};

// The argument of one directive: the widened integer, the pointer or the bits of the double.
union ocPrintfArg {
    uint64_t u;
    int64_t i;
    const void* p;
    double d;
};

// Writes one converted value. Width and precision taken from arguments are already filled in.
template <typename T>
void __ocOutputValue(ocPrintfSpec<T>* spec, ocPrintfArg arg, ocBaseOutput<T>& out);

// Formats into the sink. Sequential mode writes each directive as it is parsed; positional mode
// (arguments numbered with N$, at most 12) parses everything first and writes nothing when the
// format is invalid. Any format error gives ocInternalResult(InvalidArgument).
template <typename T>
ocResult ocFormat(const T* format, va_list args, bool positional, ocBaseOutput<T>& out);

// Truncating: returns the characters stored (a full buffer gives size - 1), -1 for a size of 0, a null
// buffer or format, or an invalid format (the buffer is then left unterminated).
int ocVSPrintf(char* buffer, size_t size, const char* format, va_list args);
int ocVSPrintf(wchar_t* buffer, size_t size, const wchar_t* format, va_list args);
int ocVSPrintf(char16_t* buffer, size_t size, const char16_t* format, va_list args);
int ocVSPrintf(char32_t* buffer, size_t size, const char32_t* format, va_list args);

// Counting, like vsnprintf: returns the length of the complete text; the buffer may be null when the
// size is 0. -1 for a null format, a null buffer with a size, or an invalid format (unterminated).
int ocVSNPrintf(char* buffer, size_t size, const char* format, va_list args);
int ocVSNPrintf(wchar_t* buffer, size_t size, const wchar_t* format, va_list args);
int ocVSNPrintf(char16_t* buffer, size_t size, const char16_t* format, va_list args);
int ocVSNPrintf(char32_t* buffer, size_t size, const char32_t* format, va_list args);

int ocSNPrintf(char* buffer, size_t size, const char* format, ...);

template <size_t N>
int ocSPrintf(char (&buffer)[N], const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = ocVSPrintf(buffer, N, format, args);
    va_end(args);
    return n;
}
