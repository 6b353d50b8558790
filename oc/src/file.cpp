/*
 * Wraps Linux file descriptors and path calls, turning errno into ocResult values. An ocFile owns
 * its descriptor, with -1 meaning closed, and closes it on destruction or when another file is
 * moved in. Reads and writes make one system call and report the count moved, which may be less
 * than asked; the copy function loops until done. Flushing many files goes through the kernel's
 * asynchronous fsync in batches, with plain fsync as the fallback for whatever that did not
 * complete.
 */
#include "oc/file.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "oc/multitostring.h"

namespace {

const ocResult kInvalidArgument = ocInternalResult(ocInternalCode::InvalidArgument);
const ocResult kTooLarge = ocInternalResult(ocInternalCode::ResultTooLarge);

// Indexed by the open mode, so the order must match the enum values 0 to 8; ocOpenFile rejects
// larger values before using it.
const int kModeFlags[9] = {
    O_WRONLY | O_CREAT,
    O_RDWR | O_CREAT,
    O_RDONLY,
    O_RDWR,
    O_WRONLY | O_CREAT | O_TRUNC,
    O_RDWR | O_CREAT | O_TRUNC,
    O_WRONLY | O_APPEND | O_CREAT,
    O_RDWR | O_APPEND | O_CREAT,
    O_WRONLY | O_APPEND | O_CREAT,
};

// Fills the attributes from stat data. The path serves only the hidden flag, so a null path leaves
// that flag clear.
void fillAttributes(const struct stat& st, const char* path, ocFileAttributes& a) {
    a.flags = 0;
    if (path) {
        // Keeps the start of the last component: "/home/u/.cfg" gives ".cfg" and counts as hidden,
        // while a path ending in a slash leaves an empty name and does not.
        const char* name = path;
        for (const char* p = path; *p; ++p)
            if (*p == '/' || *p == '\\') name = p + 1;
        if (name[0] == '.') a.flags |= ocFileAttributeHidden;
    }
    // One permission class decides, as in the kernel's own check: an owner without the owner write
    // bit is read-only even if the group bit is set. Only the real user and group ids are
    // compared.
    mode_t writeBit;
    if (st.st_uid == getuid())
        writeBit = S_IWUSR;
    else if (st.st_gid == getgid())
        writeBit = S_IWGRP;
    else
        writeBit = S_IWOTH;
    if (!(st.st_mode & writeBit)) a.flags |= ocFileAttributeReadOnly;
    if (S_ISDIR(st.st_mode)) {
        a.flags |= ocFileAttributeDirectory;
        a.size = 0;
    } else {
        a.size = uint64_t(st.st_size);
    }
    // struct stat carries no creation time, so zero is given.
    a.creationTime = ocSystemTime(0);
    a.accessTime = ocPosixTimeToSystemTime(st.st_atim);
    a.modificationTime = ocPosixTimeToSystemTime(st.st_mtim);
}

// Writes all of data; a short write continues with the rest.
bool writeAll(int fd, const char* data, size_t n) {
    while (n) {
        const ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero return sets no errno, so one is supplied; the caller builds its result from
        // errno.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        data += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

ocFile& ocFile::operator=(ocFile&& other) {
    // Without this test a self-move would close the descriptor and then keep -1.
    if (this != &other) {
        ocCloseFile(*this);
        fd = other.fd;
        // Ownership moves: leaving the number in other would make both objects close the same
        // descriptor.
        other.fd = -1;
    }
    return *this;
}

ocFile::~ocFile() {
    ocCloseFile(*this);
}

// Overwrites file.fd without closing it, so the file must not hold an open descriptor on entry. On
// failure the file is left as it was.
ocResult ocOpenFile(ocFile& file, const char* path, ocFileOpenMode mode, ocFileOpenFlags flags) {
    if (uint32_t(mode) > 8) return kInvalidArgument;
    const int fd = open(path, kModeFlags[mode] | O_CLOEXEC, 0666);
    if (fd < 0) return ocErrnoResult();
    file.fd = fd;
    // The page cache cannot be switched off per descriptor; ask the kernel to drop this file's pages.
    if (flags & ocFileOpenNoCache) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // O_APPEND moves the position only when a write happens; seeking now makes ocGetFilePos report
    // the end straight away.
    if (mode == ocFileAppend || mode == ocFileReadAppend) lseek(fd, 0, SEEK_END);
    return ocResult::Success;
}

// Setting fd to -1 makes a second close harmless, which the destructor relies on after an explicit
// close.
void ocCloseFile(ocFile& file) {
    if (file.fd != -1) close(file.fd);
    file.fd = -1;
}

bool ocIsFileOpen(const ocFile& file) {
    return file.fd != -1;
}

// One read call: fewer bytes than asked is still Success, and Success with read at 0 means end of
// file when count is not zero.
ocResult ocReadFile(ocFile& file, void* buffer, uint32_t count, uint32_t& read) {
    const ssize_t r = ::read(file.fd, buffer, count);
    if (r < 0) {
        read = 0;
        return ocErrnoResult();
    }
    read = uint32_t(r);
    return ocResult::Success;
}

ocResult ocWriteFile(ocFile& file, const void* data, uint32_t count, uint32_t& written) {
    const ssize_t w = ::write(file.fd, data, count);
    if (w < 0) {
        written = 0;
        return ocErrnoResult();
    }
    written = uint32_t(w);
    return ocResult::Success;
}

// pread takes its own offset and leaves the file position alone, so it does not disturb ocReadFile
// on the same file.
ocResult ocReadFileAt(ocFile& file, void* buffer, uint32_t count, uint64_t offset, uint32_t& read) {
    const ssize_t r = pread(file.fd, buffer, count, off_t(offset));
    if (r < 0) {
        read = 0;
        return ocErrnoResult();
    }
    read = uint32_t(r);
    return ocResult::Success;
}

// Leaves the file position alone. On Linux a descriptor opened with O_APPEND makes pwrite append
// whatever the offset says.
ocResult ocWriteFileAt(ocFile& file, const void* data, uint32_t count, uint64_t offset, uint32_t& written) {
    const ssize_t w = pwrite(file.fd, data, count, off_t(offset));
    if (w < 0) {
        written = 0;
        return ocErrnoResult();
    }
    written = uint32_t(w);
    return ocResult::Success;
}

ocResult ocFlushFile(ocFile& file) {
    return fsync(file.fd) == 0 ? ocResult::Success : ocErrnoResult();
}

namespace {
constexpr uint32_t kSyncsAtOnce = 64;

// Contexts for the kernel's asynchronous fsync, kept for the next flush: destroying one waits for
// the kernel to retire it, tens of milliseconds. A forked child cannot use its parent's.
struct SyncContexts {
    std::mutex mutex;
    std::vector<aio_context_t> spare;
    pid_t owner = 0;
};

SyncContexts& Contexts() {
    static SyncContexts* contexts = new SyncContexts;  // never destroyed: a flush may run at exit
    return *contexts;
}

// Returns a spare context or creates one; 0 means none could be had and the caller must use plain
// fsync.
aio_context_t TakeContext() {
    SyncContexts& c = Contexts();
    {
        std::lock_guard<std::mutex> hold(c.mutex);
        // After a fork the child inherits this list, but the contexts belong to the parent, so
        // they are forgotten without being destroyed. The initial owner 0 matches no process, so
        // the first call also passes here.
        if (c.owner != getpid()) {
            c.spare.clear();
            c.owner = getpid();
        }
        if (!c.spare.empty()) {
            const aio_context_t context = c.spare.back();
            c.spare.pop_back();
            return context;
        }
    }
    // io_setup requires the variable to be zero beforehand. The lock is already released, so a
    // slow setup does not hold up other flushes.
    aio_context_t context = 0;
    return syscall(SYS_io_setup, kSyncsAtOnce, &context) == 0 ? context : 0;
}

// Only an idle context may come back: a completion left in it would be taken for one of the next
// batch.
void GiveContext(aio_context_t context) {
    SyncContexts& c = Contexts();
    std::lock_guard<std::mutex> hold(c.mutex);
    if (c.owner == getpid()) c.spare.push_back(context);
}

// The files' syncs in flight together, a batch at a time.
void FlushTogether(ocFile* const* files, uint32_t count, ocResult* results) {
    // 130 files run as batches of 64, 64 and 2. A batch of one skips the context, since there is
    // nothing to run alongside it.
    for (uint32_t first = 0; first < count; first += kSyncsAtOnce) {
        const uint32_t n = count - first < kSyncsAtOnce ? count - first : kSyncsAtOnce;
        bool reaped[kSyncsAtOnce] = {};
        // The kernel's asynchronous fsync runs each sync on a worker of its own, without a thread
        // of ours.
        const aio_context_t context = n > 1 ? TakeContext() : 0;
        if (context != 0) {
            iocb blocks[kSyncsAtOnce];
            iocb* submit[kSyncsAtOnce];
            for (uint32_t i = 0; i < n; ++i) {
                std::memset(&blocks[i], 0, sizeof blocks[i]);
                blocks[i].aio_fildes = uint32_t(files[first + i]->fd);
                blocks[i].aio_lio_opcode = IOCB_CMD_FSYNC;
                // Completions arrive in no fixed order; this index leads each event back to its
                // file and result.
                blocks[i].aio_data = i;
                submit[i] = &blocks[i];
            }
            long submitted = 0;
            // io_submit may accept only part of the list, so the call repeats from the first block
            // not yet taken.
            while (submitted < long(n)) {
                const long k = syscall(SYS_io_submit, context, long(n) - submitted, submit + submitted);
                if (k <= 0) break;  // a file system without it: the rest sync one by one below
                submitted += k;
            }
            long got = 0;
            while (got < submitted) {
                io_event events[kSyncsAtOnce];
                // Waits for at least one event and takes as many as are ready, up to those still
                // outstanding.
                const long k = syscall(SYS_io_getevents, context, 1, submitted - got, events, nullptr);
                if (k < 0 && errno == EINTR) continue;
                if (k <= 0) break;
                for (long e = 0; e < k; ++e) {
                    const uint32_t i = uint32_t(events[e].data);
                    // The kernel reports failure as a negative errno: res -5 becomes
                    // ocPosixResult(5).
                    results[first + i] = events[e].res == 0 ? ocResult::Success : ocPosixResult(int(-events[e].res));
                    reaped[i] = true;
                }
                got += k;
            }
            // Only a fully drained context is kept for reuse.
            if (got == submitted) {
                GiveContext(context);
            } else {
                syscall(SYS_io_destroy, context);  // waits for what is still in flight before the blocks go
            }
        }
        // Covers files that were never submitted, whose completion was not collected, or that had
        // no context, so each result is filled.
        for (uint32_t i = 0; i < n; ++i)
            if (!reaped[i]) results[first + i] = ocFlushFile(*files[first + i]);
    }
}
}  // namespace

void ocFlushFiles(ocFile* const* files, uint32_t count, ocResult* results) {
    FlushTogether(files, count, results);
}

// A failed fstat gives 0, the same as an empty file.
uint64_t ocGetFileSize(ocFile& file) {
    struct stat st;
    return fstat(file.fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

ocResult ocSetFileSize(ocFile& file, uint64_t size) {
    return ftruncate(file.fd, off_t(size)) == 0 ? ocResult::Success : ocErrnoResult();
}

// A failed lseek returns -1, which becomes the largest uint64_t value.
uint64_t ocGetFilePos(ocFile& file) {
    return uint64_t(lseek(file.fd, 0, SEEK_CUR));
}

ocResult ocSetFilePos(ocFile& file, uint64_t pos) {
    return lseek(file.fd, off_t(pos), SEEK_SET) >= 0 ? ocResult::Success : ocErrnoResult();
}

// Asks procfs which path the descriptor refers to. The buffer is written only on success.
ocResult _ocGetDescriptorPath(int fd, char* buffer, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[1024] = {};
    // readlink adds no NUL; the zeroed array and the byte held back supply it.
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return ocErrnoResult();
    // The NUL needs room too: a path of 9 characters fits size 10, one of 10 does not.
    if (size_t(n) >= size) return kTooLarge;
    memcpy(buffer, path, size_t(n) + 1);
    return ocResult::Success;
}

ocResult ocGetFileAttributes(const char* path, ocFileAttributes& attributes) {
    struct stat st;
    if (stat(path, &st) != 0) return ocErrnoResult();
    fillAttributes(st, path, attributes);
    return ocResult::Success;
}

ocResult ocGetFileAttributes(ocFile& file, ocFileAttributes& attributes) {
    struct stat st;
    if (fstat(file.fd, &st) != 0) return ocErrnoResult();
    char path[1024];
    // A descriptor without a readable path still yields attributes, just without the hidden flag.
    const bool known = _ocGetDescriptorPath(file.fd, path, sizeof path) == ocResult::Success;
    fillAttributes(st, known ? path : nullptr, attributes);
    return ocResult::Success;
}

ocResult ocGetFilePath(ocFile& file, char* buffer, size_t size) {
    return _ocGetDescriptorPath(file.fd, buffer, size);
}

// The creation time is ignored. UTIME_OMIT keeps a timestamp unchanged, so a null pointer leaves
// that time alone.
ocResult ocSetFileTimes(ocFile& file, const ocSystemTime*, const ocSystemTime* access,
                        const ocSystemTime* modification) {
    timespec times[2];
    times[0] = access ? ocPosixTimeFromSystemTime(*access) : timespec{0, UTIME_OMIT};
    times[1] = modification ? ocPosixTimeFromSystemTime(*modification) : timespec{0, UTIME_OMIT};
    return futimens(file.fd, times) == 0 ? ocResult::Success : ocErrnoResult();
}

// True for regular files only, after following symbolic links; a directory or a null path gives
// false.
bool ocFileExists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

ocResult ocRemoveFile(const char* path) {
    return unlink(path) == 0 ? ocResult::Success : ocErrnoResult();
}

ocResult ocRenameFile(const char* oldPath, const char* newPath) {
    return rename(oldPath, newPath) == 0 ? ocResult::Success : ocErrnoResult();
}

// Copies contents, not permissions or times. After a read or write error the partly written target
// stays in place.
ocResult ocCopyFile(const char* source, const char* target, bool overwrite) {
    if (!overwrite && ocFileExists(target)) return kInvalidArgument;
    const int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return ocErrnoResult();
    const int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        // Taken before close, which may change errno.
        const ocResult r = ocErrnoResult();
        close(in);
        return r;
    }
    ocResult result = ocResult::Success;
    struct stat st;
    if (fstat(in, &st) == 0 && st.st_size > 0) {
        const uint64_t size = uint64_t(st.st_size);
        uint64_t copied = 0;
        char block[4096];
        // The size seen at the start bounds the loop: 5000 bytes take one block of 4096 and one of
        // 904. If the source shrinks meanwhile, the zero read ends the copy early with Success.
        while (copied < size) {
            const ssize_t r = read(in, block, sizeof block);
            if (r < 0) {
                if (errno == EINTR) continue;
                result = ocErrnoResult();
                break;
            }
            if (r == 0) break;
            if (!writeAll(out, block, size_t(r))) {
                result = ocErrnoResult();
                break;
            }
            copied += uint64_t(r);
        }
    }
    close(in);
    close(out);
    return result;
}

// Creates the file as well as naming it, so the name is already taken on disk when this returns;
// only the descriptor is closed.
ocResult ocGetTempFileName(char* buffer, size_t size, const char* folder, const char* prefix) {
    // mkstemp needs the six X characters at the very end, so a cut-off template must be refused
    // before the call.
    if (ocMultiToString(buffer, size, folder, '/', prefix, "XXXXXX") >= size) return kTooLarge;
    const int fd = mkstemp(buffer);
    if (fd < 0) return ocErrnoResult();
    // Replaces the name with the path the kernel reports, in which symbolic links of the folder
    // are resolved and which may therefore be longer.
    char path[1024] = {};
    ocResult result = _ocGetDescriptorPath(fd, path, sizeof path);
    if (result == ocResult::Success) {
        if (strlen(path) < size)
            memcpy(buffer, path, strlen(path) + 1);
        else
            result = kTooLarge;
    }
    close(fd);
    return result;
}

// Compares whole results, so internal codes such as kTooLarge end up as the general failure.
ocFileResult ocGetFileResult(ocResult result) {
    if (result == ocResult::Success || result == ocPosixResult(0)) return ocFileResultSuccess;
    if (result == ocPosixResult(ENOENT)) return ocFileResultNotFound;
    if (result == ocPosixResult(EACCES)) return ocFileResultAccessDenied;
    if (result == ocPosixResult(EEXIST)) return ocFileResultAlreadyExists;
    if (result == ocPosixResult(ENOSPC)) return ocFileResultDiskFull;
    if (result == ocPosixResult(EAGAIN)) return ocFileResultTryAgain;
    return ocFileResultFailure;
}
