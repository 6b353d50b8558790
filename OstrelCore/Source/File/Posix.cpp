// The POSIX layer: the bottom layer of the usual stack, doing the real work on the system's files.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Ostrel/Memory.h"
#include "Ostrel/String.h"
#include "PosixInternal.h"

namespace System_File {

using Ostrel::File::FileInfo;
using Ostrel::File::StreamRecord;
using Ostrel::String::QuickFormat;
using namespace Ostrel::File;

namespace Stacked {

UnboundedPath::UnboundedPath(const char* path) : m_text(m_inline), m_length(0) {
    if (!path) path = "";
    m_length = std::strlen(path);
    if (m_length + 1 > sizeof m_inline) {
        m_text = static_cast<char*>(Ostrel::Memory::Allocate(static_cast<uint32_t>(m_length + 1)));
        if (!m_text) {
            m_text = m_inline;
            m_length = 0;
            m_inline[0] = '\0';
            return;
        }
    }
    for (size_t i = 0; i < m_length; ++i) m_text[i] = path[i] == '\\' ? '/' : path[i];
    m_text[m_length] = '\0';
}

UnboundedPath::~UnboundedPath() {
    if (m_text != m_inline) Ostrel::Memory::Free(m_text);
}

int64_t TimeFromSeconds(int64_t seconds) {
    return static_cast<int64_t>(static_cast<int32_t>(seconds)) * 1000000000LL - 946684800000000000LL;
}

int64_t SecondsFromTime(int64_t time) {
    if (time < -3094168447999999999LL) return -2147483648LL;
    if (time > 1200798846999999999LL) return 2147483647LL;
    return (time + 946684800000000000LL) / 1000000000LL;
}

void FillFromStats(StreamRecord* record, const struct stat& stats) {
    FileInfo& info = record->info;
    // While the streaming layer's unit is active it owns the sizes.
    const bool unitOwnsSizes = record->streamUnit && *static_cast<void**>(record->streamUnit);
    if (!unitOwnsSizes) {
        info.size = stats.st_size;
        info.storedSize = stats.st_size;
    }
    info.time = TimeFromSeconds(stats.st_mtime);
    info.modifyTime = info.time;
}

int32_t Exists(const char* path) {
    struct stat stats;
    if (!path || stat(path, &stats) != 0) return 0;
    return S_ISDIR(stats.st_mode) ? 2 : 1;
}

ScopedMaskMode::ScopedMaskMode(bool active) : m_previous(0), m_active(active) {
    if (active) m_previous = umask(0);
}

ScopedMaskMode::~ScopedMaskMode() {
    if (m_active) umask(static_cast<mode_t>(m_previous));
}

bool ChownSinglePath(const char* path) {
    const char* login = getlogin();
    if (!login) return false;
    struct passwd* user = getpwnam(login);
    if (!user) return false;
    return lchown(path, user->pw_uid, static_cast<gid_t>(-1)) == 0;
}

bool CreateSingleDir(const char* path) {
    struct stat stats;
    if (stat(path, &stats) == 0) return S_ISDIR(stats.st_mode);
    // The file-creation mask narrows these bits; nothing widens them afterwards.
    if (mkdir(path, 0777) != 0) return false;
    if (geteuid() == 0) ChownSinglePath(path);
    return true;
}

bool InternalLockFile(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    close(fd);
    SetError(k_errorCannotOpen, "Posix Open");
    return false;
}

}  // namespace Stacked

using namespace Stacked;

void s_UpdateFileInfoWithStats(StreamRecord* record, const struct stat& stats) {
    FillFromStats(record, stats);
    record->info.type = S_ISDIR(stats.st_mode) ? 2 : 1;
    record->infoValid = 1;
}

void s_UpdateFileInfo(StreamRecord* record) {
    record->infoValid = 0;
    struct stat stats;
    if (fstat(record->fd, &stats) != 0) {
        record->info.type = 0;
        return;
    }
    s_UpdateFileInfoWithStats(record, stats);
}

bool CheckSparseFileSupport(const FileSystemPtr&, FileParms*) {
    return false;
}

bool SetSparseFile(const FileSystemPtr&, FileParms*) {
    return false;
}

bool SetSparseRange(const FileSystemPtr&, FileParms*) {
    return false;
}

bool Close(const FileSystemPtr&, FileParms* p) {
    StreamRecord* record = p->stream;
    if (!record) return false;
    close(record->fd);
    Ostrel::Memory::Free(record);
    p->stream = nullptr;
    return true;
}

bool Create(const FileSystemPtr&, FileParms*) {
    SetError(k_errorNotSupported, "Posix Create - not supported");
    return false;
}

bool Exists(const FileSystemPtr&, FileParms* p) {
    UnboundedPath path(p->name);
    if (!p->info) p->info = &p->infoStorage;
    p->info->type = Stacked::Exists(path);
    return true;
}

bool Flush(const FileSystemPtr&, FileParms* p) {
    if (!p->stream) return false;
    return fsync(p->stream->fd) == 0 || fdatasync(p->stream->fd) == 0;
}

bool GetFileInfo(const FileSystemPtr&, FileParms* p) {
    if (p->name) {
        BoundedPath path(p->name);
        if (!p->info) p->info = &p->infoStorage;
        FileInfo* info = p->info;
        struct stat stats;
        if (stat(path, &stats) != 0) {
            info->type = 0;
            SetError(k_errorFailure, QuickFormat<1024>("Posix GetFileInfo (%d) - %s", errno, path.c_str()));
            return false;
        }
        info->name = nullptr;
        info->size = stats.st_size;
        info->storedSize = stats.st_size;
        info->time = TimeFromSeconds(stats.st_mtime);
        info->modifyTime = info->time;
        info->isRegular = (stats.st_mode & 0x8000) ? 1 : 0;
        if (stats.st_mode & 0x4000) {
            info->attributes = ATTRIBUTE_DIRECTORY;
            info->type = 2;
        } else {
            info->attributes = ATTRIBUTE_NORMAL;
            info->type = 1;
        }
        return true;
    }
    if (p->stream) {
        StreamRecord* record = p->stream;
        if (!record->infoValid || (record->mode & MODE_SHARE_WRITE)) s_UpdateFileInfo(record);
        p->info = &record->info;
        if (!record->info.name) record->info.name = record->path;
        return record->infoValid != 0;
    }
    SetError(k_errorFailure, "Posix GetFileInfo - no path or file");
    return false;
}

bool GetFreeSpace(const FileSystemPtr&, FileParms* p) {
    if (!p->name || !p->name[0]) {
        SetError(k_errorFailure, "Posix GetFreeSpace - no path");
        return false;
    }
    BoundedPath converted(p->name);
    char path[1024];
    std::memcpy(path, converted.c_str(), std::strlen(converted.c_str()) + 1);
    struct statvfs facts;
    // Missing components are cut off until an existing ancestor answers.
    while (statvfs(path, &facts) != 0) {
        char* separator = Ostrel::String::FindPathSeparatorReverse(path, sizeof path);
        if (!separator) {
            SetError(k_errorFailure,
                     QuickFormat<1024>("Posix GetFreeSpace (%d) - %s", errno, converted.c_str()));
            return false;
        }
        if (separator == path) {
            if (path[1] == '\0') {
                SetError(k_errorFailure,
                         QuickFormat<1024>("Posix GetFreeSpace (%d) - %s", errno, converted.c_str()));
                return false;
            }
            path[1] = '\0';
        } else {
            *separator = '\0';
        }
    }
    p->offset = static_cast<int64_t>(facts.f_frsize) * static_cast<int64_t>(facts.f_bavail);
    return true;
}

bool GetPos(const FileSystemPtr&, FileParms* p) {
    if (!p->stream) {
        SetError(k_errorFailure, "Posix GetPos - no file");
        return false;
    }
    const off_t position = lseek(p->stream->fd, 0, SEEK_CUR);
    if (position < 0) {
        SetError(k_errorFailure, QuickFormat<1024>("Posix GetPos (%d) - %s", errno, p->stream->path));
        return false;
    }
    p->offset = position;
    return true;
}

bool IsReadOnly(const FileSystemPtr&, FileParms* p) {
    if (Ostrel::File::Exists(p->name) != 1) {
        SetError(k_errorFailure,
                 QuickFormat<1024>("Posix IsReadOnly - not a file - %s", p->name ? p->name : ""));
        return false;
    }
    StreamRecord* record = nullptr;
    if (Ostrel::File::Open(GetFilesystem<true>(), p->name, MODE_WRITE | MODE_SHARE_WRITE | MODE_OPEN_EXISTING,
                           record)) {
        Ostrel::File::Close(record);
        SetError(k_errorFailure, QuickFormat<1024>("Posix IsReadOnly - writable - %s", p->name));
        return false;
    }
    return true;
}

bool CreateDirectory(const FileSystemPtr&, FileParms* p) {
    ScopedMaskMode mask(p->openPermissions != 0);
    if (!p->name) {
        SetError(k_errorFailure, "Posix CreateDirectory - no path");
        return false;
    }
    BoundedPath converted(p->name);
    const char* path = converted.c_str();
    if (!p->recursive) {
        if (CreateSingleDir(path)) return true;
        SetError(k_errorFailure, QuickFormat<1024>("Posix CreateDirectory (%d) - %s", errno, path));
        return false;
    }
    if (!path[0]) return true;
    char prefix[1024];
    const size_t length = std::strlen(path);
    for (size_t i = 0; i <= length; ++i) {
        if (path[i] != '/' && i != length) continue;
        // Prefixes up to and including each slash, then the whole path.
        const size_t n = i < length ? i + 1 : length;
        if (i == length && length > 0 && path[length - 1] == '/') break;
        std::memcpy(prefix, path, n);
        prefix[n] = '\0';
        if (!CreateSingleDir(prefix)) {
            SetError(k_errorFailure, QuickFormat<1024>("Posix CreateDirectory (%d) - %s", errno, prefix));
            return false;
        }
    }
    return true;
}

bool Move(const FileSystemPtr&, FileParms* p) {
    BoundedPath from(p->name);
    BoundedPath to(p->newName);
    struct stat stats;
    if (lstat(to, &stats) == 0) {
        SetError(k_errorFailure, QuickFormat<1024>("Posix Move - destination exists - %s", to.c_str()));
        return false;
    }
    if (rename(from, to) == 0) return true;
    const int error = errno;
    if (error == EXDEV) {
        if (Ostrel::File::Copy(from, to, false)) {
            Ostrel::File::Delete(from.c_str());
            return true;
        }
    }
    SetSystemError(k_errorFailure, error, QuickFormat<1024>("Posix Move (%d) - %s", error, from.c_str()));
    return false;
}

bool Copy(const FileSystemPtr&, FileParms* p) {
    BoundedPath from(p->name);
    BoundedPath to(p->newName);
    StreamRecord* source = nullptr;
    if (!Ostrel::File::Open(from, MODE_READ | MODE_SHARE_READ | MODE_OPEN_EXISTING, source)) {
        SetError(k_errorNotFound, QuickFormat<1024>("Posix Copy - cannot open source - %s", from.c_str()));
        return false;
    }
    StreamRecord* destination = nullptr;
    const int32_t destinationMode = MODE_WRITE | MODE_CREATE_ALWAYS | (p->overwrite ? 0 : MODE_CREATE_NEW);
    if (!Ostrel::File::Open(to, destinationMode, destination)) {
        Ostrel::File::Close(source);
        SetError(k_errorCannotOpen,
                 QuickFormat<1024>("Posix Copy - cannot open destination - %s", to.c_str()));
        return false;
    }
    const int64_t size = Ostrel::File::GetFileInfo(source)->size;
    constexpr int64_t k_chunk = 10485760;
    const int64_t bufferSize = size < k_chunk ? size : k_chunk;
    bool failed = false;
    if (size > 0) {
        void* buffer = Ostrel::Memory::Allocate(static_cast<uint32_t>(bufferSize));
        if (!buffer) {
            SetError(k_errorFailure, "Posix Copy - out of memory");
            failed = true;
        }
        int64_t offset = 0;
        while (!failed && offset < size) {
            const int64_t left = size - offset;
            int32_t count = static_cast<int32_t>(left < bufferSize ? left : bufferSize);
            if (!Ostrel::File::Read(source, buffer, offset, &count, 0)) {
                failed = true;
                break;
            }
            // The source ended before its recorded size: the copy is incomplete, and another read
            // would return nothing again.
            if (count == 0) {
                failed = true;
                break;
            }
            int32_t written = count;
            if (!Ostrel::File::Write(destination, buffer, offset, &written, 0)) {
                failed = true;
                break;
            }
            offset += written;
        }
        Ostrel::Memory::Free(buffer);
    }
    Ostrel::File::Close(source);
    Ostrel::File::Close(destination);
    if (failed) {
        Ostrel::File::Delete(to.c_str());
        return false;
    }
    return true;
}

bool Open(const FileSystemPtr&, FileParms* p) {
    const int32_t mode = p->mode;
    // A file meant to be preallocated is opened only once its preallocation was done.
    if ((mode & (MODE_PREALLOCATE_FAST | MODE_PREALLOCATE_SLOW)) && p->prealloc &&
        (p->prealloc->state == 1 || p->prealloc->state == 5)) {
        return false;
    }
    UnboundedPath path(p->name);
    if (!(mode & (MODE_READ | MODE_WRITE | MODE_SHARE_READ | MODE_SHARE_WRITE))) {
        SetError(k_errorFailure, QuickFormat<1024>("Posix Open - Bad file mode - %s", path.c_str()));
        return false;
    }
    int flags;
    if (!(mode & (MODE_READ | MODE_SHARE_READ))) {
        flags = O_WRONLY;
    } else if (mode & (MODE_WRITE | MODE_SHARE_WRITE)) {
        flags = O_RDWR;
    } else {
        flags = O_RDONLY;
    }
    if (!(mode & MODE_OPEN_EXISTING)) flags |= O_CREAT;
    if (mode & MODE_TRUNCATE) flags |= O_TRUNC;
    if (mode & MODE_CREATE_NEW) flags |= O_EXCL;
    if (mode & MODE_CREATE_ALWAYS) flags |= O_CREAT | O_TRUNC;
    flags |= O_CLOEXEC;

    // The file-creation mask narrows these bits.
    const int fd = open(path, flags, 0777);
    if (fd < 0) {
        const int error = errno;
        SetSystemError(k_errorCannotOpen, error,
                       QuickFormat<1024>("Posix Open (%d) - %s", error, path.c_str()));
        return false;
    }
    if (s_EnableFileLocks && (mode & MODE_WRITE) && !(mode & MODE_SHARE_READ) && !InternalLockFile(fd)) {
        return false;
    }
    if (mode & MODE_APPEND) lseek(fd, 0, SEEK_END);
    struct stat stats;
    if (fstat(fd, &stats) != 0 || S_ISDIR(stats.st_mode)) {
        const int error = errno;
        close(fd);
        SetSystemError(k_errorNotFound, error,
                       QuickFormat<1024>("Posix Read (%d) - File not found - %s", error, path.c_str()));
        return false;
    }
    if (mode & MODE_NOCACHE) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (mode & MODE_DELETE_ON_CLOSE) unlink(path);

    StreamRecord* record = p->stream;
    if (!record) {
        record = static_cast<StreamRecord*>(
            Ostrel::Memory::Allocate(static_cast<uint32_t>(sizeof(StreamRecord) + path.Length() + 1), 1));
        if (!record) {
            close(fd);
            SetError(k_errorFailure, QuickFormat<1024>("Posix Open - out of memory - %s", path.c_str()));
            return false;
        }
        record->path = reinterpret_cast<char*>(record + 1);
        std::memcpy(record->path, path.c_str(), path.Length() + 1);
        record->mode = mode;
    }
    record->fd = fd;
    record->info.name = record->path;
    FillFromStats(record, stats);
    record->info.type = 1;
    record->infoValid = 1;
    p->stream = record;
    return true;
}

bool Read(StreamRecord* record, void* buffer, int64_t offset, int32_t* count) {
    if (!count || *count == 0) return true;
    if (!record || !buffer || *count < 0) {
        if (count) *count = 0;
        SetError(k_errorFailure, "Posix Read - bad arguments");
        return false;
    }
    char* at = static_cast<char*>(buffer);
    int32_t left = *count;
    int32_t done = 0;
    bool result = true;
    while (left > 0) {
        const ssize_t n = offset < 0 ? read(record->fd, at, static_cast<size_t>(left))
                                     : pread(record->fd, at, static_cast<size_t>(left), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            SetSystemError(k_errorSystem + error, error,
                           QuickFormat<1024>("Posix Read (%d) - %s", error, record->path));
            result = false;
            break;
        }
        if (n == 0) {
            SetSystemError(k_errorEndOfFile, errno,
                           QuickFormat<1024>("Posix Read (%d) - End of File - %s", errno, record->path));
            break;
        }
        at += n;
        done += static_cast<int32_t>(n);
        left -= static_cast<int32_t>(n);
        if (offset >= 0) offset += n;
    }
    *count = done;
    return result;
}

bool Write(StreamRecord* record, const void* data, int64_t offset, int32_t* count) {
    if (!count || *count == 0) return true;
    if (!record || !data || *count < 0) {
        if (count) *count = 0;
        SetError(k_errorFailure, "Posix Write - bad arguments");
        return false;
    }
    record->infoValid = 0;
    const char* at = static_cast<const char*>(data);
    int32_t left = *count;
    int32_t done = 0;
    bool result = true;
    while (left > 0) {
        const ssize_t n = offset < 0 ? write(record->fd, at, static_cast<size_t>(left))
                                     : pwrite(record->fd, at, static_cast<size_t>(left), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            SetSystemError(k_errorSystem + error, error,
                           QuickFormat<1024>("Posix Write (%d) - %s", error, record->path));
            result = false;
            break;
        }
        if (n == 0) {
            SetSystemError(k_errorNoProgress, errno,
                           QuickFormat<1024>("Posix Write (%d) - %s", errno, record->path));
            result = false;
            break;
        }
        at += n;
        done += static_cast<int32_t>(n);
        left -= static_cast<int32_t>(n);
        if (offset >= 0) offset += n;
    }
    *count = done;
    return result;
}

bool Read(const FileSystemPtr&, FileParms* p) {
    return Read(p->stream, p->buffer, -1, &p->count);
}

bool ReadP(const FileSystemPtr&, FileParms* p) {
    return Read(p->stream, p->buffer, p->offset, &p->count);
}

bool Write(const FileSystemPtr&, FileParms* p) {
    return Write(p->stream, p->buffer, -1, &p->count);
}

bool WriteP(const FileSystemPtr&, FileParms* p) {
    return Write(p->stream, p->buffer, p->offset, &p->count);
}

bool RemoveDirectory(const FileSystemPtr&, FileParms* p) {
    if (!p->name) {
        SetError(k_errorFailure, "Posix RemoveDirectory - no path");
        return false;
    }
    BoundedPath path(p->name);
    // A cut path names another directory.
    if (path.WasCut()) return false;
    return rmdir(path) == 0;
}

bool SetCacheMode(const FileSystemPtr&, FileParms* p) {
    if (!p->stream) return false;
    Ostrel::File::Flush(p->stream);
    const int advice = (p->mode & MODE_NOCACHE) ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
    return posix_fadvise(p->stream->fd, 0, 0, advice) == 0;
}

namespace {

int WhenceOf(int32_t whence) {
    return whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
}

void SetPositionError(const char* operation, int error, const char* path) {
    SetSystemError(error == ENOSPC ? k_errorDiskFull : k_errorFailure, error,
                   QuickFormat<1024>("Posix %s (%d) - %s", operation, error, path));
}

}  // namespace

bool SetPos(const FileSystemPtr&, FileParms* p) {
    if (!p->stream) {
        SetError(k_errorFailure, "Posix SetPos - no file");
        return false;
    }
    if (lseek(p->stream->fd, p->offset, WhenceOf(p->whence)) < 0) {
        SetPositionError("SetPos", errno, p->stream->path);
        return false;
    }
    return true;
}

bool SetEOF(const FileSystemPtr&, FileParms* p) {
    StreamRecord* record = p->stream;
    if (!record) {
        SetError(k_errorFailure, "Posix SetEOF - no file");
        return false;
    }
    int64_t position = 0;
    if (!Ostrel::File::SetPos(record, p->offset, p->whence) || !Ostrel::File::GetPos(record, position)) {
        SetError(k_errorFailure, QuickFormat<1024>("Posix SetEOF - position - %s", record->path));
        return false;
    }
    record->infoValid = 0;
    if (ftruncate(record->fd, position) != 0) {
        SetPositionError("SetEOF", errno, record->path);
        return false;
    }
    return true;
}

bool SetAttributes(const FileSystemPtr&, FileParms* p) {
    int32_t mask = p->infoMask;
    const FileInfo* facts = p->info ? p->info : &p->infoStorage;
    if ((mask & 0x10) && p->stream) {
        const int64_t seconds = SecondsFromTime(facts->modifyTime);
        timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        if (futimes(p->stream->fd, times) != 0) {
            SetError(k_errorFailure,
                     QuickFormat<1024>("Posix SetFileModTime (%d) - %s", errno, p->stream->path));
            return false;
        }
        p->stream->info.modifyTime = facts->modifyTime;
        mask &= ~0x10;
    }
    if ((mask & 0x4) && p->name) {
        Ostrel::StringConversion_Passthrough::ToNative path(p->name);
        struct stat stats;
        if (stat(path, &stats) == 0) {
            mode_t bits = stats.st_mode & 07777;
            bits = (facts->attributes & ATTRIBUTE_READONLY) ? (bits & ~static_cast<mode_t>(0222))
                                                            : (bits | 0222);
            if (chmod(path, bits) != 0) {
                SetError(k_errorFailure,
                         QuickFormat<1024>("Posix SetAttributes (%d) - %s", errno, path.c_str()));
                return false;
            }
            mask &= ~0x4;
        }
    }
    return mask == 0;
}

bool Delete(const FileSystemPtr&, FileParms* p) {
    UnboundedPath path(p->name);
    return unlink(path) == 0;
}

bool Shutdown(const FileSystemPtr&, FileParms*) {
    return true;
}

namespace Stacked {

const Functions s_basestack = {{
    System_File::CheckSparseFileSupport,
    System_File::SetWorkingDirectory,
    System_File::Close,
    System_File::Create,
    System_File::GetWorkingDirectory,
    System_File::ProcessDirFast,
    System_File::Exists,
    System_File::Flush,
    System_File::GetFileInfo,
    System_File::GetFreeSpace,
    System_File::GetPos,
    System_File::GetRootChars,
    System_File::IsAbsolutePath,
    System_File::IsReadOnly,
    System_File::MakeAbsolutePath,
    System_File::CreateDirectory,
    System_File::Move,
    System_File::Copy,
    System_File::Open,
    System_File::Read,
    System_File::ReadP,
    System_File::RemoveDirectory,
    System_File::SetCacheMode,
    System_File::SetEOF,
    System_File::SetAttributes,
    System_File::SetPos,
    System_File::SetSparseFile,
    System_File::SetSparseRange,
    System_File::Delete,
    System_File::Write,
    System_File::WriteP,
    System_File::Shutdown,
}};

}  // namespace Stacked
}  // namespace System_File
