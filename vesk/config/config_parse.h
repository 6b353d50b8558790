// Value forms and key-name matching shared by the configuration readers.
#pragma once

#include <oc/applog.h>
#include <oc/parse.h>
#include <vesk/key.h>

#include <cstddef>
#include <cstring>

#define VESK_CONFIG_ERROR(...) \
    Bootstrapper::OcAppLogHandler("vesk", ocLogLevelError, __FILE__, __LINE__, __VA_ARGS__)

namespace veskConfigParse {

inline bool IsBlank(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

inline const char* SkipBlanks(const char* p, const char* end) {
    while (p < end && IsBlank(*p)) ++p;
    return p;
}

// 32 hex digits after optional blanks; text after them is left for the caller.
inline bool ReadKey(const char*& p, const char* end, veskKey& key) {
    bool overflow = false;
    const size_t n = ocFromChars(p, size_t(end - p), key, overflow);
    if (n == 0) return false;
    p += n;
    return true;
}

// Decimal digits after optional blanks and a sign; false without digits or when out of range.
template <class T>
bool ReadNumber(const char*& p, const char* end, T& value) {
    bool overflow = false;
    const size_t n = ocFromChars(p, size_t(end - p), value, overflow);
    if (n == 0 || overflow) return false;
    p += n;
    return true;
}

// The next run of non-blank characters; false when none is left.
inline bool NextToken(const char*& p, const char* end, const char*& begin, const char*& tokenEnd) {
    p = SkipBlanks(p, end);
    if (p == end) return false;
    begin = p;
    while (p < end && !IsBlank(*p)) ++p;
    tokenEnd = p;
    return true;
}

// The whole token must be one value.
inline bool TokenIsKey(const char* begin, const char* end, veskKey& key) {
    const char* p = begin;
    return ReadKey(p, end, key) && p == end;
}

template <class T>
bool TokenIsNumber(const char* begin, const char* end, T& value) {
    const char* p = begin;
    return ReadNumber(p, end, value) && p == end;
}

// A word that is a leading part of "true" or "false", in any letter case.
inline bool ReadBool(const char*& p, const char* end, bool& value) {
    const char *b, *e;
    if (!NextToken(p, end, b, e)) return false;
    const size_t n = size_t(e - b);
    for (const char* word : {"true", "false"}) {
        if (n > std::strlen(word)) continue;
        size_t i = 0;
        while (i < n && (b[i] | 0x20) == word[i]) ++i;
        if (i == n) {
            value = word[0] == 't';
            return true;
        }
    }
    return false;
}

inline bool StartsWith(const char* key, size_t length, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(key, prefix, n) == 0;
}

struct Name {
    const char* text;
    int id;
};

// A name equal to the key wins; otherwise the first name, in table order, that begins with the key.
// -1 when none does.
template <size_t N>
int MatchName(const char* key, size_t length, const Name (&names)[N]) {
    if (length == 0) return -1;
    for (const Name& n : names)
        if (std::strlen(n.text) == length && std::memcmp(n.text, key, length) == 0) return n.id;
    for (const Name& n : names)
        if (std::strlen(n.text) > length && std::memcmp(n.text, key, length) == 0) return n.id;
    return -1;
}

}  // namespace veskConfigParse
