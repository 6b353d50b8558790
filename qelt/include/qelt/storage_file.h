// Files and folders the storage makes: 0644 and 0755 whatever the file-creation mask, since the
// shared data folder is per user and nobody else may change a container.
#pragma once

#include <oc/file.h>
#include <oc/result.h>

constexpr unsigned kQelStorageFileMode = 0644;
constexpr unsigned kQelStorageDirectoryMode = 0755;

// As ocOpenFile; a file that the call creates gets mode 0644.
ocResult qelOpenStorageFile(ocFile& file, const char* path, ocFileOpenMode mode,
                            ocFileOpenFlags flags = ocFileOpenNoFlags);
// As ocCreateDirectory; every folder that the call creates gets mode 0755.
ocResult qelCreateStorageDirectory(const char* path, bool withParents);

// Makes the folder's entries durable: names that renames gave are on the device when this returns.
ocResult qelSyncStorageDirectory(const char* path);

// Creates an empty 0644 file when none exists; for opens that go through another layer (aio).
void qelCreateStorageFileIfMissing(const char* path);
