// Synchronous file handles and path-level file calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oc/clock.h"
#include "oc/result.h"

class ocFile {
public:
    ocFile() = default;
    ocFile(const ocFile&) = delete;
    ocFile& operator=(const ocFile&) = delete;
    ocFile(ocFile&& other) : fd(other.fd) { other.fd = -1; }
    ocFile& operator=(ocFile&& other);
    ~ocFile();

    int32_t fd = -1;
};

enum ocFileOpenMode : uint32_t {
    ocFileWriteCreate = 0,
    ocFileReadWriteCreate = 1,
    ocFileRead = 2,
    ocFileReadWrite = 3,
    ocFileWriteTruncate = 4,
    ocFileReadWriteTruncate = 5,
    ocFileAppend = 6,           // position moved to the end
    ocFileReadAppend = 7,       // position moved to the end
    ocFileAppendFromStart = 8,  // position left at 0; writes still append
};

enum ocFileOpenFlags : uint32_t {
    ocFileOpenNoFlags = 0,
    ocFileOpenNoCache = 2,
};

enum : uint32_t {
    ocFileAttributeDirectory = 1,
    ocFileAttributeHidden = 2,
    ocFileAttributeReadOnly = 4,
};

struct ocFileAttributes {
    uint32_t flags;
    uint64_t size;              // 0 for a directory
    ocSystemTime creationTime;  // always 0 here
    ocSystemTime accessTime;
    ocSystemTime modificationTime;
};

enum ocFileResult : uint32_t {
    ocFileResultSuccess = 0,
    ocFileResultFailure = 1,
    ocFileResultAccessDenied = 2,
    ocFileResultAlreadyExists = 3,
    ocFileResultDiskFull = 4,
    ocFileResultNotFound = 5,
    ocFileResultTryAgain = 6,
};

ocResult ocOpenFile(ocFile& file, const char* path, ocFileOpenMode mode,
                    ocFileOpenFlags flags = ocFileOpenNoFlags);
void ocCloseFile(ocFile& file);
bool ocIsFileOpen(const ocFile& file);
ocResult ocReadFile(ocFile& file, void* buffer, uint32_t count, uint32_t& read);
ocResult ocWriteFile(ocFile& file, const void* data, uint32_t count, uint32_t& written);
ocResult ocReadFileAt(ocFile& file, void* buffer, uint32_t count, uint64_t offset, uint32_t& read);
ocResult ocWriteFileAt(ocFile& file, const void* data, uint32_t count, uint64_t offset, uint32_t& written);
ocResult ocFlushFile(ocFile& file);
// ocFlushFile of several files at once, results[i] being files[i]'s. Under a device that is busy
// writing, one sync after another waits for its commit each time; syncs in flight together share
// the commits and cost about one wait, so every sync is in flight from the first.
void ocFlushFiles(ocFile* const* files, uint32_t count, ocResult* results);
uint64_t ocGetFileSize(ocFile& file);  // 0 when unknown
ocResult ocSetFileSize(ocFile& file, uint64_t size);
uint64_t ocGetFilePos(ocFile& file);  // all ones when unknown
ocResult ocSetFilePos(ocFile& file, uint64_t pos);
ocResult ocGetFileAttributes(const char* path, ocFileAttributes& attributes);
ocResult ocGetFileAttributes(ocFile& file, ocFileAttributes& attributes);
ocResult ocGetFilePath(ocFile& file, char* buffer, size_t size);
// A null time stays as it is; the creation time cannot be set here.
ocResult ocSetFileTimes(ocFile& file, const ocSystemTime* creation, const ocSystemTime* access,
                        const ocSystemTime* modification);

bool ocFileExists(const char* path);  // regular files only
ocResult ocRemoveFile(const char* path);
ocResult ocRenameFile(const char* oldPath, const char* newPath);
ocResult ocCopyFile(const char* source, const char* target, bool overwrite);
// Creates an empty file folder/prefixXXXXXX and returns its path; the caller removes it.
ocResult ocGetTempFileName(char* buffer, size_t size, const char* folder, const char* prefix);
ocFileResult ocGetFileResult(ocResult result);

// The path of an open descriptor, at most 1023 characters.
ocResult _ocGetDescriptorPath(int fd, char* buffer, size_t size);
