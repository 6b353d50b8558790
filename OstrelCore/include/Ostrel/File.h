// The file API of the application stack: thin fronts over the file-system stack. Failures leave their
// reason in the calling thread's file error (GetLastError and the error chain).
#pragma once

#include <cstdint>
#include <string>

#include "Ostrel/FileSystem.h"
#include "Ostrel/Memory.h"

namespace Ostrel {
namespace Debug {
struct ErrorStackRecord;
}

namespace File {

// Open-mode bits. At least one of the four access bits must be set.
enum : int32_t {
    MODE_READ = 0x1,
    MODE_WRITE = 0x2,
    MODE_SHARE_READ = 0x4,
    MODE_SHARE_WRITE = 0x8,
    MODE_NOCACHE = 0x40,
    MODE_DELETE_ON_CLOSE = 0x80,
    MODE_TRUNCATE = 0x100,
    MODE_APPEND = 0x200,
    MODE_CREATE_ALWAYS = 0x400,
    MODE_CREATE_NEW = 0x800,
    MODE_OPEN_EXISTING = 0x1000,
    MODE_PREALLOCATE_FAST = 0x2000,
    MODE_PREALLOCATE_SLOW = 0x4000,
    MODE_SPLIT_STREAM = 0x8000,
};

// Codes of the per-thread file error; a failed system call gives k_errorSystem + errno.
enum : int32_t {
    k_errorNone = 0,
    k_errorNotFound = 2,
    k_errorCannotOpen = 4,
    k_errorNoProgress = 6,
    k_errorEndOfFile = 7,
    k_errorFailure = 8,
    k_errorNotSupported = 9,
    k_errorDiskFull = 11,
    k_errorSystem = 100,
};

// Attributes.
enum : int32_t {
    ATTRIBUTE_READONLY = 0x1,
    ATTRIBUTE_NORMAL = 0x20,
    ATTRIBUTE_DIRECTORY = 0x40,
};

// Facts of nothing: size -1, everything else 0.
extern const FileInfo k_noFileInfo;

// Existence and facts.
int32_t Exists(const char* path);
int32_t Exists(const FileSystemPtr& stack, const char* path);
bool IsFile(const char* path);
bool IsFile(const FileSystemPtr& stack, const char* path);
bool IsDirectory(const char* path);
bool IsDirectory(const FileSystemPtr& stack, const char* path);
bool GetFileInfo(const char* path, FileInfo* out);
bool GetFileInfo(const FileSystemPtr& stack, const char* path, FileInfo* out);
bool GetFileInfo(StreamRecord* record, FileInfo* out);
FileInfo* GetFileInfo(StreamRecord* record);
FileInfo* GetFileStreamingInfo(StreamRecord* record);
bool IsReadOnly(const char* path);
int64_t GetFreeSpace(const char* path);

// Open files.
bool Open(const char* path, int32_t mode, StreamRecord*& out);
bool Open(const char* path, int32_t mode, PreallocParms* prealloc, StreamRecord*& out);
bool Open(const FileSystemPtr& stack, const char* path, int32_t mode, StreamRecord*& out);
bool Open(const FileSystemPtr& stack, const char* path, int32_t mode, PreallocParms* prealloc,
          StreamRecord*& out);
bool Close(StreamRecord* record);
bool Reopen(StreamRecord*& record);

bool Read(StreamRecord* record, void* buffer, int64_t offset, int32_t* count, int32_t ioHint);
bool Read(StreamRecord* record, void* buffer, int64_t offset, int32_t count, int32_t ioHint);
bool Read(StreamRecord* record, void* buffer, int32_t* count);
bool Read(StreamRecord* record, void* buffer, int32_t count);
bool Read(const FileSystemPtr& stack, StreamRecord* record, void* buffer, int64_t offset, int32_t* count);
bool Read(const FileSystemPtr& stack, StreamRecord* record, void* buffer, int64_t offset, int32_t count);

bool Write(StreamRecord* record, const void* data, int64_t offset, int32_t* count, int32_t ioHint);
bool Write(StreamRecord* record, const void* data, int32_t* count);
bool Write(StreamRecord* record, const void* data, int32_t count);
bool Write(const FileSystemPtr& stack, StreamRecord* record, const void* data, int64_t offset,
           int32_t* count);
bool Write(const FileSystemPtr& stack, StreamRecord* record, const void* data, int64_t offset, int32_t count);

bool Flush(StreamRecord* record);
bool Flush(const FileSystemPtr& stack, StreamRecord* record);
bool SetPos(StreamRecord* record, int64_t offset, int32_t whence);
bool GetPos(StreamRecord* record, int64_t& position);
bool SetEOF(StreamRecord* record, int64_t offset, int32_t whence);
bool SetCacheMode(StreamRecord* record, int32_t mode);
bool SetFileModTime(StreamRecord* record, int64_t time);

// Paths and directories.
bool Delete(const char* path);
bool Delete(const FileSystemPtr& stack, const char* path);
bool Move(const char* from, const char* to);
bool Move(const FileSystemPtr& stack, const char* from, const char* to);
bool Copy(const char* from, const char* to, bool overwrite);
bool Copy(const FileSystemPtr& stack, const char* from, const char* to, bool overwrite);
bool SetAttributes(const char* path, int32_t attributes);
bool CreateDirectory(const char* path, bool recursive, bool openPermissions);
bool CreateDirectory(const char* path, bool recursive);
bool RemoveDirectory(const char* path);
bool RemoveDirectory(const FileSystemPtr& stack, const char* path);
bool EnsureFileDirectoryExists(const char* path);

// Paths and the working directory.
bool IsAbsolutePath(const char* path);
bool MakeAbsolutePath(const char* path, char* out, int32_t size, bool resolveLinks);
bool GetWorkingDirectory(char* buffer, int32_t size);
bool SetWorkingDirectory(const char* path);

// Directory walks, one level deep; a callback's false ends the walk.
bool ProcessDirFast(const char* path, void* userData, ProcessDirCallback callback, bool dontFollowLinks);
bool ProcessDirFast(const FileSystemPtr& stack, const char* path, void* userData, ProcessDirCallback callback,
                    bool dontFollowLinks);
// The same entries, all files first, then all directories.
bool ProcessDir(const char* path, void* userData, ProcessDirCallback callback, bool dontFollowLinks);
bool ProcessDir(const FileSystemPtr& stack, const char* path, void* userData, ProcessDirCallback callback,
                bool dontFollowLinks);
bool IsDirectoryEmpty(const char* path);
bool IsDirectoryEmpty(const FileSystemPtr& stack, const char* path);
bool RemoveDirectoryContents(const char* path, bool clearReadOnly);
bool RemoveDirectoryAndContents(const char* path, bool clearReadOnly);
bool SimpleGlob(const char* text, const char* pattern);

// Preallocation and sparse files.
bool Preallocate(StreamRecord* record, PreallocParms* parms);
bool Preallocate(const char* path, int32_t mode, PreallocParms* parms);
// Creates the file with the mode, preallocated to parms->size when the mode asks for it; without a
// preallocation bit the status becomes 2 when the file opened, 1 when it did not.
bool Create(const char* path, int32_t mode, PreallocParms* parms);
bool CheckSparseFileSupport(const char* path);
bool SetSparseFile(StreamRecord* record, bool sparse);
bool SetSparseRange(StreamRecord* record, int64_t offset, int64_t length);

// The calling thread's file error.
int32_t GetLastError();
void SetLastExternalError(int32_t error);
int32_t GetLastExternalError();
void SetLastErrorStack(Ostrel::Debug::ErrorStackRecord* chain);
// Adds a record (a null text counts as "") to the calling thread's chain and makes it the head.
void AddToLastErrorStack(int32_t code, const char* text, int32_t category);

}  // namespace File

// Holds a path in the system's form; no conversion is needed on this platform.
namespace StringConversion_Passthrough {
class ToNative {
public:
    explicit ToNative(const char* text);
    ~ToNative();
    ToNative(const ToNative&) = delete;
    ToNative& operator=(const ToNative&) = delete;
    const char* c_str() const { return m_text; }
    operator const char*() const { return m_text; }
    uint64_t Length() const { return m_size - 1; }

private:
    uint64_t m_size;
    char* m_text;
    char m_inline[300];
};
}  // namespace StringConversion_Passthrough

namespace Streaming {
bool DoesFileExistOnDisk(const char* path);
bool DoesFolderExistOnDisk(const char* path);
bool IsStreamingMode();
}  // namespace Streaming

}  // namespace Ostrel

