/*
 * Serialises index writers with an in-process mutex and, on request, an flock on a file shared
 * between processes. Lock takes the mutex first, then the file lock; Unlock lets go in reverse
 * order, or keeps the file lock for a thread of this process that is already waiting. Lock and
 * Unlock change the depth and hand-on fields only while holding the mutex. SetUp has to come
 * before the first Lock.
 */
#include <qelt/log.h>
#include <qelt/storage_file.h>
#include <qelt/writer_lock.h>

#include <oc/allocator.h>
#include <oc/thread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxPath = 1023;

}  // namespace

bool qelWriterLock::SetUp(bool useProcessLock, const char* name) {
    m_setUp = true;
    ocCreateMutex(m_mutex);
    m_useProcessLock = useProcessLock;
    if (!useProcessLock) return true;
    if (!name) name = "{null}";
    char path[kMaxPath + 1];
    const size_t nameLength = std::min(std::strlen(name), kMaxPath);
    std::memcpy(path, name, nameLength);
    path[nameLength] = 0;
    static const char kSuffix[] = ".lock.0";
    const size_t room = kMaxPath - nameLength;
    // A long name crowds out the suffix instead of overrunning the buffer: 1020 characters leave
    // room for 3, so only ".lo" is appended.
    const size_t suffix = std::min(room, sizeof kSuffix - 1);
    std::memcpy(path + nameLength, kSuffix, suffix);
    path[nameLength + suffix] = 0;
    if (!CreateProcessLock(path)) {
        QEL_LOG_ERROR("Failed to create index mutex");
        return false;
    }
    return true;
}

bool qelWriterLock::CreateProcessLock(const char* path) {
    const size_t length = std::strlen(path);
    char* copy = static_cast<char*>(ocGetDefaultAllocator().Alloc(length + 1, 16));
    if (!copy) _ocOutOfMemory(length + 1);
    std::memcpy(copy, path, length + 1);
    if (m_processLock.path) ocGetDefaultAllocator().Free(m_processLock.path);
    m_processLock.path = copy;
    m_processLock.count = 0;
    // Exclusive creation tells the creator apart: only it sets the mode, which the umask may have
    // narrowed, while later openers leave the existing file's mode alone.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kQelStorageFileMode);
    if (fd >= 0) {
        (void)fchmod(fd, kQelStorageFileMode);
    } else if (errno == EEXIST) {
        fd = open(path, O_WRONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        QEL_LOG_ERROR("Failed to open file for global mutex. LockName (%s) : errno (%d)", path, errno);
        return false;
    }
    m_processLock.fd = fd;
    ocCreateMutex(m_processLock.guard);
    return true;
}

bool qelWriterLock::Lock() {
    m_waiting.fetch_add(1, std::memory_order_relaxed);
    ocAcquireLock(m_mutex);
    m_waiting.fetch_sub(1, std::memory_order_relaxed);
    if (!m_useProcessLock) return true;
    if (m_depth == 0 && m_handedOn) {
        // The last holder kept the file lock for us: no other process can have changed anything.
        m_handedOn = false;
        ++m_depth;
        return true;
    }
    if (!AcquireProcessLock()) {
        // A false return leaves nothing held, so the caller must not call Unlock.
        ocReleaseLock(m_mutex);
        return false;
    }
    ++m_depth;
    return true;
}

bool qelWriterLock::AcquireProcessLock() {
    if (m_processLock.fd < 0) return false;
    ocAcquireLock(m_processLock.guard);
    // Only the step from 0 to 1 calls flock; nested holds just raise the count, so an inner
    // release cannot drop the outer hold.
    if (m_processLock.count++ > 0) {
        ocReleaseLock(m_processLock.guard);
        return true;
    }
    for (;;) {
        if (flock(m_processLock.fd, LOCK_EX) == 0) break;
        const int error = errno;
        if (error == EINTR || error == EACCES || error == EAGAIN) {
            ocYield();
            continue;
        }
        QEL_LOG_ERROR("Failed to acquire index writer lock. Error (%d)", error);
        --m_processLock.count;
        ocReleaseLock(m_processLock.guard);
        return false;
    }
    ocReleaseLock(m_processLock.guard);
    // Runs only after a real flock, when another process may have written; a handed-on lock skips
    // it.
    if (m_acquiredHook) m_acquiredHook(m_acquiredContext);
    return true;
}

void qelWriterLock::ReleaseProcessLock() {
    if (m_processLock.fd < 0) return;
    ocAcquireLock(m_processLock.guard);
    if (m_processLock.count > 0 && m_processLock.count-- == 1) flock(m_processLock.fd, LOCK_UN);
    ocReleaseLock(m_processLock.guard);
}

void qelWriterLock::Unlock() {
    if (m_useProcessLock) {
        // A hand-on leaves the process count at 1 for the next Lock. The kMaxHandOns limit makes a
        // busy process release the file eventually, giving other processes a turn.
        if (--m_depth == 0 && m_waiting.load(std::memory_order_relaxed) != 0 && m_handOns < kMaxHandOns) {
            // A waiter takes the mutex next and finds the file lock still held for it.
            ++m_handOns;
            m_handedOn = true;
        } else {
            if (m_depth == 0) m_handOns = 0;
            ReleaseProcessLock();
        }
    }
    ocReleaseLock(m_mutex);
}

void qelWriterLock::TearDown() {
    if (!m_setUp) return;
    if (m_useProcessLock) ocDestroyMutex(m_processLock);
    ocDestroyMutex(m_mutex);
    m_setUp = false;
    m_useProcessLock = false;
}
