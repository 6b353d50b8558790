// Every path is walked from an open descriptor of the installation folder, so that a link planted
// below it is met as a link (and refused or replaced), never passed through.
#include <vesk/memory.h>
#include "common/log.h"
#include "loose_file/install_path.h"
#include "loose_file/loose_file.h"

#include <oc/directory.h>
#include <oc/path.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
constexpr size_t kPathSize = 1024;
constexpr mode_t kFolderMode = 0755;

bool IsSep(char c) {
    return c == '/' || c == '\\';
}

// The components of a relative path, "/"-joined in out (separators of either kind, empty and "."
// components dropped); false for an absolute path, a ".." component or a path too long.
bool Components(const char* relative, char (&out)[kPathSize], size_t& lastStart) {
    if (relative == nullptr || IsSep(relative[0])) return false;
    size_t n = 0;
    lastStart = 0;
    for (const char* p = relative; *p != 0;) {
        while (IsSep(*p)) ++p;
        const char* s = p;
        while (*p != 0 && !IsSep(*p)) ++p;
        const size_t len = size_t(p - s);
        if (len == 0 || (len == 1 && s[0] == '.')) continue;
        if (len == 2 && s[0] == '.' && s[1] == '.') return false;
        if (n + len + 2 > sizeof out) return false;
        if (n != 0) out[n++] = '/';
        lastStart = n;
        std::memcpy(out + n, s, len);
        n += len;
    }
    out[n] = 0;
    return n != 0;
}

// A folder below dir by one name, never through a link; -1 with errno ELOOP for a link and ENOTDIR
// for something else.
int OpenFolder(int dir, const char* name) {
    const int fd = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fd;
        close(fd);
        errno = ENOTDIR;
        return -1;
    }
    if (errno == ENOTDIR || errno == ELOOP) {
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    return -1;
}

// The kernel's own beneath-and-no-links resolution of a folder path; -1 when it is not there, not a
// folder all the way, holds a link, or the kernel lacks the call (the walk then tells which).
int OpenBeneath(int root, const char* folders) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return int(syscall(SYS_openat2, root, folders, &how, sizeof how));
#else
    (void)root;
    (void)folders;
    return -1;
#endif
}

// The folder of one name below dir (which stays open), never through a link: with make, made when
// missing and made in place of a link; -1 with the result when there is none.
int Step(int dir, const char* name, bool make, const char* relative, veskResult& result, int& osError) {
    int next = OpenFolder(dir, name);
    if (next < 0 && make && (errno == ELOOP || errno == ENOENT)) {
        if (errno == ELOOP) {
            // Where the build has a folder: the link goes, what it points to stays untouched.
            if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
                const int error = errno;
                VESK_LOG_ERROR("Failed to remove the link '%s' on the way to '%s'. Error (%d): %s", name,
                               relative, error, std::strerror(error));
                osError = error;
                result = veskInstallPathErrno(error);
                return -1;
            }
            VESK_LOG_WARNING("Replaced the link '%s' on the way to '%s' by a folder.", name, relative);
        }
        if (mkdirat(dir, name, kFolderMode) != 0 && errno != EEXIST) {
            const int error = errno;
            VESK_LOG_ERROR("Failed to create the folder '%s' on the way to '%s'. Error (%d): %s", name,
                           relative, error, std::strerror(error));
            osError = error;
            result = veskInstallPathErrno(error);
            return -1;
        }
        next = OpenFolder(dir, name);
    }
    if (next >= 0) {
        result = veskSuccess;
        return next;
    }
    const int error = errno;
    if (!make && (error == ENOENT || error == ELOOP || error == ENOTDIR)) {
        result = veskNotFound;
        return -1;
    }
    // A file where the build has a folder: a conflict no repair mends.
    VESK_LOG_ERROR("Cannot reach the folder '%s' on the way to '%s'. Error (%d): %s", name, relative, error,
                   std::strerror(error));
    osError = error;
    result = error == ENOTDIR ? veskPathConflict : veskInstallPathErrno(error);
    return -1;
}

