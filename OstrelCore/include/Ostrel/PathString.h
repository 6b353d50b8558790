// Joining, splitting and tidying of path texts in caller buffers, without touching the file system.
//
// Both "/" and "\" separate; a path keeps the kind of separator it already uses, and "/" is written
// only when it has none. Null is tolerated, sizes count the terminator, results are cut silently.
#pragma once

#include <cstddef>

namespace System_String {
// The last "." of the file name plus offset; the path's terminator when the name has none.
const char* FindExtensionWithOffset(const char* path, int offset);
}  // namespace System_String

namespace Ostrel {
namespace String {

inline bool IsPathSeparator(char c) {
    return c == '/' || c == '\\';
}

// The first separator of the path, or '/' when it has none.
char SeparatorExemplar(const char* path);
// Any of " * / : < > ? | (the backslash is allowed).
bool ContainsInvalidPathCharacters(const char* path);

const char* FindPathSeparator(const char* path, size_t n);
const char* FindPathSeparatorReverse(const char* path, size_t n);
inline char* FindPathSeparator(char* path, size_t n) {
    return const_cast<char*>(FindPathSeparator(static_cast<const char*>(path), n));
}
inline char* FindPathSeparatorReverse(char* path, size_t n) {
    return const_cast<char*>(FindPathSeparatorReverse(static_cast<const char*>(path), n));
}

// The part after the last separator; a shared empty text for null.
const char* FindFilename(const char* path);
inline char* FindFilename(char* path) {
    return const_cast<char*>(FindFilename(static_cast<const char*>(path)));
}

// The extension without its dot, or with it; the path's end when there is none.
inline const char* FindExtension(const char* path) {
    return System_String::FindExtensionWithOffset(path, 1);
}
inline char* FindExtension(char* path) {
    return const_cast<char*>(System_String::FindExtensionWithOffset(path, 1));
}
inline const char* FindExtensionWithLeadingDot(const char* path) {
    return System_String::FindExtensionWithOffset(path, 0);
}
inline char* FindExtensionWithLeadingDot(char* path) {
    return const_cast<char*>(System_String::FindExtensionWithOffset(path, 0));
}

// Makes the path end with exactly one separator (0: the path's exemplar). A full buffer loses its
// last character to the separator.
void ForceTrailingSeparator(char* path, int size, char separator = 0);
// Removes one trailing separator, if there is one.
void StripTrailingSeparator(char* path);

// Copies with every backslash turned into "/".
void MakeNativePath(const char* source, char* destination, int size);
void MakeUnivPath(const char* source, char* destination, int size);
// Copies with every separator turned into the kind of the first one; source may be destination.
void MakeConsistentPath(const char* source, char* destination, int size);

// The directory (ending with its separator) and the file name; either buffer may be null, and the
// directory buffer may be the path itself.
void SplitPath(const char* path, char* directory, int directorySize, char* name, int nameSize);
// first + one separator + second without its leading separators, made consistent.
void JoinPath(char* destination, int size, const char* first, const char* second);

}  // namespace String
}  // namespace Ostrel
