/*
 * Creates storage files and directories with fixed permission modes whatever the umask is, and
 * remembers recent failed writes. Opening in a creating mode first makes the file exclusively,
 * sets its mode, and then lets the ordinary open decide the result. Failed writes go into a ring
 * of 32 notes guarded by one lock. A caller takes a mark, does its work, and then asks for the
 * earliest matching note after that mark.
 */
#include <qelt/storage_file.h>

#include <oc/directory.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

bool Creates(ocFileOpenMode mode) {
    return mode != ocFileRead && mode != ocFileReadWrite;
}

}  // namespace

ocResult qelOpenStorageFile(ocFile& file, const char* path, ocFileOpenMode mode, ocFileOpenFlags flags) {
    if (path && Creates(mode)) {
        // O_EXCL makes this succeed only for a new file, so an existing one keeps its mode.
        // Failure is ignored here, since ocOpenFile below reports the outcome.
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kQelStorageFileMode);
        if (fd >= 0) {
            (void)fchmod(fd, kQelStorageFileMode);
            close(fd);
        }
    }
    return ocOpenFile(file, path, mode, flags);
}

ocResult qelCreateStorageDirectory(const char* path, bool withParents) {
    if (!path || !*path) return ocPosixResult(EINVAL);
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // mkdir reduces the mode by the umask, hence the chmod after it.
    if (mkdir(p.c_str(), kQelStorageDirectoryMode) == 0) {
        (void)chmod(p.c_str(), kQelStorageDirectoryMode);
        return ocResult::Success;
    }
    if (errno == EEXIST) return ocDirectoryExists(p.c_str()) ? ocResult::Success : ocPosixResult(EEXIST);
    if (errno != ENOENT || !withParents) return ocErrnoResult();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return ocPosixResult(ENOENT);
    // For "/a/b/c" with only "/a" present, this call makes "/a/b", and the mkdir below is then
    // tried again.
    const ocResult parent = qelCreateStorageDirectory(p.substr(0, slash).c_str(), true);
    if (parent != ocResult::Success) return parent;
    if (mkdir(p.c_str(), kQelStorageDirectoryMode) == 0) {
        (void)chmod(p.c_str(), kQelStorageDirectoryMode);
        return ocResult::Success;
    }
    // Another thread or process may have made the directory since the first attempt.
    return errno == EEXIST ? ocResult::Success : ocErrnoResult();
}

ocResult qelSyncStorageDirectory(const char* path) {
    if (!path || !*path) return ocPosixResult(EINVAL);
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ocErrnoResult();
    // The result is built before close, which may change errno.
    const ocResult r = fsync(fd) == 0 ? ocResult::Success : ocErrnoResult();
    close(fd);
    return r;
}

void qelCreateStorageFileIfMissing(const char* path) {
    if (!path) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kQelStorageFileMode);
    if (fd >= 0) {
        (void)fchmod(fd, kQelStorageFileMode);
        close(fd);
    }
}

namespace {

// The latest notes; a file that fails again with the same error since the last mark keeps its
// first note.
constexpr size_t kKeptNotes = 32;
std::mutex g_notesLock;
qelFailedWrite g_notes[kKeptNotes];
uint64_t g_serial = 0;
uint64_t g_lastMark = 0;

void Keep(qelFailedWrite& note) {
    std::lock_guard<std::mutex> hold(g_notesLock);
    // Only notes after the last mark suppress a repeat, so a failure that recurs after a new mark
    // is noted again.
    for (const qelFailedWrite& kept : g_notes)
        if (kept.serial > g_lastMark && kept.error == note.error && std::strcmp(kept.path, note.path) == 0) return;
    note.serial = ++g_serial;
    // Serial 33 lands in slot 1 and replaces serial 1.
    g_notes[note.serial % kKeptNotes] = note;
}

}  // namespace

void qelNoteFailedWrite(const ocFile& file, ocResult r) {
    if (file.fd < 0 || r.Value() <= kOcPosixResultBase) return;
    qelFailedWrite note;
    note.error = int(r.Value() - kOcPosixResultBase);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", int(file.fd));
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t n = readlink(link, note.path, sizeof note.path - 1);
    if (n <= 0) return;
    note.path[n] = 0;
    Keep(note);
}

void qelNoteFailedWrite(const char* path, ocResult r) {
    if (path == nullptr || r.Value() <= kOcPosixResultBase) return;
    qelFailedWrite note;
    note.error = int(r.Value() - kOcPosixResultBase);
    std::snprintf(note.path, sizeof note.path, "%s", path);
    Keep(note);
}

uint64_t qelFailedWriteMark() {
    std::lock_guard<std::mutex> hold(g_notesLock);
    g_lastMark = g_serial;
    return g_serial;
}

bool qelFailedWriteSince(uint64_t mark, const char* folder, int error, int otherError, qelFailedWrite& out) {
    const size_t length = folder != nullptr ? std::strlen(folder) : 0;
    if (length == 0) return false;
    std::lock_guard<std::mutex> hold(g_notesLock);
    const qelFailedWrite* first = nullptr;
    for (const qelFailedWrite& kept : g_notes) {
        if (kept.serial <= mark || (kept.error != error && kept.error != otherError)) continue;
        // Folder "/a" matches "/a/x" but not "/ab/x". The strncmp runs first, which proves the
        // path is long enough to index at length.
        if (std::strncmp(kept.path, folder, length) != 0 || (folder[length - 1] != '/' && kept.path[length] != '/'))
            continue;
        // Slot order stops following age once the ring wraps, so the lowest serial is searched
        // for.
        if (first == nullptr || kept.serial < first->serial) first = &kept;
    }
    if (first == nullptr) return false;
    out = *first;
    return true;
}