// Walks the folders one name at a time from root (which stays open); the last folder's descriptor
// (never root itself: folders is not empty) or -1 with the result.
int Walk(int root, char* folders, bool make, const char* relative, veskResult& result, int& osError) {
    int dir = root;
    result = veskSuccess;
    for (char* p = folders; *p != 0 && dir >= 0;) {
        char* s = p;
        while (*p != 0 && *p != '/') ++p;
        const bool more = *p == '/';
        *p = 0;
        const int next = Step(dir, s, make, relative, result, osError);
        if (dir != root) close(dir);
        dir = next;
        if (more) *p++ = '/';
    }
    return dir;
}
}  // namespace

veskResult veskInstallPathErrno(int error) {
    switch (error) {
        case 0:
            return veskSuccess;
        case ENOSPC:
        case EDQUOT:
            return veskDiskFull;
        case EACCES:
        case EPERM:
        case EROFS:
            return veskAccessDenied;
        case EEXIST:
        case ENOTEMPTY:
        case EISDIR:
        case ENOTDIR:
            return veskPathConflict;
        case ENOENT:
            return veskNotFound;
        case ENAMETOOLONG:
            return veskPathTooLong;
        default:
            return veskUnknownFailure;
    }
}

void veskInstallPathLogRefusal(const char* relative) {
    const char* why = "too long for the installation folder";
    if (relative == nullptr || relative[0] == 0) {
        why = "that is empty";
    } else if (IsSep(relative[0]) || ocIsRootPath(relative)) {
        why = "outside the installation folder";
    } else {
        // The depth below the folder, component by component: below zero the path leaves it.
        long depth = 0;
        bool dotDot = false, leaves = false;
        for (const char* p = relative; *p != 0;) {
            while (IsSep(*p)) ++p;
            const char* s = p;
            while (*p != 0 && !IsSep(*p)) ++p;
            const size_t len = size_t(p - s);
            if (len == 0 || (len == 1 && s[0] == '.')) continue;
            if (len == 2 && s[0] == '.' && s[1] == '.') {
                dotDot = true;
                leaves |= --depth < 0;
            } else {
                ++depth;
            }
        }
        if (leaves)
            why = "outside the installation folder";
        else if (dotDot)
            why = "with a '..' component (refused even where it stays inside the installation folder)";
    }
    VESK_LOG_ERROR("Refusing loose file path '%s' %s.", relative != nullptr ? relative : "", why);
}

namespace {
std::atomic<uint64_t> g_folderSerial{0};
}  // namespace

veskInstallFolder::~veskInstallFolder() {
    Close();
}

void veskInstallFolder::Close() {
    const int fd = m_fd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) close(fd);
    delete[] m_text;
    m_text = nullptr;
    m_serial = 0;
    std::lock_guard<std::mutex> hold(m_failureLock);
    m_failed = 0;
}

veskResult veskInstallFolder::Open(const char* text) {
    Close();
    const size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n >= kPathSize) {
        VESK_LOG_ERROR("The installation folder '%.64s...' is too long.", text);
        return veskInvalidParameter;
    }
    m_text = new char[n + 1];
    if (n != 0) std::memcpy(m_text, text, n);
    m_text[n] = 0;
    m_serial = g_folderSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    veskResult ignored = veskSuccess;
    Descriptor(false, ignored);  // a folder not there yet is opened when something is made in it
    return veskSuccess;
}

