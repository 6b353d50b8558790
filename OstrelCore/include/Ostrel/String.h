// Bounded operations on NUL-terminated byte strings in caller-owned buffers.
//
// Null texts are tolerated everywhere. Destination sizes count the terminator; results are cut
// silently. Case folding touches the ASCII letters only. A search bound counts characters from the
// start of the text, and every search also stops at the text's NUL.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Ostrel {

// atoll: leading white space, optional sign, decimal digits; 0 when there are none (or for null).
int64_t StrToInt64(const char* text);

namespace String {

// Length, copying and memory.
size_t Length(const char* text);
// Returns the number of characters stored.
size_t Copy(char* destination, const char* source, size_t size);
// Returns the length of the resulting text; size when the destination holds no terminator in size bytes.
size_t Append(char* destination, const char* source, size_t size);
// Heap copy, released with free(); null for null.
char* Duplicate(const char* text);
char* Duplicate(const char* text, const char* sourceFile, int line);
void MemCopy(void* destination, const void* source, size_t count);
void MemFill(void* buffer, size_t count, uint8_t byte);
// Repeats the pattern from the buffer's start; a count <= 0 as a signed number fills nothing.
void MemFill(void* buffer, size_t count, const void* pattern, size_t patternLength);
int MemCompare(const void* a, const void* b, size_t count);
void ToUpper(char* text);
// Lowers every character in place with the C library's conversion; null is ignored.
void ToLower(char* text);
// Copies at most size characters turning '/' into '\\'; a null source gives "".
char* MakeBackslashPath(const char* source, char* out, int32_t size);

// Comparisons. Two nulls are not equal, but compare as 0.
bool Equal(const char* a, const char* b);
bool EqualI(const char* a, const char* b);
bool Equal(const char* a, const char* b, size_t n);
bool EqualI(const char* a, const char* b, size_t n);
int Compare(const char* a, const char* b);
int CompareI(const char* a, const char* b);
int Compare(const char* a, const char* b, size_t n);
int CompareI(const char* a, const char* b, size_t n);
// Ordering for display lists: case-insensitive, ties broken with lower case first. -1, 0 or 1.
int TextCompare(const char* a, const char* b, size_t n);

// Searches: a pointer into the text, or null.
const char* Find(const char* text, char c, size_t n);
const char* FindI(const char* text, char c, size_t n);
const char* FindReverse(const char* text, char c, size_t n);
const char* FindReverseI(const char* text, char c, size_t n);
const char* Find(const char* text, const char* substring, size_t n);
const char* FindI(const char* text, const char* substring, size_t n);
const char* FindReverse(const char* text, const char* substring, size_t n);
const char* FindReverseI(const char* text, const char* substring, size_t n);
// Word characters are the ASCII letters, digits and '_'.
const char* FindWholeWord(const char* text, const char* word, size_t n);
const char* FindWholeWordI(const char* text, const char* word, size_t n);
const char* FindInSet(const char* text, const char* set, int n);
// The text's start when every character is in the set (or nothing is searched); null only for null.
const char* FindNotInSet(const char* text, const char* set, int n);

inline char* Find(char* text, char c, size_t n) {
    return const_cast<char*>(Find(static_cast<const char*>(text), c, n));
}
inline char* FindI(char* text, char c, size_t n) {
    return const_cast<char*>(FindI(static_cast<const char*>(text), c, n));
}
inline char* FindReverse(char* text, char c, size_t n) {
    return const_cast<char*>(FindReverse(static_cast<const char*>(text), c, n));
}
inline char* FindReverseI(char* text, char c, size_t n) {
    return const_cast<char*>(FindReverseI(static_cast<const char*>(text), c, n));
}
inline char* Find(char* text, const char* substring, size_t n) {
    return const_cast<char*>(Find(static_cast<const char*>(text), substring, n));
}
inline char* FindI(char* text, const char* substring, size_t n) {
    return const_cast<char*>(FindI(static_cast<const char*>(text), substring, n));
}
inline char* FindReverse(char* text, const char* substring, size_t n) {
    return const_cast<char*>(FindReverse(static_cast<const char*>(text), substring, n));
}
inline char* FindReverseI(char* text, const char* substring, size_t n) {
    return const_cast<char*>(FindReverseI(static_cast<const char*>(text), substring, n));
}
inline char* FindWholeWord(char* text, const char* word, size_t n) {
    return const_cast<char*>(FindWholeWord(static_cast<const char*>(text), word, n));
}
inline char* FindWholeWordI(char* text, const char* word, size_t n) {
    return const_cast<char*>(FindWholeWordI(static_cast<const char*>(text), word, n));
}
inline char* FindInSet(char* text, const char* set, int n) {
    return const_cast<char*>(FindInSet(static_cast<const char*>(text), set, n));
}
inline char* FindNotInSet(char* text, const char* set, int n) {
    return const_cast<char*>(FindNotInSet(static_cast<const char*>(text), set, n));
}

// Replaces every match of find by replacement while copying source into destination. Returns the
// destination when a match was found, else the source (the destination then holds a copy of it).
// An empty find text matches nothing.
const char* TranslateEx(const char* source, char* destination, uint32_t size, const char* find,
                        const char* replacement, int caseSensitive, int wholeWord);
const char* Translate(const char* source, char* destination, uint32_t size, const char* find,
                      const char* replacement);

// printf-style formatting with the C library's vsnprintf; "%I64" in the format stands for "%ll".
// Returns the length the complete text needs (the stored text may be shorter), or 0 when nothing
// can be written.
int Format(char* buffer, uint32_t size, const char* format, ...);
int VFormat(char* buffer, uint32_t size, const char* format, va_list arguments);

// The formatted text in an inline array; the object itself is the NUL-terminated string.
template <size_t N>
class QuickFormat {
public:
    explicit QuickFormat(const char* format, ...) {
        va_list arguments;
        va_start(arguments, format);
        VFormat(m_text, static_cast<uint32_t>(N), format, arguments);
        va_end(arguments);
    }
    operator const char*() const { return m_text; }
    operator char*() { return m_text; }
    const char* c_str() const { return m_text; }

private:
    char m_text[N];
};
static_assert(sizeof(QuickFormat<1024>) == 1024);

}  // namespace String
}  // namespace Ostrel
