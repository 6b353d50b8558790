// Fronts of the file API: each fills one request block and runs it on a stack.
#include <cstdint>
#include <cstring>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/Memory.h"
#include "Ostrel/Streaming.h"
#include "Ostrel/Thread.h"

namespace System_File {

namespace {
Ostrel::Thread::LocalObject<FileError> s_error;
}

FileError::~FileError() {
    Ostrel::Debug::FreeErrorStack(stack);
}

FileError* GetFileError() {
    return &s_error.Get();
}

void SetError(int32_t code, const char* text) {
    FileError* error = GetFileError();
    error->code = code;
    if (Ostrel::Debug::ErrorStackRecord* chain =
            Ostrel::Debug::AddErrorToStack(error->stack, code, text, 1)) {
        Ostrel::File::SetLastErrorStack(chain);
    }
}

void SetSystemError(int32_t code, int32_t systemError, const char* text) {
    GetFileError()->systemError = systemError;
    SetError(code, text);
}

}  // namespace System_File

namespace Ostrel {
namespace File {

using System_File::Stacked::Execute;
using System_File::Stacked::FileParms;
using System_File::Stacked::GetDefault;
using System_File::Stacked::MakeParms;
namespace Op = System_File::Stacked;

const FileInfo k_noFileInfo = {nullptr, -1, 0, 0, 0, 0, 0, 0, 0};

// Errors.

int32_t GetLastError() {
    return System_File::GetFileError()->code;
}

void SetLastExternalError(int32_t error) {
    System_File::GetFileError()->systemError = error;
}

int32_t GetLastExternalError() {
    return System_File::GetFileError()->systemError;
}

void SetLastErrorStack(Ostrel::Debug::ErrorStackRecord* chain) {
    System_File::FileError* error = System_File::GetFileError();
    if (error->stack == chain) return;
    Ostrel::Debug::FreeErrorStack(error->stack);
    error->stack = chain;
}

// Existence and facts.

int32_t Exists(const FileSystemPtr& stack, const char* path) {
    if (!path) return 0;
    FileParms p = MakeParms(Op::kExists);
    p.name = path;
    p.info = &p.infoStorage;
    if (!Execute(stack, &p) || !p.info) return 0;
    return p.info->type;
}

int32_t Exists(const char* path) {
    if (!path) return 0;
    return Exists(GetDefault(), path);
}

bool IsFile(const FileSystemPtr& stack, const char* path) {
    return Exists(stack, path) == 1;
}

bool IsFile(const char* path) {
    return Exists(path) == 1;
}

bool IsDirectory(const FileSystemPtr& stack, const char* path) {
    return Exists(stack, path) == 2;
}

bool IsDirectory(const char* path) {
    return Exists(path) == 2;
}

bool GetFileInfo(const FileSystemPtr& stack, const char* path, FileInfo* out) {
    FileParms p = MakeParms(Op::kGetFileInfo);
    p.name = path;
    p.info = &p.infoStorage;
    p.infoMask = 0;
    p.infoAux = -1;
    if (!Execute(stack, &p) || !p.info) return false;
    if (out) *out = *p.info;
    return true;
}

bool GetFileInfo(const char* path, FileInfo* out) {
    return GetFileInfo(GetDefault(), path, out);
}

bool GetFileInfo(StreamRecord* record, FileInfo* out) {
    FileParms p = MakeParms(Op::kGetFileInfo);
    p.stream = record;
    p.name = nullptr;
    p.info = nullptr;
    if (!Execute(GetDefault(), &p) || !p.info) return false;
    if (out) *out = *p.info;
    return true;
}

FileInfo* GetFileInfo(StreamRecord* record) {
    FileParms p = MakeParms(Op::kGetFileInfo);
    p.stream = record;
    p.infoAux = -1;
    if (!record || !Execute(GetDefault(), &p) || !p.info) return const_cast<FileInfo*>(&k_noFileInfo);
    return p.info;
}

FileInfo* GetFileStreamingInfo(StreamRecord* record) {
    FileParms p = MakeParms(Op::kGetFileInfo);
    p.stream = record;
    p.infoAux = -1;
    if (!record || !Execute(GetDefault(), &p) || !p.info) return const_cast<FileInfo*>(&k_noFileInfo);
    // The streaming layer keeps the file's facts at the start of its unit.
    if (record->streamUnit) return static_cast<FileInfo*>(record->streamUnit);
    return p.info;
}

bool IsReadOnly(const char* path) {
    FileParms p = MakeParms(Op::kIsReadOnly);
    p.name = path;
    return Execute(GetDefault(), &p);
}

int64_t GetFreeSpace(const char* path) {
    FileParms p = MakeParms(Op::kGetFreeSpace);
    p.name = path;
    return Execute(GetDefault(), &p) ? p.offset : 0;
}

// Open files.

bool Open(const FileSystemPtr& stack, const char* path, int32_t mode, PreallocParms* prealloc,
          StreamRecord*& out) {
    FileParms p = MakeParms(Op::kOpen);
    p.name = path;
    p.mode = mode;
    p.stream = nullptr;
    p.prealloc = prealloc;
    if (!Execute(stack, &p) || !p.stream) return false;
    out = p.stream;
    return true;
}

bool Open(const FileSystemPtr& stack, const char* path, int32_t mode, StreamRecord*& out) {
    return Open(stack, path, mode, nullptr, out);
}

bool Open(const char* path, int32_t mode, PreallocParms* prealloc, StreamRecord*& out) {
    return Open(GetDefault(), path, mode, prealloc, out);
}

bool Open(const char* path, int32_t mode, StreamRecord*& out) {
    return Open(GetDefault(), path, mode, nullptr, out);
}

bool Close(StreamRecord* record) {
    if (!record) return false;
    FileParms p = MakeParms(Op::kClose);
    p.stream = record;
    return Execute(GetDefault(), &p);
}

bool Reopen(StreamRecord*& record) {
    if (!record) return false;
    const int32_t mode = record->mode;
    System_File::CoreString path(record->path ? record->path : "");
    Close(record);
    record = nullptr;
    return Open(path.c_str(), mode, record);
}

namespace {

bool Transfer(Op::Operation operation, const FileSystemPtr& stack, StreamRecord* record, const void* buffer,
              int64_t offset, int32_t* count, int32_t ioHint) {
    FileParms p = MakeParms(operation);
    p.stream = record;
    p.buffer = const_cast<void*>(buffer);
    p.offset = offset;
    p.count = count ? *count : 0;
    p.ioHint = ioHint;
    const bool ok = Execute(stack, &p);
    if (ok && count) *count = p.count;
    return ok;
}

// Default-stack forms: the count reads 0 after a failure.
bool TransferDefault(Op::Operation operation, StreamRecord* record, const void* buffer, int64_t offset,
                     int32_t* count, int32_t ioHint) {
    if (!count) return Transfer(operation, GetDefault(), record, buffer, offset, nullptr, ioHint);
    const int32_t asked = *count;
    *count = 0;
    int32_t moved = asked;
    if (!Transfer(operation, GetDefault(), record, buffer, offset, &moved, ioHint)) return false;
    *count = moved;
    return true;
}

}  // namespace

bool Read(StreamRecord* record, void* buffer, int64_t offset, int32_t* count, int32_t ioHint) {
    return TransferDefault(Op::kReadP, record, buffer, offset, count, ioHint);
}

bool Read(StreamRecord* record, void* buffer, int64_t offset, int32_t count, int32_t ioHint) {
    int32_t n = count;
    return Read(record, buffer, offset, &n, ioHint) && n == count;
}

bool Read(StreamRecord* record, void* buffer, int32_t* count) {
    return TransferDefault(Op::kRead, record, buffer, -1, count, 0);
}

bool Read(StreamRecord* record, void* buffer, int32_t count) {
    int32_t n = count;
    return Read(record, buffer, &n) && n == count;
}

bool Read(const FileSystemPtr& stack, StreamRecord* record, void* buffer, int64_t offset, int32_t* count) {
    return Transfer(Op::kReadP, stack, record, buffer, offset, count, 0);
}

bool Read(const FileSystemPtr& stack, StreamRecord* record, void* buffer, int64_t offset, int32_t count) {
    return Transfer(Op::kReadP, stack, record, buffer, offset, &count, 0);
}

bool Write(StreamRecord* record, const void* data, int64_t offset, int32_t* count, int32_t ioHint) {
    return TransferDefault(Op::kWriteP, record, data, offset, count, ioHint);
}

bool Write(StreamRecord* record, const void* data, int32_t* count) {
    return TransferDefault(Op::kWrite, record, data, -1, count, 0);
}

bool Write(StreamRecord* record, const void* data, int32_t count) {
    return TransferDefault(Op::kWrite, record, data, -1, &count, 0);
}

bool Write(const FileSystemPtr& stack, StreamRecord* record, const void* data, int64_t offset,
           int32_t* count) {
    return Transfer(Op::kWriteP, stack, record, data, offset, count, 0);
}

bool Write(const FileSystemPtr& stack, StreamRecord* record, const void* data, int64_t offset,
           int32_t count) {
    return Transfer(Op::kWriteP, stack, record, data, offset, &count, 0);
}

bool Flush(const FileSystemPtr& stack, StreamRecord* record) {
    FileParms p = MakeParms(Op::kFlush);
    p.stream = record;
    return Execute(stack, &p);
}

bool Flush(StreamRecord* record) {
    return Flush(GetDefault(), record);
}

bool SetPos(StreamRecord* record, int64_t offset, int32_t whence) {
    FileParms p = MakeParms(Op::kSetPos);
    p.stream = record;
    p.offset = offset;
    p.whence = whence;
    return Execute(GetDefault(), &p);
}

bool GetPos(StreamRecord* record, int64_t& position) {
    FileParms p = MakeParms(Op::kGetPos);
    p.stream = record;
    if (!Execute(GetDefault(), &p)) return false;
    position = p.offset;
    return true;
}

bool SetEOF(StreamRecord* record, int64_t offset, int32_t whence) {
    FileParms p = MakeParms(Op::kSetEOF);
    p.stream = record;
    p.offset = offset;
    p.whence = whence;
    return Execute(GetDefault(), &p);
}

bool SetCacheMode(StreamRecord* record, int32_t mode) {
    FileParms p = MakeParms(Op::kSetCacheMode);
    p.stream = record;
    p.mode = mode;
    return Execute(GetDefault(), &p);
}

bool SetFileModTime(StreamRecord* record, int64_t time) {
    FileParms p = MakeParms(Op::kSetAttributes);
    p.stream = record;
    p.infoMask = 0x10;
    p.infoStorage.modifyTime = time;
    p.info = &p.infoStorage;
    return Execute(GetDefault(), &p);
}

// Paths and directories.

bool Delete(const FileSystemPtr& stack, const char* path) {
    FileParms p = MakeParms(Op::kDelete);
    p.name = path;
    return Execute(stack, &p);
}

bool Delete(const char* path) {
    return Delete(GetDefault(), path);
}

bool Move(const FileSystemPtr& stack, const char* from, const char* to) {
    FileParms p = MakeParms(Op::kMove);
    p.name = from;
    p.newName = to;
    return Execute(stack, &p);
}

bool Move(const char* from, const char* to) {
    return Move(GetDefault(), from, to);
}

bool Copy(const FileSystemPtr& stack, const char* from, const char* to, bool overwrite) {
    FileParms p = MakeParms(Op::kCopy);
    p.name = from;
    p.newName = to;
    p.overwrite = overwrite ? 1 : 0;
    return Execute(stack, &p);
}

bool Copy(const char* from, const char* to, bool overwrite) {
    return Copy(GetDefault(), from, to, overwrite);
}

bool SetAttributes(const char* path, int32_t attributes) {
    FileParms p = MakeParms(Op::kSetAttributes);
    p.name = path;
    p.infoMask = 4;
    p.infoStorage.attributes = attributes;
    p.info = &p.infoStorage;
    return Execute(GetDefault(), &p);
}

bool CreateDirectory(const char* path, bool recursive, bool openPermissions) {
    FileParms p = MakeParms(Op::kCreateDirectory);
    p.name = path;
    p.recursive = recursive ? 1 : 0;
    p.openPermissions = openPermissions ? 1 : 0;
    return Execute(GetDefault(), &p);
}

bool CreateDirectory(const char* path, bool recursive) {
    return CreateDirectory(path, recursive, false);
}

bool RemoveDirectory(const FileSystemPtr& stack, const char* path) {
    FileParms p = MakeParms(Op::kRemoveDirectory);
    p.name = path;
    p.recursive = 0;
    return Execute(stack, &p);
}

bool RemoveDirectory(const char* path) {
    return RemoveDirectory(GetDefault(), path);
}

bool EnsureFileDirectoryExists(const char* path) {
    if (!path) return true;
    const char* last = nullptr;
    for (const char* c = path; *c; ++c) {
        if (*c == '/' || *c == '\\') last = c;
    }
    if (!last) return true;
    char directory[1024];
    size_t length = static_cast<size_t>(last - path) + 1;
    if (length > 1023) length = 1023;
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    if (Exists(GetFilesystem<true>(), directory) == 2) return true;
    if (CreateDirectory(directory, true, false)) return true;
    return Exists(GetFilesystem<true>(), directory) != 0;
}

}  // namespace File

namespace Streaming {

bool DoesFileExistOnDisk(const char* path) {
    return path && Ostrel::File::Exists(Ostrel::File::GetFilesystem<true>(), path) == 1;
}

bool DoesFolderExistOnDisk(const char* path) {
    return path && Ostrel::File::Exists(Ostrel::File::GetFilesystem<true>(), path) == 2;
}

bool IsStreamingMode() {
    return s_streamingReady != 0;
}

}  // namespace Streaming
}  // namespace Ostrel

