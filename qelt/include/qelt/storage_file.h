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

// The storage's writes that failed, for a caller that must name the file to its user: each note
// keeps the file's path (read back from the descriptor) and the system error. Process-wide, so that
// notes made under any container reach the caller; it tells its own by the folder they are below.
struct qelFailedWrite {
    char path[1024] = {};
    int error = 0;
    uint64_t serial = 0;
};
// Notes a write or a creation that failed with an operating-system error, on the open file or at
// the path; other results are not noted.
void qelNoteFailedWrite(const ocFile& file, ocResult r);
void qelNoteFailedWrite(const char* path, ocResult r);
// A mark before which notes are not looked at.
uint64_t qelFailedWriteMark();
// The first note since the mark, of a file below the folder, whose error is one of the two given
// (0 for none); false when there is none.
bool qelFailedWriteSince(uint64_t mark, const char* folder, int error, int otherError, qelFailedWrite& out);
