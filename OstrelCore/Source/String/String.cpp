/*
 * Bounded text and memory helpers for searching, comparing, copying, replacing and formatting. The
 * searches are templates whose kFold flag picks exact or ASCII case-folded matching at compile
 * time; the public pairs only choose the flag. FindWord repeats FindSubstring and checks the
 * characters on either side, and TranslateEx reaches these forward searches through a function
 * pointer. VFormat in turn uses TranslateEx to rewrite a format before printing. Sizes of
 * destination buffers include the terminator, while search bounds count characters.
 */
#include "Ostrel/String.h"

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace System_String {

// ASCII-only upper-case fold; the byte is taken as a signed char, so 128..255 order below ASCII.
inline int Fold(char c) {
    // The cast gives the same order on platforms where plain char is unsigned.
    int v = static_cast<signed char>(c);
    return (v >= 'a' && v <= 'z') ? v - ('a' - 'A') : v;
}

inline bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline size_t BoundedLength(const char* text, size_t n) {
    return strnlen(text, n);
}

// Whether the m characters of sub match at p; text holds at least m readable characters or a NUL.
template <bool kFold>
inline bool MatchesAt(const char* p, const char* sub, size_t m) {
    for (size_t i = 0; i < m; ++i) {
        // Without this test a text shorter than sub would be read past its end.
        if (p[i] == '\0') return false;
        if (kFold ? Fold(p[i]) != Fold(sub[i]) : p[i] != sub[i]) return false;
    }
    return true;
}

template <bool kFold>
const char* FindChar(const char* text, char c, size_t n) {
    if (!text || c == '\0') return nullptr;
    for (size_t i = 0; i < n && text[i]; ++i)
        if (kFold ? Fold(text[i]) == Fold(c) : text[i] == c) return text + i;
    return nullptr;
}

template <bool kFold>
const char* FindCharReverse(const char* text, char c, size_t n) {
    if (!text || c == '\0') return nullptr;
    const char* found = nullptr;
    for (size_t i = 0; i < n && text[i]; ++i)
        if (kFold ? Fold(text[i]) == Fold(c) : text[i] == c) found = text + i;
    return found;
}

// The substring search shared by the case-sensitive and the folding forms.
template <bool kFold>
const char* FindSubstring(const char* text, const char* sub, size_t n) {
    if (!text || !sub) return nullptr;
    size_t m = strlen(sub);
    // An empty sub matches at the start, even when n is 0.
    if (m == 0) return text;
    // n - m is unsigned below, so a bound shorter than sub must leave here before it wraps. With n
    // 5 and m 2, the last start tried is 3.
    if (n < m) return nullptr;
    for (size_t p = 0; p <= n - m && text[p]; ++p)
        if (MatchesAt<kFold>(text + p, sub, m)) return text + p;
    return nullptr;
}

template <bool kFold>
const char* FindSubstringReverse(const char* text, const char* sub, size_t n) {
    if (!text || !sub) return nullptr;
    size_t end = BoundedLength(text, n);
    size_t m = strlen(sub);
    if (m > end) return nullptr;
    // p begins at the last place where sub still fits, and the test comes before the decrement, so
    // 0 is tried too. With end 5 and m 2 it takes 3, 2, 1, 0; an empty sub matches at end.
    for (size_t p = end - m + 1; p-- > 0;)
        if (MatchesAt<kFold>(text + p, sub, m)) return text + p;
    return nullptr;
}

// Walks through the substring hits until one has no word character on either side. In "concat cat"
// the hit at 3 follows 'n' and is passed over, and the one at 7 is returned.
template <bool kFold>
const char* FindWord(const char* text, const char* word, size_t n) {
    if (!text || !word) return nullptr;
    size_t m = strlen(word);
    size_t p = 0;
    while (p <= n) {
        const char* hit = FindSubstring<kFold>(text + p, word, n - p);
        if (!hit) return nullptr;
        size_t at = static_cast<size_t>(hit - text);
        bool before = at == 0 || !IsWordChar(text[at - 1]);
        size_t after = at + m;
        // Reaching n counts as the end of the word even if the text goes on: "cats" with n 3
        // matches "cat".
        bool behind = after >= n || text[after] == '\0' || !IsWordChar(text[after]);
        if (before && behind) return hit;
        if (text[at] == '\0') return nullptr;  // empty word at the end
        // Moving on by one, not by m, keeps overlapping hits in play.
        p = at + 1;
    }
    return nullptr;
}

}  // namespace System_String