namespace System_File {

// The per-thread file error.
struct FileError {
    int32_t code;
    int32_t systemError;
    Ostrel::Debug::ErrorStackRecord* stack;

    FileError() : code(0), systemError(0), stack(nullptr) {}
    ~FileError();
    FileError(const FileError&) = delete;
    FileError& operator=(const FileError&) = delete;
};

FileError* GetFileError();
// Records a failure: the code, and the text added to the thread's chain (category 1).
void SetError(int32_t code, const char* text);
// The same with the system error number remembered as well.
void SetSystemError(int32_t code, int32_t systemError, const char* text);

bool LoadFile(const char* path, void** data, unsigned* size, int32_t extraMode);
bool LoadFile(Ostrel::File::StreamRecord* record, void** data, unsigned* size);
bool UnloadFile(void* data);

using CoreString = std::basic_string<char, std::char_traits<char>, Ostrel::Memory::AllocSTL<char>>;
CoreString GetLocalPath(const CoreString& path);

// File locks: a write without share-read takes an exclusive advisory lock while this is on.
extern uint8_t s_EnableFileLocks;
bool EnableFileLocking(bool on);

bool PreallocateFast(Ostrel::File::StreamRecord* record, Ostrel::File::PreallocParms* parms);
bool PreallocateSlow(Ostrel::File::StreamRecord* record, Ostrel::File::PreallocParms* parms);
bool PreallocateFast(const char* path, int32_t mode, Ostrel::File::PreallocParms* parms);
bool PreallocateSlow(const char* path, int32_t mode, Ostrel::File::PreallocParms* parms);

namespace Stacked {

bool InternalLockFile(int fd);
// 0 when the path cannot be examined, 2 for a directory, 1 otherwise.
int32_t Exists(const char* path);
bool CreateSingleDir(const char* path);
bool ChownSinglePath(const char* path);
bool GetWorkingDirectory(FileParms* p);
bool SetWorkingDirectory(FileParms* p);
bool MakeAbsolutePath(FileParms* p);
bool ProcessDirFast(FileParms* p);

// How a walk reports one listed entry: 1 directory, 0 file, -1 skip, -2 cannot be examined (errno
// set). `type` is the listing's d_type; links are examined with lstat when they are not followed.
int ClassifyEntry(const char* fullPath, bool pathWasCut, unsigned char type, bool dontFollowLinks);

// Clears the file-creation mask while it lives, when asked to.
class ScopedMaskMode {
public:
    explicit ScopedMaskMode(bool active);
    ~ScopedMaskMode();
    ScopedMaskMode(const ScopedMaskMode&) = delete;
    ScopedMaskMode& operator=(const ScopedMaskMode&) = delete;

private:
    unsigned m_previous;
    bool m_active;
};

}  // namespace Stacked
}  // namespace System_File