namespace System_File {

bool LoadFile(Ostrel::File::StreamRecord* record, void** data, unsigned* size) {
    if (!record || !data) return false;
    Ostrel::File::FileInfo info{};
    if (!Ostrel::File::GetFileInfo(record, &info) || info.size <= 0 || info.size >= INT32_MAX) return false;
    auto* buffer = static_cast<char*>(Ostrel::Memory::Allocate(static_cast<uint32_t>(info.size + 1)));
    if (!buffer) return false;
    if (!Ostrel::File::Read(record, buffer, 0, static_cast<int32_t>(info.size), 0)) {
        Ostrel::Memory::Free(buffer);
        return false;
    }
    buffer[info.size] = '\0';
    *data = buffer;
    if (size) *size = static_cast<unsigned>(info.size);
    return true;
}

bool LoadFile(const char* path, void** data, unsigned* size, int32_t extraMode) {
    Ostrel::File::StreamRecord* record = nullptr;
    if (!Ostrel::File::Open(path, extraMode | Ostrel::File::MODE_READ | Ostrel::File::MODE_OPEN_EXISTING,
                            record)) {
        return false;
    }
    const bool result = LoadFile(record, data, size);
    Ostrel::File::Close(record);
    return result;
}

bool UnloadFile(void* data) {
    Ostrel::Memory::Free(data);
    return true;
}

}  // namespace System_File
