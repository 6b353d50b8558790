/*
 * Wraps pthread mutexes and read-write locks, and builds a recursive lock between processes out of
 * a locked file. Creation either succeeds or panics, so its true result carries no news. The named
 * mutex counts nested acquisitions in count, under guard: the step from 0 to 1 locks the file and
 * the step back to 0 unlocks it. Destroying it closes the descriptor but leaves the lock file on
 * disk.
 */
#include "oc/mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "oc/allocator.h"
#include "oc/error.h"
#include "oc/path.h"
#include "oc/thread.h"

bool ocCreateMutex(ocMutex& m) {
    if (pthread_mutex_init(&m.m, nullptr) != 0) OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocMutex.");
    return true;
}
void ocDestroyMutex(ocMutex& m) {
    pthread_mutex_destroy(&m.m);
}
void ocAcquireLock(ocMutex& m) {
    pthread_mutex_lock(&m.m);
}
bool ocTryAcquireLock(ocMutex& m) {
    // Any nonzero result, from a busy mutex as well as from an error, is reported as false.
    return pthread_mutex_trylock(&m.m) == 0;
}
void ocReleaseLock(ocMutex& m) {
    pthread_mutex_unlock(&m.m);
}

bool ocCreateMutex(ocSharedMutex& m) {
    if (pthread_rwlock_init(&m.m, nullptr) != 0)
        OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocSharedMutex.");
    return true;
}
void ocDestroyMutex(ocSharedMutex& m) {
    pthread_rwlock_destroy(&m.m);
}
void ocAcquireLock(ocSharedMutex& m) {
    pthread_rwlock_wrlock(&m.m);
}
void ocAcquireSharedLock(ocSharedMutex& m) {
    pthread_rwlock_rdlock(&m.m);
}
bool ocTryAcquireLock(ocSharedMutex& m) {
    return pthread_rwlock_trywrlock(&m.m) == 0;
}
bool ocTryAcquireSharedLock(ocSharedMutex& m) {
    return pthread_rwlock_tryrdlock(&m.m) == 0;
}
void ocReleaseLock(ocSharedMutex& m) {
    pthread_rwlock_unlock(&m.m);
}
// POSIX has one unlock call for both kinds of hold; the hold the thread has decides which one is
// released.
void ocReleaseSharedLock(ocSharedMutex& m) {
    pthread_rwlock_unlock(&m.m);
}

bool ocCreateMutex(ocRecursiveMutex& m) {
    pthread_mutexattr_t attr;
    bool ok = pthread_mutexattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutex_init(&m.m, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!ok) OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocRecursiveMutex.");
    return true;
}
void ocDestroyMutex(ocRecursiveMutex& m) {
    pthread_mutex_destroy(&m.m);
}
void ocAcquireLock(ocRecursiveMutex& m) {
    pthread_mutex_lock(&m.m);
}
bool ocTryAcquireLock(ocRecursiveMutex& m) {
    return pthread_mutex_trylock(&m.m) == 0;
}
void ocReleaseLock(ocRecursiveMutex& m) {
    pthread_mutex_unlock(&m.m);
}

namespace {

// The lock file usually lives in a folder every user can write to. A link or a foreign file planted
// under its name must not be followed or used; a planted FIFO must not block the open.
int openLockFile(const char* path) {
    // The descriptor must be open for writing, since a write lock is refused on a read-only one.
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st;
    // The checks look at the opened descriptor rather than the path, so they apply to the very
    // file that will be locked.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

// Open-file-description locks: closing another descriptor of the file in this process keeps them.
int setFileLock(int fd, short type) {
    struct flock fl;
    // The kernel requires l_pid to be 0 for this kind of lock, which the clearing takes care of.
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // A length of 0 reaches to the end of the file however far it grows, so the whole file is
    // covered.
    fl.l_len = 0;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

bool ocCreateMutex(ocRecursiveNamedMutex& m, const char* path) {
    if (!path) OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocRecursiveNamedMutex.");
    const size_t len = strlen(path);
    m.path = static_cast<char*>(ocGetDefaultAllocator().Alloc(len + 1, 16));
    if (!m.path) OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocRecursiveNamedMutex.");
    memcpy(m.path, path, len + 1);
    m.count = 0;
    m.fd = openLockFile(path);
    if (m.fd < 0) OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocRecursiveNamedMutex.");
    // Other users' processes must be able to open the same lock file whatever our umask.
    if (fchmod(m.fd, 0666) != 0) OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocRecursiveNamedMutex.");
    ocCreateMutex(m.guard);
    return true;
}

bool ocCreateMutexInTmpDir(ocRecursiveNamedMutex& m, const char* name) {
    const char* dir = getenv("TMPDIR");
    if (!dir) dir = "/tmp";
    // At most 1022 characters leave room in path for a separator and the terminator.
    if (!name || strlen(dir) + strlen(name) >= 1023)
        OC_PANIC_SITE(ocSourceLoc{}, "Failed to create ocRecursiveNamedMutex.");
    char path[1024];
    ocConcatPath(path, sizeof path, dir, name);
    return ocCreateMutex(m, path);
}

bool ocTryAcquireLock(ocRecursiveNamedMutex& m, ocDuration timeout) {
    ocAcquireLock(m.guard);
    bool result;
    // A nonzero count means that the file lock is already held through this object. The count is
    // raised before the attempt, so each failure exit must take it back.
    if (m.count++ != 0) {
        result = true;
    } else {
        const int64_t start = ocReadMonotonicClock();
        // Sleep between attempts instead of spinning; the pause grows to 10 ms and never passes the
        // deadline.
        int64_t pause = 100000;
        for (;;) {
            const int64_t elapsed = ocReadMonotonicClock() - start;
            if (elapsed >= timeout.ns) {
                --m.count;
                result = false;
                break;
            }
            if (setFileLock(m.fd, F_WRLCK) == 0) {
                result = true;
                break;
            }
            // These two codes mean that another holder has the lock; any other error ends the wait
            // at once.
            if (errno != EAGAIN && errno != EACCES) {
                --m.count;
                result = false;
                break;
            }
            const int64_t left = timeout.ns - (ocReadMonotonicClock() - start);
            ocSleep(ocDuration(pause < left ? pause : (left > 0 ? left : 0)));
            // The pause starts at 0.1 ms and doubles while it is below 10 ms, so it runs 0.1, 0.2,
            // 0.4 and so on to 6.4, then stays at 12.8.
            if (pause < 10000000) pause *= 2;
        }
    }
    ocReleaseLock(m.guard);
    return result;
}

void ocReleaseLock(ocRecursiveNamedMutex& m) {
    ocAcquireLock(m.guard);
    // A release at count 0 changes nothing.
    if (m.count > 0 && --m.count == 0) setFileLock(m.fd, F_UNLCK);
    ocReleaseLock(m.guard);
}

void ocDestroyMutex(ocRecursiveNamedMutex& m) {
    // An open descriptor also tells that guard was created. Resetting fd and path makes a second
    // call do nothing.
    if (m.fd >= 0) {
        close(m.fd);
        m.fd = -1;
        ocDestroyMutex(m.guard);
    }
    if (m.path) {
        ocGetDefaultAllocator().Free(m.path);
        m.path = nullptr;
    }
}