int veskInstallFolder::Descriptor(bool make, veskResult& result) const {
    int fd = m_fd.load(std::memory_order_acquire);
    result = veskSuccess;
    if (fd >= 0) return fd;
    const char* text = m_text != nullptr && m_text[0] != 0 ? m_text : ".";
    // The folder itself may be a link: it is the caller's choice.
    fd = open(text, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make && text[0] != '.') {
        // The installation folder is the caller's path to make, links and all.
        const ocResult made = ocCreateDirectory(text, true);
        fd = made == ocResult::Success ? open(text, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        if (made != ocResult::Success && made.Value() > kOcPosixResultBase)
            errno = int(made.Value() - kOcPosixResultBase);
    }
    if (fd < 0) {
        const int error = errno;
        if (!make && error == ENOENT) {
            result = veskNotFound;
            return -1;
        }
        VESK_LOG_ERROR("Failed to open the installation folder '%s'. Error (%d): %s", text, error,
                       std::strerror(error));
        result = Fail("", error, veskInstallPathErrno(error));
        return -1;
    }
    // Two threads that met a folder not open yet: the first open is the folder's.
    int expected = -1;
    if (!m_fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
        close(fd);
        fd = expected;
    }
    return fd;
}

namespace {
thread_local veskInstallFailureHold* t_hold = nullptr;
}  // namespace

veskInstallFailureHold::veskInstallFailureHold() : m_outer(t_hold) {
    t_hold = this;
}

veskInstallFailureHold::~veskInstallFailureHold() {
    t_hold = m_outer;
}

veskResult veskInstallFailureHold::Keep(veskResult result) const {
    if (m_folder == nullptr) return result;
    // Kept as the outer hold, if any, would have been given it.
    if (m_outer != nullptr) {
        m_outer->m_folder = m_folder;
        m_outer->m_last = m_last;
    } else {
        m_folder->Keep(m_last);
    }
    return result;
}

veskResult veskInstallFolder::Fail(const char* relative, int error, veskResult result) const {
    veskInstallFailure failure;
    failure.result = result;
    failure.error = error;
    const char* text = m_text != nullptr ? m_text : "";
    const bool below = relative != nullptr && relative[0] != 0;
    std::snprintf(failure.path, sizeof failure.path, "%s%s%s", text, below && text[0] != 0 ? "/" : "",
                  below ? relative : "");
    if (veskInstallFailureHold* hold = t_hold) {
        hold->m_folder = this;
        hold->m_last = failure;
        return result;
    }
    Keep(failure);
    return result;
}

void veskInstallFolder::Keep(const veskInstallFailure& failure) const {
    std::lock_guard<std::mutex> hold(m_failureLock);
    for (uint32_t i = 0; i < m_failed; ++i)
        if (m_failures[i].result == failure.result) return;
    if (m_failed < kKeptFailures) m_failures[m_failed++] = failure;
}

bool veskInstallFolder::FirstFailure(veskInstallFailure& failure) const {
    std::lock_guard<std::mutex> hold(m_failureLock);
    if (m_failed != 0) failure = m_failures[0];
    return m_failed != 0;
}

bool veskInstallFolder::FailureFor(veskResult result, veskInstallFailure& failure) const {
    std::lock_guard<std::mutex> hold(m_failureLock);
    for (uint32_t i = 0; i < m_failed; ++i)
        if (m_failures[i].result == result) {
            failure = m_failures[i];
            return true;
        }
    return false;
}

int veskAioResultErrno(aioResult result) {
    switch (result) {
        case aioResultSuccess:
            return 0;
        case aioResultDiskFull:
            return ENOSPC;
        case aioResultAccessDenied:
            return EACCES;
        case aioResultNotFound:
            return ENOENT;
        case aioResultInvalidParam:
            return EINVAL;
        default:
            return EIO;
    }
}

veskInstallFolder* veskInstallFolderCreate(const char* text) {
    auto* folder = new veskInstallFolder;
    if (folder->Open(text) == veskSuccess) return folder;
    delete folder;
    return nullptr;
}

void veskInstallFolderDestroy(veskInstallFolder* folder) {
    delete folder;
}

void veskInstallPath::Release() {
    if (m_dir >= 0 && m_ownsDir) close(m_dir);
    m_dir = -1;
    m_ownsDir = false;
}

void veskInstallPath::Close() {
    Release();
    for (KeptFolder& k : m_kept) {
        if (k.dir >= 0) close(k.dir);
        k.dir = -1;
    }
}

veskInstallPath::~veskInstallPath() {
    Close();
    for (KeptFolder& k : m_kept) delete[] k.folders;
    delete m_own;
}

void veskInstallPath::Keep(const char* folders, size_t length) {
    KeptFolder* slot = &m_kept[0];
    for (KeptFolder& k : m_kept) {
        if (k.dir < 0) {
            slot = &k;
            break;
        }
        if (k.used < slot->used) slot = &k;
    }
    if (slot->dir >= 0) close(slot->dir);
    if (slot->folders == nullptr) slot->folders = new char[kPathSize];
    std::memcpy(slot->folders, folders, length);
    slot->length = length;
    slot->dir = m_dir;
    slot->used = ++m_uses;
    m_ownsDir = false;
}

const veskInstallFolder* veskInstallPath::FolderOf(const char* root) {
    const char* text = root != nullptr ? root : "";
    if (m_own != nullptr && m_own->Text() != nullptr && std::strcmp(m_own->Text(), text) == 0) return m_own;
    if (m_own == nullptr) m_own = new veskInstallFolder;
    if (m_own->Open(text) != veskSuccess) return nullptr;
    return m_own;
}

veskResult veskInstallPath::Resolve(const char* root, const char* relative, bool make) {
    const veskInstallFolder* folder = FolderOf(root);
    if (folder == nullptr) {
        Release();
        return veskInvalidParameter;
    }
    return Resolve(*folder, relative, make);
}

veskResult veskInstallPath::ResolveNext(const char* root, const char* relative, bool make) {
    const veskInstallFolder* folder = FolderOf(root);
    if (folder == nullptr) {
        Release();
        return veskInvalidParameter;
    }
    return ResolveNext(*folder, relative, make);
}

veskResult veskInstallPath::ResolveNext(const veskInstallFolder& folder, const char* relative, bool make) {
    char path[kPathSize];
    size_t last = 0;
    if (!Components(relative, path, last)) {
        Release();
        m_error = 0;
        return veskInvalidParameter;
    }
    if (folder.Serial() != m_serial) {
        Close();
        m_serial = folder.Serial();
    }
    for (KeptFolder& k : m_kept) {
        if (k.dir < 0 || k.length != last || std::memcmp(path, k.folders, last) != 0) continue;
        Release();
        m_dir = k.dir;
        k.used = ++m_uses;
        m_error = 0;
        return SetName(path + last);
    }
    char folders[kPathSize];
    std::memcpy(folders, path, last);  // before the path is cut to its folders
    const veskResult r = ResolveComponents(folder, relative, path, last, make);
    if (r != veskSuccess) return r;
    if (m_ownsDir) Keep(folders, last);
    return veskSuccess;
}

veskResult veskInstallPath::SetName(const char* name) {
    const size_t n = std::strlen(name);
    if (n >= sizeof m_name) return veskPathTooLong;
    std::memcpy(m_name, name, n + 1);
    return veskSuccess;
}

veskResult veskInstallPath::Resolve(const veskInstallFolder& folder, const char* relative, bool make) {
    char path[kPathSize];
    size_t last = 0;
    if (!Components(relative, path, last)) {
        Release();
        m_error = 0;
        return veskInvalidParameter;
    }
    return ResolveComponents(folder, relative, path, last, make);
}

veskResult veskInstallPath::ResolveComponents(const veskInstallFolder& folder, const char* relative, char* path,
                                              size_t last, bool make) {
    Release();
    m_error = 0;
    const veskResult named = SetName(path + last);
    if (named != veskSuccess) return named;
    veskResult r = veskSuccess;
    const int rootFd = folder.Descriptor(make, r);
    if (rootFd < 0) {
        m_error = r == veskNotFound ? ENOENT : errno;
        return r;
    }
    if (last == 0) {
        m_dir = rootFd;
        return veskSuccess;
    }
    path[last - 1] = 0;  // the folders alone
    const int fast = OpenBeneath(rootFd, path);
    if (fast < 0)
        m_dir = Walk(rootFd, path, make, relative, r, m_error);
    else
        m_dir = fast;
    m_ownsDir = m_dir >= 0;
    return r;
}
namespace {
// Copies the file open as from into a new file of this name in dir, with from's mode, its data
// on disk; -1 with errno on failure (nothing left under the name).
int CopyInto(int dir, const char* name, int from, const struct stat& st) {
    unlinkat(dir, name, 0);  // a temporary left by a killed run of the same id
    const int to = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0) return -1;
    int error = fchmod(to, st.st_mode & 07777) == 0 ? 0 : errno;
    bool kernelCopy = true;
    constexpr size_t kChunk = 1 << 20;
    char* buffer = nullptr;
    for (off_t in = 0, out = 0; error == 0 && in < st.st_size;) {
        ssize_t n = -1;
        if (kernelCopy) {
            n = copy_file_range(from, &in, to, &out, size_t(st.st_size - in), 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                kernelCopy = false;  // a file system without it: through a buffer
                buffer = static_cast<char*>(g_veskTemporaryMemoryAllocator.Alloc(kChunk, 16));
                if (buffer == nullptr) _ocOutOfMemory(kChunk);
                continue;
            }
        } else {
            n = pread(from, buffer, std::min(kChunk, size_t(st.st_size - in)), in);
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = pwrite(to, buffer + done, size_t(n - done), out + done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    n = -1;
                    if (w == 0) errno = EIO;
                    break;
                }
                done += w;
            }
            if (n > 0) {
                in += n;
                out += n;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : EIO;  // 0: the file shrank meanwhile
    }
    if (buffer != nullptr) g_veskTemporaryMemoryAllocator.Free(buffer);
    if (error == 0 && fdatasync(to) != 0) error = errno;
    if (close(to) != 0 && error == 0) error = errno;
    if (error == 0) return 0;
    unlinkat(dir, name, 0);
    errno = error;
    return -1;
}

// A name that shares its file with another name (a hard link, as link-based backups make) is given
// a file of its own before it is written, so that the other name keeps its bytes: a truncating open
// starts a new file; any other gets a copy, made under a temporary name and renamed over, so that
// a crash leaves the name with the old bytes or the copy, never a part of it. fd is the open of the
// name (without O_TRUNC); it is replaced by an open of the name's own file, truncated when flags ask.
int OwnFile(int dir, const char* name, int flags, int fd, const char* relative) {
    for (int attempt = 0;; ++attempt) {
        struct stat st;
        if (fstat(fd, &st) != 0) break;
        if (!S_ISREG(st.st_mode)) return fd;  // a device or FIFO: no bytes of a file to keep or cut
        if (st.st_nlink <= 1) {
            if ((flags & O_TRUNC) == 0 || st.st_size == 0 || ftruncate(fd, 0) == 0) return fd;
            break;
        }
        if (attempt == 2) {
            errno = EMLINK;  // linked again as often as it was parted: someone else's doing
            break;
        }
        VESK_LOG_WARNING(
            "'%s' in the installation folder shares its file with %u other names: it is given a file "
            "of its own, the others keep theirs.",
            relative, unsigned(st.st_nlink - 1));
        int made = 0;
        if ((flags & O_TRUNC) != 0) {
            made = unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : -1;
        } else {
            // A temporary name as the loose files' (cleared with theirs), of its own kind: ".1.".
            char temp[kPathSize];
            const int n = std::snprintf(temp, sizeof temp, ".%s.1.%ld.temp", name, long(getpid()));
            if (n < 0 || size_t(n) >= sizeof temp) {
                errno = ENAMETOOLONG;
                break;
            }
            const int source = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            made = source < 0 ? -1 : CopyInto(dir, temp, source, st);
            if (source >= 0) {
                const int error = errno;
                close(source);
                errno = error;
            }
            if (made == 0 && renameat(dir, temp, dir, name) != 0) {
                const int error = errno;
                unlinkat(dir, temp, 0);
                errno = error;
                made = -1;
            }
        }
        if (made != 0) break;
        close(fd);
        // The copy holds the name now; the cut one is made again.
        const int again = (flags & O_TRUNC) != 0 ? O_CREAT : 0;
        fd = openat(dir, name, (flags & ~O_TRUNC) | again | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
    }
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}
}  // namespace

namespace {
// The result of a path that did not resolve, kept on the folder unless it is only not there.
veskResult Unresolved(const veskInstallFolder& folder, const char* relative, const veskInstallPath& p, veskResult r) {
    return r == veskNotFound ? r : folder.Fail(relative, p.Error(), r);
}
}  // namespace

veskResult veskInstallFolder::OpenFile(const char* relative, int flags, int& fd) const {
    fd = -1;
    const bool create = (flags & O_CREAT) != 0;
    // A write may reach a file that another name shares: the cut waits until it is known not to.
    const bool write = (flags & O_ACCMODE) != O_RDONLY;
    veskInstallPath p;
    const veskResult r = p.Resolve(*this, relative, create);
    if (r != veskSuccess) return Unresolved(*this, relative, p, r);
    for (int attempt = 0; attempt < 2; ++attempt) {
        fd = openat(p.Dir(), p.Name(), (write ? flags & ~O_TRUNC : flags) | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 && write) fd = OwnFile(p.Dir(), p.Name(), flags, fd, relative);
        if (fd >= 0) return veskSuccess;
        if (errno != ELOOP) break;
        struct stat st;
        if (fstatat(p.Dir(), p.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) break;
        if (!create) return veskNotFound;
        // A link where the build has a file: the new file replaces the link, never what it points to.
        if (unlinkat(p.Dir(), p.Name(), 0) != 0 && errno != ENOENT) break;
    }
    const int error = errno;
    if (error == ENOENT && !create) return veskNotFound;
    VESK_LOG_ERROR("Failed to open '%s' in the installation folder. Error (%d): %s", relative, error,
                   std::strerror(error));
    return Fail(relative, error, veskInstallPathErrno(error));
}

veskResult veskInstallFolder::OpenAio(aioInstance* aio, const char* relative, aioFileOpenMode mode,
                                      aioFile& file) const {
    static constexpr int kFlags[6] = {
        O_WRONLY | O_CREAT,           O_RDWR | O_CREAT,           O_RDONLY, O_RDWR,
        O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT | O_TRUNC,
    };
    if (aio == nullptr || mode > aioFileOpenReadWriteTruncate) return veskInvalidParameter;
    int fd = -1;
    const veskResult r = OpenFile(relative, kFlags[mode] | O_NONBLOCK, fd);
    if (r != veskSuccess) return r;
    if (!aioInstanceUsesOsCache(aio)) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    aioFileClose(file);
    file.fd = fd;
    return veskSuccess;
}

veskResult veskInstallFolder::Stat(const char* relative, struct stat& st) const {
    veskInstallPath p;
    const veskResult r = p.Resolve(*this, relative, false);
    if (r != veskSuccess) return Unresolved(*this, relative, p, r);
    if (fstatat(p.Dir(), p.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0) return veskSuccess;
    const int error = errno;
    return error == ENOENT || error == ENOTDIR ? veskNotFound : Fail(relative, error, veskInstallPathErrno(error));
}

veskResult veskInstallFolder::Remove(const char* relative) const {
    veskInstallPath p;
    const veskResult r = p.Resolve(*this, relative, false);
    if (r == veskNotFound) return veskSuccess;
    if (r != veskSuccess) return Unresolved(*this, relative, p, r);
    if (unlinkat(p.Dir(), p.Name(), 0) == 0 || errno == ENOENT) return veskSuccess;
    const int error = errno;
    VESK_LOG_ERROR("Failed to remove '%s' from the installation folder. Error (%d): %s", relative, error,
                   std::strerror(error));
    return Fail(relative, error, veskInstallPathErrno(error));
}

veskResult veskInstallFolder::Rename(const char* from, const char* to) const {
    veskInstallPath source, target;
    veskResult r = source.Resolve(*this, from, false);
    if (r != veskSuccess) return Fail(from, source.Error(), r);
    r = target.Resolve(*this, to, true);
    if (r != veskSuccess) return Fail(to, target.Error(), r);
    if (renameat(source.Dir(), source.Name(), target.Dir(), target.Name()) == 0) return veskSuccess;
    const int error = errno;
    VESK_LOG_ERROR("Failed to rename '%s' to '%s' in the installation folder. Error (%d): %s", from, to,
                   error, std::strerror(error));
    return Fail(to, error, veskInstallPathErrno(error));
}

// Makes the folder entry of a path below the folder durable (its name, after a rename into it).
veskResult veskInstallFolder::SyncFolderOf(const char* relative) const {
    veskInstallPath p;
    const veskResult r = p.Resolve(*this, relative, false);
    if (r != veskSuccess) return Fail(relative, p.Error(), r);
    const int fd = openat(p.Dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = fd < 0 ? errno : fsync(fd) == 0 ? 0 : errno;
    if (fd >= 0) close(fd);
    // A file system that cannot sync a folder keeps no journal of it to wait for.
    if (error == EINVAL || error == EROFS) error = 0;
    if (error == 0) return veskSuccess;
    VESK_LOG_ERROR("Failed to sync the folder of '%s' in the installation folder. Error (%d): %s", relative, error,
                   std::strerror(error));
    return Fail(relative, error, veskInstallPathErrno(error));
}

veskResult veskInstallFolder::CopyTo(const char* from, const veskInstallFolder& target, const char* to) const {
    char temp[kPathSize];
    if (veskLooseFileGenerateTempName(temp, sizeof temp, to) >= sizeof temp)
        return target.Fail(to, ENAMETOOLONG, veskPathTooLong);
    int in = -1, out = -1;
    veskResult r = OpenFile(from, O_RDONLY, in);
    // A source that is not there fails the copy all the same.
    if (r == veskNotFound) Fail(from, ENOENT, r);
    if (r == veskSuccess) r = target.OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC, out);
    static constexpr size_t kChunk = 1 << 20;
    char* buffer =
        r == veskSuccess ? static_cast<char*>(g_veskTemporaryMemoryAllocator.Alloc(kChunk, 16)) : nullptr;
    if (r == veskSuccess && buffer == nullptr) _ocOutOfMemory(kChunk);
    while (r == veskSuccess) {
        const ssize_t n = read(in, buffer, kChunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            r = Fail(from, errno, veskInstallPathErrno(errno));
            break;
        }
        for (ssize_t done = 0; done < n && r == veskSuccess;) {
            const ssize_t w = write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                r = w < 0 ? target.Fail(temp, errno, veskInstallPathErrno(errno))
                          : target.Fail(temp, 0, veskUnknownFailure);
            else
                done += w;
        }
    }
    if (buffer != nullptr) g_veskTemporaryMemoryAllocator.Free(buffer);
    if (in >= 0) close(in);
    // The bytes reach the disk before the name does: a power loss leaves the old file or none under
    // the name, never a name whose bytes were lost (a full disk may show only here).
    if (r == veskSuccess && fdatasync(out) != 0 && errno != EINVAL)
        r = target.Fail(temp, errno, veskInstallPathErrno(errno));
    if (out >= 0 && close(out) != 0 && r == veskSuccess) r = target.Fail(temp, errno, veskInstallPathErrno(errno));
    if (r == veskSuccess) r = target.Rename(temp, to);
    // And the name is durable before the caller records the file as whole.
    if (r == veskSuccess) r = target.SyncFolderOf(to);
    if (r != veskSuccess) {
        if (out >= 0) target.Remove(temp);
        VESK_LOG_ERROR("Failed to copy '%s' to '%s'. Error (%u): %s", from, to, unsigned(r),
                       veskResultToString(r));
    }
    return r;
}

veskResult veskInstallFolder::MakeFolders(const char* relative) const {
    veskInstallPath p;
    veskResult r = p.Resolve(*this, relative, true);
    if (r != veskSuccess) return Fail(relative, p.Error(), r);
    int error = 0;
    const int fd = Step(p.Dir(), p.Name(), true, relative, r, error);
    if (fd >= 0) close(fd);
    return r == veskSuccess ? r : Fail(relative, error, r);
}

namespace {
// Deletes what matches below the open folder dir (taken over; relative names it for the log, of
// length n in a buffer of kPathSize), walking each folder by its descriptor without following a
// link; an entry the file system reports no type for is asked its own status.
veskResult RemoveMatchingBelow(const veskInstallFolder& owner, int dir, bool (*matches)(const char* name),
                               char* relative, size_t n) {
    DIR* d = fdopendir(dir);
    if (d == nullptr) {
        const int error = errno;
        close(dir);
        return owner.Fail(relative, error, veskInstallPathErrno(error));
    }
    veskResult result = veskSuccess;
    while (const dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool folder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
            folder = S_ISDIR(st.st_mode);
        }
        const size_t length = std::strlen(name);
        if (folder) {
            // No path of the build reaches deeper than its text allows.
            if (n + length + 2 > kPathSize) continue;
            // Gone, or a link swapped in since it was listed: nothing of the folder to walk.
            const int sub = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            size_t at = n;
            if (at != 0) relative[at++] = '/';
            std::memcpy(relative + at, name, length + 1);
            const veskResult r = RemoveMatchingBelow(owner, sub, matches, relative, at + length);
            relative[n] = 0;
            if (r != veskSuccess && result == veskSuccess) result = r;
            continue;
        }
        if (!matches(name) || unlinkat(dirfd(d), name, 0) == 0 || errno == ENOENT) continue;
        const int error = errno;
        VESK_LOG_ERROR("Failed to remove '%s' in '%s' of the installation folder. Error (%d): %s", name,
                       n != 0 ? relative : ".", error, std::strerror(error));
        if (result == veskSuccess) {
            char path[kPathSize];
            std::snprintf(path, sizeof path, "%s%s%s", relative, n != 0 ? "/" : "", name);
            result = owner.Fail(path, error, veskInstallPathErrno(error));
        }
    }
    closedir(d);
    return result;
}
}  // namespace

veskResult veskInstallFolder::RemoveMatching(bool (*matches)(const char* name)) const {
    veskResult r = veskSuccess;
    const int root = Descriptor(false, r);
    if (root < 0) return r;
    // Listed through a descriptor of its own: the folder's is O_PATH and stays the folder's.
    const int fd = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail("", errno, veskInstallPathErrno(errno));
    char relative[kPathSize];
    relative[0] = 0;
    return RemoveMatchingBelow(*this, fd, matches, relative, 0);
}

namespace {
// A folder opened for one call of a caller with its text alone.
struct OneCall {
    veskInstallFolder folder;
    veskResult opened;
    explicit OneCall(const char* root) : opened(folder.Open(root)) {}
};
}  // namespace

veskResult veskInstallOpen(const char* root, const char* relative, int flags, int& fd) {
    fd = -1;
    OneCall c(root);
    return c.opened != veskSuccess ? c.opened : c.folder.OpenFile(relative, flags, fd);
}

veskResult veskInstallOpenAio(aioInstance* aio, const char* root, const char* relative, aioFileOpenMode mode,
                              aioFile& file) {
    OneCall c(root);
    return c.opened != veskSuccess ? c.opened : c.folder.OpenAio(aio, relative, mode, file);
}

veskResult veskInstallStat(const char* root, const char* relative, struct stat& st) {
    OneCall c(root);
    return c.opened != veskSuccess ? c.opened : c.folder.Stat(relative, st);
}

veskResult veskInstallRemove(const char* root, const char* relative) {
    OneCall c(root);
    return c.opened != veskSuccess ? c.opened : c.folder.Remove(relative);
}

veskResult veskInstallRename(const char* root, const char* from, const char* to) {
    OneCall c(root);
    return c.opened != veskSuccess ? c.opened : c.folder.Rename(from, to);
}

veskResult veskInstallCopy(const char* fromRoot, const char* from, const char* toRoot, const char* to) {
    OneCall source(fromRoot), target(toRoot);
    if (source.opened != veskSuccess) return source.opened;
    if (target.opened != veskSuccess) return target.opened;
    return source.folder.CopyTo(from, target.folder, to);
}

veskResult veskInstallMakeFolders(const char* root, const char* relative) {
    OneCall c(root);
    return c.opened != veskSuccess ? c.opened : c.folder.MakeFolders(relative);
}

veskResult veskInstallRemoveMatching(const char* root, bool (*matches)(const char* name)) {
    OneCall c(root);
    return c.opened != veskSuccess ? c.opened : c.folder.RemoveMatching(matches);
}

namespace {

// The device of the file system that holds the path, or of its nearest folder that is there.
bool DeviceOf(const char* given, dev_t& device) {
    std::string path = given;
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || path == "/") return false;
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    device = st.st_dev;
    return true;
}

}  // namespace

void veskFoldersOnFileSystemOf(char* out, size_t size, const char* path, const char* installLabel, const char* install,
                               const char* storage) {
    if (size == 0) return;
    out[0] = 0;
    dev_t full = 0, device = 0;
    if (path == nullptr || !DeviceOf(path, full)) return;
    const bool withInstall = install != nullptr && install[0] != 0 && DeviceOf(install, device) && device == full;
    const bool withStorage = storage != nullptr && storage[0] != 0 && DeviceOf(storage, device) && device == full;
    if (withInstall && withStorage)
        std::snprintf(out, size, "the %s '%s' and the storage '%s'", installLabel, install, storage);
    else if (withInstall)
        std::snprintf(out, size, "the %s '%s'", installLabel, install);
    else if (withStorage)
        std::snprintf(out, size, "the storage '%s'", storage);
}
