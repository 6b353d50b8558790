#include <qelt/storage_file.h>

#include <oc/directory.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Creates(ocFileOpenMode mode) {
    return mode != ocFileRead && mode != ocFileReadWrite;
}

}  // namespace

ocResult qelOpenStorageFile(ocFile& file, const char* path, ocFileOpenMode mode, ocFileOpenFlags flags) {
    if (path && Creates(mode)) {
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
    if (mkdir(p.c_str(), kQelStorageDirectoryMode) == 0) {
        (void)chmod(p.c_str(), kQelStorageDirectoryMode);
        return ocResult::Success;
    }
    if (errno == EEXIST) return ocDirectoryExists(p.c_str()) ? ocResult::Success : ocPosixResult(EEXIST);
    if (errno != ENOENT || !withParents) return ocErrnoResult();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return ocPosixResult(ENOENT);
    const ocResult parent = qelCreateStorageDirectory(p.substr(0, slash).c_str(), true);
    if (parent != ocResult::Success) return parent;
    if (mkdir(p.c_str(), kQelStorageDirectoryMode) == 0) {
        (void)chmod(p.c_str(), kQelStorageDirectoryMode);
        return ocResult::Success;
    }
    return errno == EEXIST ? ocResult::Success : ocErrnoResult();
}

ocResult qelSyncStorageDirectory(const char* path) {
    if (!path || !*path) return ocPosixResult(EINVAL);
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ocErrnoResult();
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
