// Preallocation, sparse files (not supported on this layer) and the file-lock switch.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Ostrel/Memory.h"
#include "Ostrel/String.h"
#include "PosixInternal.h"

namespace System_File {

using namespace Ostrel::File;
using Ostrel::String::QuickFormat;
using Stacked::Execute;
using Stacked::FileParms;
using Stacked::MakeParms;

uint8_t s_EnableFileLocks = 0;

bool EnableFileLocking(bool on) {
    const bool previous = s_EnableFileLocks != 0;
    s_EnableFileLocks = on ? 1 : 0;
    return previous;
}

bool PreallocateFast(StreamRecord* record, PreallocParms* parms) {
    if (geteuid() != 0) return false;
    if (!record || !parms) return false;
    const int64_t size = parms->size;
    if (size > 0 && fallocate(record->fd, 0, 0, size) != 0) {
        // Not every file system allocates directly; the library call falls back to writing.
        const int error = posix_fallocate(record->fd, 0, size);
        if (error != 0) {
            SetSystemError(k_errorSystem + error, error,
                           QuickFormat<1024>("PreallocateFast/Posix - preallocate - %s", record->path));
            return false;
        }
    }
    if (ftruncate(record->fd, size) != 0) {
        const int error = errno;
        SetSystemError(k_errorSystem + error, error,
                       QuickFormat<1024>("PreallocateFast/Posix - setsize - %s", record->path));
        return false;
    }
    record->infoValid = 0;
    parms->state = 4;
    return true;
}

bool PreallocateSlow(StreamRecord* record, PreallocParms* parms) {
    if (!record || !parms) return false;
    int32_t block = parms->chunkSize;
    if (block < 1000000) block = 1000000;
    if (block > 100000000) block = 100000000;
    void* zeros = Ostrel::Memory::Allocate(static_cast<uint32_t>(block), 1);
    if (!zeros) {
        SetError(k_errorNotSupported, QuickFormat<1024>("PreallocateSlow - filewrite - %s", record->path));
        return false;
    }
    int64_t current = Ostrel::File::GetFileInfo(record)->size;
    bool result = false;
    if (current > parms->size) {
        Ostrel::File::SetEOF(record, parms->size, 0);
        parms->state = 3;
        result = true;
    } else {
        bool failed = false;
        while (current < parms->size) {
            const int64_t left = parms->size - current;
            int32_t count = static_cast<int32_t>(left < block ? left : block);
            if (!Ostrel::File::Write(record, zeros, current, &count, 0)) {
                SetError(k_errorNotSupported,
                         QuickFormat<1024>("PreallocateSlow - filewrite - %s", record->path));
                failed = true;
                break;
            }
            current += count;
            if (parms->progress && !parms->progress(current, parms->userData)) {
                parms->state = 5;
                SetError(k_errorNotSupported,
                         QuickFormat<1024>("PreallocateSlow - canceled - %s", record->path));
                failed = true;
                break;
            }
        }
        if (!failed && current == parms->size) {
            parms->state = 3;
            result = true;
        }
    }
    Ostrel::Memory::Free(zeros);
    return result;
}

bool PreallocateFast(const char* path, int32_t mode, PreallocParms* parms) {
    StreamRecord* record = nullptr;
    if (!Ostrel::File::EnsureFileDirectoryExists(path) || !Ostrel::File::Open(path, mode, record)) {
        SetError(k_errorCannotOpen, QuickFormat<1024>("PreallocateFast/Posix - open - %s", path ? path : ""));
        return false;
    }
    const bool result = PreallocateFast(record, parms);
    Ostrel::File::Close(record);
    return result;
}

bool PreallocateSlow(const char* path, int32_t mode, PreallocParms* parms) {
    FileSystemPtr stack = GetFilesystem<true>();
    if (!Ostrel::File::EnsureFileDirectoryExists(path)) return false;
    StreamRecord* record = nullptr;
    if (!Ostrel::File::Open(stack, path, mode, nullptr, record)) return false;
    const bool result = PreallocateSlow(record, parms);
    FileParms p = MakeParms(Stacked::kClose);
    p.stream = record;
    Execute(stack, &p);
    return result;
}

}  // namespace System_File

namespace Ostrel {
namespace File {

using System_File::Stacked::Execute;
using System_File::Stacked::FileParms;
using System_File::Stacked::GetDefault;
using System_File::Stacked::MakeParms;

bool Preallocate(StreamRecord* record, PreallocParms* parms) {
    if (!record) return false;
    if ((record->mode & MODE_PREALLOCATE_FAST) && System_File::PreallocateFast(record, parms)) return true;
    if (record->mode & MODE_PREALLOCATE_SLOW) return System_File::PreallocateSlow(record, parms);
    return false;
}

bool Preallocate(const char* path, int32_t mode, PreallocParms* parms) {
    bool fast = false;
    if (mode & MODE_PREALLOCATE_FAST) fast = System_File::PreallocateFast(path, mode, parms);
    if ((mode & MODE_PREALLOCATE_SLOW) && !fast) return System_File::PreallocateSlow(path, mode, parms);
    return fast;
}

bool Create(const char* path, int32_t mode, PreallocParms* parms) {
    if (mode & (MODE_PREALLOCATE_FAST | MODE_PREALLOCATE_SLOW)) {
        // A request without parameters has no size to reach.
        if (!parms) return false;
        if ((mode & MODE_PREALLOCATE_FAST) && System_File::PreallocateFast(path, mode, parms)) return true;
        return (mode & MODE_PREALLOCATE_SLOW) && System_File::PreallocateSlow(path, mode, parms);
    }
    StreamRecord* record = nullptr;
    const bool opened = Open(path, mode, record);
    if (opened) Close(record);
    if (parms) parms->state = opened ? 2 : 1;
    return opened;
}

bool CheckSparseFileSupport(const char* path) {
    FileParms p = MakeParms(System_File::Stacked::kCheckSparseFileSupport);
    p.name = path;
    p.sparseSupported = 0;
    return Execute(GetDefault(), &p) && p.sparseSupported;
}

bool SetSparseFile(StreamRecord* record, bool sparse) {
    FileParms p = MakeParms(System_File::Stacked::kSetSparseFile);
    p.stream = record;
    p.sparse = sparse ? 1 : 0;
    return Execute(GetDefault(), &p);
}

bool SetSparseRange(StreamRecord* record, int64_t offset, int64_t length) {
    FileParms p = MakeParms(System_File::Stacked::kSetSparseRange);
    p.stream = record;
    p.offset = offset;
    p.length = length;
    return Execute(GetDefault(), &p);
}

}  // namespace File
}  // namespace Ostrel
