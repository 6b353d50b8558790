/*
 * Finds, splits, joins and normalises path text in buffers the caller owns. The searches scan byte
 * by byte and return pointers into the given path; FindFilename builds on the reverse search, and
 * SplitPath cuts where FindFilename points. Writers that take a size count the terminator in it
 * and truncate to fit. JoinPath runs the others in order: copy, force a separator, append, then
 * make the separators alike.
 */
#include "Ostrel/PathString.h"

#include <cstring>

#include "Ostrel/String.h"

namespace {
// Static storage keeps this pointer valid after the functions return it for a null path.
const char s_empty[1] = "";
}  // namespace

namespace System_String {

// The dot is sought only in the file name, so "a.b/c" has no extension and yields the terminator.
// The offset applies only when a dot is found: 0 keeps the dot, 1 skips it.
const char* FindExtensionWithOffset(const char* path, int offset) {
    if (!path) return s_empty;
    const char* name = Ostrel::String::FindFilename(path);
    const char* dot = strrchr(name, '.');
    if (!dot) return name + strlen(name);
    return dot + offset;
}

}  // namespace System_String

namespace Ostrel {
namespace String {

char SeparatorExemplar(const char* path) {
    const char* separator = FindPathSeparator(path, static_cast<size_t>(-1));
    return separator ? *separator : '/';
}

bool ContainsInvalidPathCharacters(const char* path) {
    return path && *path && strpbrk(path, "\"*/:<>?|") != nullptr;
}

const char* FindPathSeparator(const char* path, size_t n) {
    if (!path) return nullptr;
    for (size_t i = 0; i < n && path[i]; ++i)
        if (IsPathSeparator(path[i])) return path + i;
    return nullptr;
}

const char* FindPathSeparatorReverse(const char* path, size_t n) {
    if (!path) return nullptr;
    const char* found = nullptr;
    for (size_t i = 0; i < n && path[i]; ++i)
        if (IsPathSeparator(path[i])) found = path + i;
    return found;
}

const char* FindFilename(const char* path) {
    if (!path) return s_empty;
    const char* separator = FindPathSeparatorReverse(path, static_cast<size_t>(-1));
    return separator ? separator + 1 : path;
}

void ForceTrailingSeparator(char* path, int size, char separator) {
    if (!path) return;
    // A zero separator asks for the style the path already uses, or '/' if it has none.
    if (separator == '\0') separator = SeparatorExemplar(path);
    if (size < 2) return;
    size_t length = strnlen(path, static_cast<size_t>(size));
    if (length > 0) {
        char last = path[length - 1];
        if (last == separator) return;
        // A trailing separator of the other kind is overwritten, not doubled.
        if (IsPathSeparator(last)) --length;
    }
    // Two bytes stay reserved for separator and terminator: with size 4, "abc" becomes "ab/".
    size_t at = length < static_cast<size_t>(size - 2) ? length : static_cast<size_t>(size - 2);
    path[at] = separator;
    path[at + 1] = '\0';
}

void StripTrailingSeparator(char* path) {
    if (!path) return;
    size_t length = strlen(path);
    if (length > 0 && IsPathSeparator(path[length - 1])) path[length - 1] = '\0';
}

void MakeNativePath(const char* source, char* destination, int size) {
    if (!destination || size <= 0) return;
    if (!source) source = "";
    int i = 0;
    for (; i < size - 1 && source[i]; ++i) destination[i] = source[i] == '\\' ? '/' : source[i];
    destination[i] = '\0';
}

void MakeUnivPath(const char* source, char* destination, int size) {
    MakeNativePath(source, destination, size);
}

void MakeConsistentPath(const char* source, char* destination, int size) {
    if (!destination || size <= 0) return;
    if (!source || size == 1) {
        destination[0] = '\0';
        return;
    }
    char kind = '\0';
    int i = 0;
    for (; i < size - 1 && source[i]; ++i) {
        char c = source[i];
        if (IsPathSeparator(c)) {
            // The first separator met sets the kind for the rest: "a\b/c" becomes "a\b\c".
            if (kind == '\0') kind = c;
            c = kind;
        }
        destination[i] = c;
    }
    destination[i] = '\0';
}

void SplitPath(const char* path, char* directory, int directorySize, char* name, int nameSize) {
    if (!path) {
        if (directory && directorySize > 0) directory[0] = '\0';
        if (name && nameSize > 0) name[0] = '\0';
        return;
    }
    // The directory part keeps its trailing separator: "a/b.txt" splits at 2 into "a/" and
    // "b.txt".
    size_t split = static_cast<size_t>(FindFilename(path) - path);
    // The name goes first: the directory buffer may be the path itself.
    if (name && nameSize > 0) Copy(name, path + split, static_cast<size_t>(nameSize));
    if (directory && directorySize > 0) {
        size_t n =
            split < static_cast<size_t>(directorySize - 1) ? split : static_cast<size_t>(directorySize - 1);
        memmove(directory, path, n);
        directory[n] = '\0';
    }
}

void JoinPath(char* destination, int size, const char* first, const char* second) {
    if (!destination || size <= 0) return;
    Copy(destination, first, static_cast<size_t>(size));
    // An empty first part gets no separator, so the result stays relative.
    if (first && destination[0] != '\0')
        ForceTrailingSeparator(destination, size, SeparatorExemplar(destination));
    if (second) {
        while (IsPathSeparator(*second)) ++second;
        Append(destination, second, static_cast<size_t>(size));
    }
    // Working in place is fine here, as each character is read before its own slot is written.
    MakeConsistentPath(destination, destination, size);
}

}  // namespace String
}  // namespace Ostrel
