#pragma once
// Path texts in caller buffers. '/' and '\' both separate on input; '/' is written. Functions that
// write a buffer store at most size - 1 characters and a NUL and drop what does not fit; they touch no
// file system.

#include <cstddef>

#include "oc/result.h"

// Begins with a separator, or has a drive-like prefix ("C:/", "ab:/"): a ':' after at least one
// character, before any separator and followed by one.
bool ocIsRootPath(const char* path);

// Drops empty and "." segments and resolves ".." against the components written (a ".." with nothing
// left to remove is kept; the root "/" or "//" stays). A lower-case drive letter. The buffer may be
// the path itself; the size must be at least 1.
void ocNormalizePath(char* buffer, size_t size, const char* path);

// base + '/' + name, normalised. An absolute name replaces the base; a null base (or the buffer itself)
// uses the buffer's text. For names from outside (downloaded lists, archives) use ocConcatPathChecked.
void ocConcatPath(char* buffer, size_t size, const char* base, const char* name);

// As ocConcatPath for a name that must stay inside base: a null or empty name, an absolute name or a
// ".." segment give InvalidArgument, a result that does not fit ResultTooLarge; on failure the
// buffer holds the empty text.
ocResult ocConcatPathChecked(char* buffer, size_t size, const char* base, const char* name);
// Whether ocConcatPathChecked takes the name under any base that leaves room for it: the same test
// without the join, for callers that only need the answer.
bool ocIsNameInside(const char* name);

// The text before the last separator (empty without one, or when the only one is the first character).
void ocDirName(char* buffer, size_t size, const char* path);
// The text after the last separator (empty when the path ends with one).
void ocBaseName(char* buffer, size_t size, const char* path);

const char* ocGetBaseName(const char* path);
char* ocGetBaseName(char* path);

// The '.' that begins the extension of the last component (not its first character), or the NUL.
const char* ocGetExtension(const char* path);
char* ocGetExtension(char* path);
void ocRemoveExtension(char* path);

// The path without its extension, then '.' and the extension (leading dots of it skipped).
void ocSetExtension(char* buffer, size_t size, const char* path, const char* extension);
// The whole path, then '.' and the extension.
void ocAppendExtension(char* buffer, size_t size, const char* path, const char* extension);

// The relative path taken from the folder of baseFile.
void ocResolveRelativePath(char* buffer, size_t size, const char* baseFile, const char* relative);

// target relative to the folder that holds file, without a leading separator.
void ocMakeRelativePath(char* buffer, size_t size, const char* file, const char* target);
// target relative to folder; when the two share no component the target keeps its leading separator.
void ocMakeRelativePathFromDirectory(char* buffer, size_t size, const char* folder, const char* target);

// One component made usable as a file name: characters that are not printable ASCII or are one of
// " * / : < > ? \ | become the replacement (dropped when it is null), trailing dots and blanks and
// leading blanks go. "." and ".." are kept as they are, so join the result with ocConcatPathChecked.
void ocEscapePathSegment(char* buffer, size_t size, const char* segment, const char* replacement);
