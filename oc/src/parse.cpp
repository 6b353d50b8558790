/*
 * Reads floating-point numbers from text of several character types through the C library's
 * conversion functions. StrToFloat is the plain conversion; ScanFloat handles nan and infinity
 * itself before calling it, so that it can report overflow; FromCharsFloat adds a length limit by
 * parsing a terminated copy. The public templates are defined here, so other sources can use them
 * only for the types instantiated at the end.
 */
#include "oc/parse.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

using ocParseDetail::IsSpace;
using ocParseDetail::Unit;

template <typename T>
T Narrow(const char* s, char** end) {
    if constexpr (std::is_same_v<T, float>) {
        return strtof(s, end);
    } else {
        return strtod(s, end);
    }
}

template <typename T>
T Wide(const wchar_t* s, wchar_t** end) {
    if constexpr (std::is_same_v<T, float>) {
        return wcstof(s, end);
    } else {
        return wcstod(s, end);
    }
}

template <typename T, typename C>
T StrToFloat(const C* text, const C** end) {
    if constexpr (std::is_same_v<C, char>) {
        char* e;
        T v = Narrow<T>(text, &e);
        if (end) *end = e;
        return v;
    } else if constexpr (std::is_same_v<C, wchar_t>) {
        wchar_t* e;
        T v = Wide<T>(text, &e);
        if (end) *end = e;
        return v;
    } else {
        const C* p = text;
        while (IsSpace(Unit(*p))) ++p;
        // Character types without a library parser are narrowed into a buffer: up to 33 printable
        // ASCII characters, then the terminator.
        char buf[34];
        size_t n = 0;
        while (n < 33 && Unit(p[n]) >= 32 && Unit(p[n]) <= 126) {
            buf[n] = (char)p[n];
            ++n;
        }
        buf[n] = '\0';
        char* e;
        T v = Narrow<T>(buf, &e);
        // One character became one byte, so the offset in buf is also the offset from p.
        if (end) *end = p + (e - buf);
        return v;
    }
}

template <typename C>
bool LetterIs(C c, char lower) {
    return Unit(c) == (uint32_t)lower || Unit(c) == (uint32_t)(lower - 'a' + 'A');
}

template <typename T, typename C>
T ScanFloat(const C* text, const C** end, bool* overflow) {
    const C* p = text;
    while (IsSpace(Unit(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Each letter is read only after the one before it matched, so the test never passes the
    // terminator. A nan ends after three letters, whatever follows, and its sign is dropped.
    if (LetterIs(p[0], 'n') && LetterIs(p[1], 'a') && LetterIs(p[2], 'n')) {
        if (end) *end = p + 3;
        if (overflow) *overflow = false;
        return std::numeric_limits<T>::quiet_NaN();
    }
    if (LetterIs(p[0], 'i') && LetterIs(p[1], 'n') && LetterIs(p[2], 'f')) {
        p += 3;
        static const char kRest[] = "inity";
        size_t i = 0;
        while (i < 5 && LetterIs(p[i], kRest[i])) ++i;
        // The long spelling counts only when complete: "infinit" is taken as inf, with the end
        // after three letters.
        if (i == 5) p += 5;
        if (end) *end = p;
        if (overflow) *overflow = false;
        return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    }
    // Starts again from text, so the conversion sees the spaces and sign itself. Written
    // infinities have returned earlier, so an infinite value here means out of range, as with
    // 1e999 for double.
    T v = StrToFloat<T, C>(text, end);
    if (overflow) *overflow = std::isinf(v);
    return v;
}

// Only the first length characters may be read: the text is copied into a terminated buffer. The
// digits of a number can be arbitrarily many, so a long text is copied to the heap.
template <typename T>
size_t FromCharsFloat(const char* text, size_t length, T& value, bool& overflow) {
    char local[128];
    char* buf = local;
    // 127 characters and the terminator still fit in local; 128 go to the heap.
    if (length >= sizeof local) {
        buf = (char*)malloc(length + 1);
        if (!buf) {
            value = 0;
            overflow = false;
            return 0;
        }
    }
    memcpy(buf, text, length);
    buf[length] = '\0';
    const char* end;
    value = ScanFloat<T, char>(buf, &end, &overflow);
    // Leading spaces and the sign count too: " 1.5x" gives 4, while text without a number gives 0.
    const size_t n = (size_t)(end - buf);
    if (buf != local) free(buf);
    return n;
}

}  // namespace

size_t ocFromChars(const char* text, size_t length, float& value, bool& overflow) {
    return FromCharsFloat(text, length, value, overflow);
}

size_t ocFromChars(const char* text, size_t length, double& value, bool& overflow) {
    return FromCharsFloat(text, length, value, overflow);
}

template <typename T, ocParseDetail::Char C>
requires std::is_same_v<T, float> || std::is_same_v<T, double> T ocScanFloat(const C* text, const C** end,
                                                                             bool* overflow) {
    return ScanFloat<T, C>(text, end, overflow);
}

template <typename T, ocParseDetail::Char C>
requires std::is_same_v<T, float> || std::is_same_v<T, double> T ocStrToFloat(const C* text, const C** end) {
    return StrToFloat<T, C>(text, end);
}

#define OC_FLOAT_SCANNERS(T, C)                               \
    template T ocScanFloat<T, C>(const C*, const C**, bool*); \
    template T ocStrToFloat<T, C>(const C*, const C**);
OC_FLOAT_SCANNERS(float, char)
OC_FLOAT_SCANNERS(double, char)
OC_FLOAT_SCANNERS(float, wchar_t)
OC_FLOAT_SCANNERS(double, wchar_t)
OC_FLOAT_SCANNERS(float, char16_t)
OC_FLOAT_SCANNERS(double, char16_t)
OC_FLOAT_SCANNERS(float, char32_t)
OC_FLOAT_SCANNERS(double, char32_t)
#undef OC_FLOAT_SCANNERS