namespace Ostrel {

using namespace System_String;

int64_t StrToInt64(const char* text) {
    // Text without a leading number gives 0, the same as null.
    return text ? atoll(text) : 0;
}

namespace String {

size_t Length(const char* text) {
    return text ? strlen(text) : 0;
}

size_t Copy(char* destination, const char* source, size_t size) {
    if (!destination || size == 0) return 0;
    if (!source) {
        destination[0] = '\0';
        return 0;
    }
    // One byte is kept for the terminator: "hello" into size 4 stores "hel" and returns 3. The
    // result is the length stored, so it doesn't tell that text was cut.
    size_t n = BoundedLength(source, size - 1);
    // memmove lets source and destination overlap.
    memmove(destination, source, n);
    destination[n] = '\0';
    return n;
}

size_t Append(char* destination, const char* source, size_t size) {
    if (!destination || size == 0) return 0;
    const void* end = memchr(destination, '\0', size);
    // Without a terminator inside size there is no end to append to. The buffer stays as it is and
    // size is returned, a value that no completed append gives.
    if (!end) return size;
    size_t have = static_cast<size_t>(static_cast<const char*>(end) - destination);
    if (!source) return have;
    // have is at most size - 1 here, so the remaining room can't wrap below zero.
    size_t n = BoundedLength(source, size - 1 - have);
    memmove(destination + have, source, n);
    destination[have + n] = '\0';
    return have + n;
}

char* Duplicate(const char* text) {
    // The copy comes from strdup, so the caller owns it and must release it with free.
    return text ? strdup(text) : nullptr;
}

char* Duplicate(const char* text, const char*, int) {
    return Duplicate(text);
}

void MemCopy(void* destination, const void* source, size_t count) {
    // A zero count skips the call, so the pointers may be null then.
    if (count) memmove(destination, source, count);
}

void MemFill(void* buffer, size_t count, uint8_t byte) {
    if (count) memset(buffer, byte, count);
}

void MemFill(void* buffer, size_t count, const void* pattern, size_t patternLength) {
    // The signed test also refuses huge counts, such as a negative length cast to size_t.
    if (static_cast<int64_t>(count) <= 0 || !buffer || !pattern || patternLength == 0) return;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t first = patternLength < count ? patternLength : count;
    memcpy(out, pattern, first);
    // Double the filled prefix until the buffer is full; the prefix is always whole patterns.
    for (size_t filled = first; filled < count;) {
        // With a 3-byte pattern and count 10, the filled part grows 3, 6, 10. A chunk is never
        // longer than the filled part, so the memcpy ranges don't overlap.
        size_t chunk = filled < count - filled ? filled : count - filled;
        memcpy(out + filled, out, chunk);
        filled += chunk;
    }
}

int MemCompare(const void* a, const void* b, size_t count) {
    return count ? memcmp(a, b, count) : 0;
}

void ToUpper(char* text) {
    if (!text) return;
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - ('a' - 'A'));
}

// Null equals nothing here, not even another null, while Compare returns 0 for two nulls.
bool Equal(const char* a, const char* b) {
    return a && b && strcmp(a, b) == 0;
}
bool EqualI(const char* a, const char* b) {
    return a && b && strcasecmp(a, b) == 0;
}
bool Equal(const char* a, const char* b, size_t n) {
    return a && b && strncmp(a, b, n) == 0;
}
bool EqualI(const char* a, const char* b, size_t n) {
    return a && b && strncasecmp(a, b, n) == 0;
}

namespace {
// Settles the cases strcmp can't take: null sorts before any text, and two equal pointers compare
// as 0 unread. decided tells the caller whether the result stands or the text must still be
// compared.
inline int NullOrder(const char* a, const char* b, bool& decided) {
    decided = true;
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    decided = false;
    return 0;
}
}  // namespace

int Compare(const char* a, const char* b) {
    bool decided;
    int r = NullOrder(a, b, decided);
    return decided ? r : strcmp(a, b);
}
int CompareI(const char* a, const char* b) {
    bool decided;
    int r = NullOrder(a, b, decided);
    return decided ? r : strcasecmp(a, b);
}
int Compare(const char* a, const char* b, size_t n) {
    bool decided;
    int r = NullOrder(a, b, decided);
    return decided ? r : strncmp(a, b, n);
}
int CompareI(const char* a, const char* b, size_t n) {
    bool decided;
    int r = NullOrder(a, b, decided);
    return decided ? r : strncasecmp(a, b, n);
}

int TextCompare(const char* a, const char* b, size_t n) {
    bool decided;
    int r = NullOrder(a, b, decided);
    if (decided) return r;
    // Case counts only when the texts are otherwise equal, and then the first case difference
    // wins. "ab" against "AA" sets the tiebreak to -1 at the first letter, yet returns 1 because B
    // follows A.
    int tiebreak = 0;
    for (size_t i = 0;; ++i) {
        if ((a[i] == '\0' && b[i] == '\0') || i == n) return tiebreak;
        int fa = Fold(a[i]), fb = Fold(b[i]);
        if (fa < fb) return -1;
        if (fa > fb) return 1;
        // Equal but for case: lower case sorts first.
        if (tiebreak == 0 && a[i] != b[i]) tiebreak = a[i] > b[i] ? -1 : 1;
    }
}

const char* Find(const char* text, char c, size_t n) {
    return FindChar<false>(text, c, n);
}
const char* FindI(const char* text, char c, size_t n) {
    return FindChar<true>(text, c, n);
}
const char* FindReverse(const char* text, char c, size_t n) {
    return FindCharReverse<false>(text, c, n);
}
const char* FindReverseI(const char* text, char c, size_t n) {
    return FindCharReverse<true>(text, c, n);
}
const char* Find(const char* text, const char* sub, size_t n) {
    return FindSubstring<false>(text, sub, n);
}
const char* FindI(const char* text, const char* sub, size_t n) {
    return FindSubstring<true>(text, sub, n);
}
const char* FindReverse(const char* text, const char* sub, size_t n) {
    return FindSubstringReverse<false>(text, sub, n);
}
const char* FindReverseI(const char* text, const char* sub, size_t n) {
    return FindSubstringReverse<true>(text, sub, n);
}
const char* FindWholeWord(const char* text, const char* word, size_t n) {
    return FindWord<false>(text, word, n);
}
const char* FindWholeWordI(const char* text, const char* word, size_t n) {
    return FindWord<true>(text, word, n);
}

const char* FindInSet(const char* text, const char* set, int n) {
    if (!text || !set || !*text || !*set || n <= 0) return nullptr;
    // strchr would also find the set's own terminator, so the loop must stop at NUL before asking
    // it.
    for (int i = 0; i < n && text[i]; ++i)
        if (strchr(set, text[i])) return text + i;
    return nullptr;
}

const char* FindNotInSet(const char* text, const char* set, int n) {
    if (!text) return nullptr;
    if (!set || !*text || !*set || n <= 0) return text;
    for (int i = 0; i < n && text[i]; ++i)
        if (!strchr(set, text[i])) return text + i;
    return text;
}

// Returns destination once a match is found and source otherwise, so a caller can tell whether
// anything was replaced; destination receives the text in both cases. The two buffers must not
// overlap, since memcpy writes one while the other is still being read.
const char* TranslateEx(const char* source, char* destination, uint32_t size, const char* find,
                        const char* replacement, int caseSensitive, int wholeWord) {
    if (!source || !destination || size == 0) return source;
    if (!find) find = "";
    if (!replacement) replacement = "";
    const size_t kBound = 2147483647;
    const char* (*finder)(const char*, const char*, size_t) =
        wholeWord ? (caseSensitive ? FindWord<false> : FindWord<true>)
                  : (caseSensitive ? FindSubstring<false> : FindSubstring<true>);
    size_t findLength = strlen(find);
    size_t replacementLength = strlen(replacement);
    const char* result = source;
    char* out = destination;
    size_t room = size;
    const char* at = source;
    // An empty find text would match at the same place for ever; it matches nothing.
    while (findLength > 0) {
        const char* match = finder(at, find, kBound);
        if (!match) break;
        result = destination;
        size_t before = static_cast<size_t>(match - at);
        // Strictly greater, because room includes the terminator. With size 6, replacing "-" by
        // "++" in "a-b-c" first writes "a++" and leaves room 3; the next step needs 3 plus the
        // terminator, so the result is cut to "a++b+".
        if (room > before + replacementLength) {
            memcpy(out, at, before);
            memcpy(out + before, replacement, replacementLength);
            out += before + replacementLength;
            *out = '\0';
            room -= before + replacementLength;
            // The search resumes behind the match in the source, so inserted replacement text is
            // never searched again.
            at = match + findLength;
            continue;
        }
        // Not even the text before the match fits, so only its start is kept.
        if (room <= before) {
            memcpy(out, at, room - 1);
            out[room - 1] = '\0';
        } else {
            memcpy(out, at, before);
            Copy(out + before, replacement, room - before);
        }
        return result;
    }
    Copy(out, at, room);
    return result;
}

const char* Translate(const char* source, char* destination, uint32_t size, const char* find,
                      const char* replacement) {
    return TranslateEx(source, destination, size, find, replacement, 1, 0);
}

int VFormat(char* buffer, uint32_t size, const char* format, va_list arguments) {
    if (!buffer || size == 0) return 0;
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }
    char translated[2048];
    const char* used = format;
    // %I64 is the Windows spelling of the 64-bit length modifier; "%I64d" becomes "%lld" for
    // vsnprintf.
    if (strstr(format, "%I64"))
        used = TranslateEx(format, translated, sizeof translated, "%I64", "%ll", 1, 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The result is the length the full text needs, not the length stored: 12345 printed by "%d"
    // into size 4 stores "123" and returns 5. The call uses up the argument list, so a caller of
    // VFormat can't read from it again.
    int needed = vsnprintf(buffer, size, used, arguments);
#pragma GCC diagnostic pop
    if (needed < 0) buffer[0] = '\0';  // an invalid format leaves no half-written text
    buffer[size - 1] = '\0';
    return needed;
}

int Format(char* buffer, uint32_t size, const char* format, ...) {
    if (!buffer || size == 0) return 0;
    va_list arguments;
    va_start(arguments, format);
    int needed = VFormat(buffer, size, format, arguments);
    va_end(arguments);
    return needed;
}

}  // namespace String
}  // namespace Ostrel
