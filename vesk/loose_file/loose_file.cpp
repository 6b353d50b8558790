/*
 * Writes, replaces, sizes and deletes the loose files of an installation folder. Data given to a
 * handle is gathered into a combined buffer, handed to the disk by Submit, and reported to
 * OnWritten by Collect once the write has ended well; the first failure stays in the handle and
 * stops later writes. A temporary handle writes beside its target and must be finalized, which
 * renames it into place, or it is cleaned up. A holder builds one of three handle kinds in its own
 * storage: plain, recorded in a residency container, or backed by a hard link container. The write
 * budget and the spare buffers are shared by the whole process.
 */
#include <vesk/encoding_header.h>
#include "common/log.h"
#include "common/platform_utils.h"
#include "common/result_ops.h"
#include "common/stream_budget.h"
#include "container/container.h"
#include "container/dynamic_container.h"
#include "container/residency_container.h"
#include "loose_file/install_path.h"
#include "loose_file/loose_file.h"

#include <oc/file.h>
#include <oc/md5.h>
#include <oc/path.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
constexpr size_t kPathSize = 1024;

struct OcText {
    char text[128];
    explicit OcText(ocResult r) { ocToString(text, sizeof text, r); }
};

// Folds ASCII letters alone and ignores the locale: 'Q' (81) becomes 81 - 65 + 97 = 113, 'q',
// while bytes outside A-Z pass unchanged. Path comparison, path hash and storage key share it, so
// they agree on which paths are the same.
char Fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// A failed Stat of whatever kind reads as absent, not just a missing file.
bool Present(const veskInstallFolder& folder, const char* relative) {
    struct stat st;
    return folder.Stat(relative, st) == veskSuccess;
}
}  // namespace

// ----- handles

// One hold for the handle and one for each write whose completion function has not run; the last
// release calls the continuation, if any, and frees the tracker (a completion may run after its
// write was collected).
struct veskLooseWriteTracker {
    // Starts at one for the handle itself, so the count cannot reach zero between two writes while
    // the handle still uses the tracker.
    std::atomic<uint32_t> holds{1};
    // Set by FlushAsync before it gives up the handle's hold; until then no completion can be the
    // last release, so none reads these fields half set.
    void (*done)(void* context) = nullptr;
    void* context = nullptr;
};

namespace {
// The bytes of loose-file writes the disk has not taken yet, all handles together: past the bound
// a writer waits, so that a slow disk holds the download back instead of growing memory. Given
// back on the write's own thread, never waiting for a task thread.
constexpr uint64_t kWritesInFlightBound = 32ull << 20;

veskStreamBudget& WritesInFlight() {
    // Never destroyed: a write may end while the process exits.
    static veskStreamBudget* budget = [] {
        // The bound is set before the pointer is published: other threads wait for the
        // initialization of a function-local static, so none sees a budget without its bound.
        auto* b = new veskStreamBudget;
        b->SetBound(kWritesInFlightBound);
        return b;
    }();
    return *budget;
}

// What the completion function needs to know of one write. Submit allocates it; OnWriteEnded frees
// it, or Submit itself when the write could not start. The size is the amount taken from the
// budget, which is a whole buffer's worth when a buffer is attached, not the number of bytes
// written.
struct WriteEnd {
    veskLooseWriteTracker* tracker;
    uint32_t size;
    unsigned char* buffer;  // a combined buffer the write took, or null
};

// Combined buffers that writes gave back, for the next handles: a write ends on a worker thread,
// and a buffer freed there would go back to another thread's heap. A few suffice, since a buffer
// is taken again as soon as the next one fills.
constexpr uint32_t kSpareBuffers = 16;

// A stack under one mutex: the slots below count hold idle buffers, and the rest hold stale or
// null pointers.
struct SpareBuffers {
    ocMutex mutex;
    unsigned char* buffers[kSpareBuffers] = {};
    uint32_t count = 0;
    SpareBuffers() { ocCreateMutex(mutex); }
};

SpareBuffers& Spares() {
    // Never destroyed: a write may end while the process exits.
    static SpareBuffers* spares = new SpareBuffers;
    return *spares;
}

// The size matters just for a fresh allocation, since a spare is handed out without a check. So
// all buffers that come through here must have one size, kCombinedWrite. With three spares,
// buffers[2] is taken and the count becomes 2.
unsigned char* TakeBuffer(uint32_t size) {
    SpareBuffers& s = Spares();
    unsigned char* b = nullptr;
    ocAcquireLock(s.mutex);
    if (s.count != 0) b = s.buffers[--s.count];
    ocReleaseLock(s.mutex);
    // Allocated outside the lock, so that a slow allocation does not hold up writes that are
    // giving buffers back.
    if (b == nullptr) b = static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(size, 16));
    if (b == nullptr) _ocOutOfMemory(size);
    return b;
}

// Accepts null, so callers can pass an optional buffer without a test. With 16 spares kept
// already, a seventeenth goes back to the allocator, after the lock is released.
void GiveBuffer(unsigned char* b) {
    if (b == nullptr) return;
    SpareBuffers& s = Spares();
    ocAcquireLock(s.mutex);
    if (s.count < kSpareBuffers) {
        s.buffers[s.count++] = b;
        // Null marks the buffer as kept, so that it is not also freed below.
        b = nullptr;
    }
    ocReleaseLock(s.mutex);
    if (b != nullptr) g_veskTemporaryMemoryAllocator.Free(b);
}

// fetch_sub returns the count before the decrement, so 1 means this was the last hold. With two
// writes running when FlushAsync is called, the holds go 3, 2, 1, 0, and the thread that reaches
// zero runs the continuation. The acquire-release order makes done and context, set by another
// thread, visible here.
void ReleaseTracker(veskLooseWriteTracker* t) {
    if (t->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Copied out first, because the tracker is gone by the time the continuation runs.
    void (*done)(void*) = t->done;
    void* context = t->context;
    g_veskTemporaryMemoryAllocator.Delete(t);
    if (done != nullptr) done(context);
}

// Runs when an asynchronous write ends, possibly after the handle was destroyed, so it touches the
// tracker and its own context but not the handle. Whether the write succeeded is not looked at
// here: Collect asks for that through the write's token.
void OnWriteEnded(void* context, aioInstance*, aioAsyncOp) {
    auto* end = static_cast<WriteEnd*>(context);
    veskLooseWriteTracker* t = end->tracker;
    const uint32_t size = end->size;
    GiveBuffer(end->buffer);
    g_veskTemporaryMemoryAllocator.Delete(end);
    WritesInFlight().Give(size);
    // Released last: this may run the continuation, which then finds the buffer and the budget
    // already given back.
    ReleaseTracker(t);
}
}  // namespace

veskLooseFileContainerlessHandle::~veskLooseFileContainerlessHandle() {
    // The writes still running use the open file, so they must end before it is closed.
    Flush();
    // Still pending means that no Finalize or Cleanup has succeeded, so the temporary file is
    // removed here.
    if (m_pending) Cleanup();
    aioFileClose(m_open);
    if (m_tracker != nullptr) ReleaseTracker(m_tracker);
    GiveBuffer(m_combined);
}

// Can run while writes are in flight, because their completion context points to the tracker and
// not to the handle. Tracker, combined buffer and pending flag must be cleared in the source, or
// both destructors would release the same hold, return the same buffer and remove the temporary
// file.
veskLooseFileContainerlessHandle::veskLooseFileContainerlessHandle(veskLooseFileContainerlessHandle&& o) noexcept
    : m_aio(o.m_aio),
      m_folder(o.m_folder),
      m_file(o.m_file),
      m_pending(o.m_pending),
      m_open(std::move(o.m_open)),
      m_writeCount(o.m_writeCount),
      m_writeFailure(o.m_writeFailure),
      m_tracker(o.m_tracker),
      m_combined(o.m_combined),
      m_combinedSize(o.m_combinedSize),
      m_combinedOffset(o.m_combinedOffset) {
    o.m_tracker = nullptr;
    o.m_combined = nullptr;
    o.m_combinedSize = 0;
    m_temporaryName.Assign(o.m_temporaryName.CStr(), o.m_temporaryName.Length());
    std::copy(o.m_writes, o.m_writes + o.m_writeCount, m_writes);
    o.m_pending = false;
    o.m_writeCount = 0;
    o.m_temporaryName.Assign("", 0);
}

// Takes the oldest writes off the front of m_writes until keep remain, waiting for those still
// running: with 5 queued and keep at 3, the first two are taken. Returns the first failure the
// handle has ever met, not just one from this call.
veskResult veskLooseFileContainerlessHandle::Collect(uint32_t keep) {
    // The writes collected together are recorded in one change, a write that starts where the last
    // span ends joining it: the spans cover the written bytes and no others.
    veskSpan64 spanOf[kMaxWritesInFlight];
    // Each collected write adds at most one span, so an array of kMaxWritesInFlight cannot
    // overflow. Writes {0,100}, {100,50} and {400,10}, as offset and size, give the two spans
    // {0,150} and {400,10}.
    uint32_t spans = 0;
    while (m_writeCount > keep) {
        const PendingWrite w = m_writes[0];
        std::copy(m_writes + 1, m_writes + m_writeCount, m_writes);
        --m_writeCount;
        // Token 0: written on the submitting thread, whole.
        uint32_t written = w.size;
        const aioResult ar = w.op != 0 ? aioAsyncOpGetResult(m_aio, w.op, written) : aioResultSuccess;
        veskResult r = veskSuccess;
        if (ar != aioResultSuccess) {
            VESK_LOG_ERROR("Failed to write data for loose file '%s'. Error (%u): %s", m_file->path, unsigned(ar),
                           aioResultToString(ar));
            r = m_folder->Fail(WrittenName(), veskAioResultErrno(ar), veskTranslateAioResult(ar));
        } else if (written < w.size) {
            VESK_LOG_ERROR("Truncated write for loose file '%s' [%u/%u].", m_file->path, written, w.size);
            // A short write comes with no errno of its own, so EIO stands for it.
            r = m_folder->Fail(WrittenName(), EIO, veskTruncated);
        } else if (spans != 0 && spanOf[spans - 1].offset + spanOf[spans - 1].size == w.offset) {
            spanOf[spans - 1].size += w.size;
        } else {
            spanOf[spans++] = veskSpan64{w.offset, w.size};
        }
        // Later failures do not replace the first one, which is what the caller gets to see.
        if (r != veskSuccess && m_writeFailure == veskSuccess) m_writeFailure = r;
    }
    // The spans are passed on even when another write of the same batch failed: their own bytes
    // were written.
    if (spans != 0) {
        const veskResult r = OnWritten(spanOf, spans);
        if (r != veskSuccess && m_writeFailure == veskSuccess) m_writeFailure = r;
    }
    return m_writeFailure;
}

// The result of SubmitCombined can be dropped, since each of its failures is also kept in
// m_writeFailure, which Collect returns.
veskResult veskLooseFileContainerlessHandle::Flush() {
    SubmitCombined();
    return Collect(0);
}

// Does not wait. The continuation runs on the thread where the last write ends, or right here if
// none is left running. It learns that the writes have ended, not whether they succeeded; their
// results stay queued for a later Flush.
void veskLooseFileContainerlessHandle::FlushAsync(void (*done)(void* context), void* context) {
    SubmitCombined();
    veskLooseWriteTracker* t = m_tracker;
    if (t == nullptr) return done(context);
    // The handle lets go of this tracker before releasing it, since the release may free it. The
    // next asynchronous write makes a new one.
    m_tracker = nullptr;
    t->done = done;
    t->context = context;
    ReleaseTracker(t);
}

// Starts one write or does it on the spot. A non-null buffer is taken over on each path, failures
// included, so the caller must not use it afterwards; without one, data stays the caller's.
veskResult veskLooseFileContainerlessHandle::Submit(const void* data, unsigned long long offset, unsigned size,
                                                    unsigned char* buffer) {
    // Writes that have ended are recorded now, not only when their slot is needed: what a kill
    // leaves unrecorded is written again by the next update. Those collected together are one
    // change of the index. A small file's writes wait for its flush, so that it is one change: a
    // kill costs no more of it than the file.
    const bool full = m_writeCount == kMaxWritesInFlight;
    // Counts just the unbroken run of finished writes at the front, because Collect works from the
    // front. If the first is done, the second still running and the third done, one is collected
    // and the third stays queued.
    uint32_t ended = 0;
    if (full || m_file->file.decodedSize > kRecordedAtFlush)
        while (ended < m_writeCount && aioAsyncOpIsComplete(m_aio, m_writes[ended].op)) ++ended;
    if (full && ended == 0) ended = 1;  // the oldest is waited for
    // With 8 queued and 2 ended, keep is 6. A full queue yields at least one free slot here, which
    // the append to m_writes below relies on.
    if (ended != 0 && Collect(m_writeCount - ended) != veskSuccess) {
        GiveBuffer(buffer);
        return m_writeFailure;
    }
    if (size <= kWriteHere) return WriteHere(data, offset, size, buffer);
    if (m_tracker == nullptr) {
        m_tracker = g_veskTemporaryMemoryAllocator.New<veskLooseWriteTracker>();
        if (m_tracker == nullptr) _ocOutOfMemory(sizeof(veskLooseWriteTracker));
    }
    // A buffer the write takes counts whole: it is that much memory until the write ends.
    const uint32_t held = buffer != nullptr ? kCombinedWrite : size;
    // May block until other writes end. Exactly this amount has to be given back later, by
    // OnWriteEnded or by the failure branch below, or the budget would shrink for good.
    WritesInFlight().Take(held);
    auto* end = g_veskTemporaryMemoryAllocator.New<WriteEnd>(WriteEnd{m_tracker, held, buffer});
    if (end == nullptr) _ocOutOfMemory(sizeof(WriteEnd));
    // Counted before the write starts, since its completion may run before the call returns.
    // Relaxed order is enough: the handle's own hold keeps the tracker alive.
    m_tracker->holds.fetch_add(1, std::memory_order_relaxed);
    // Without a buffer to take, the data is copied before the call returns.
    const aioAsyncOp op = buffer != nullptr
                              ? aioFileWriteAsyncInPlace(m_aio, m_open, buffer, offset, size, &OnWriteEnded, end)
                              : aioFileWriteAsync(m_aio, m_open, data, offset, size, &OnWriteEnded, end);
    // No token means no write was started, so the hold, the buffer, the context and the budget are
    // given back here instead of in the completion.
    if (op == 0) {
        m_tracker->holds.fetch_sub(1, std::memory_order_relaxed);  // the handle's hold remains
        GiveBuffer(buffer);
        g_veskTemporaryMemoryAllocator.Delete(end);
        WritesInFlight().Give(held);
        VESK_LOG_ERROR("Failed to start write for file %s", m_file->path);
        if (m_writeFailure == veskSuccess) m_writeFailure = veskUnknownFailure;
        return m_writeFailure;
    }
    m_writes[m_writeCount++] = PendingWrite{op, offset, size};
    return veskSuccess;
}

// Writes on the calling thread, without budget or tracker. It needs a free slot in m_writes, which
// Submit has made beforehand, and it gives the buffer back whether or not the write succeeds.
veskResult veskLooseFileContainerlessHandle::WriteHere(const void* data, unsigned long long offset, unsigned size,
                                                       unsigned char* buffer) {
    const auto* at = static_cast<const unsigned char*>(buffer != nullptr ? buffer : data);
    uint32_t done = 0;
    int error = 0;
    while (done < size) {
        // A short count is not an error: if 1000 of 4096 bytes were taken, the next round asks for
        // 3096 bytes at offset + 1000.
        const ssize_t n = pwrite(m_open.fd, at + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // pwrite sets errno only when it returns a negative value; a zero return would
            // otherwise loop forever, so it ends as EIO.
            error = n < 0 ? errno : EIO;
            break;
        }
        done += uint32_t(n);
    }
    // As the I/O threads do for an instance that keeps file data out of the cache.
    if (done > 0 && !aioInstanceUsesOsCache(m_aio)) posix_fadvise(m_open.fd, off_t(offset), done, POSIX_FADV_DONTNEED);
    GiveBuffer(buffer);
    if (error != 0) {
        const aioResult ar = aioErrnoResult(error);
        VESK_LOG_ERROR("Failed to write data for loose file '%s'. Error (%u): %s", m_file->path, unsigned(ar),
                       aioResultToString(ar));
        const veskResult r = m_folder->Fail(WrittenName(), error, veskTranslateAioResult(ar));
        if (m_writeFailure == veskSuccess) m_writeFailure = r;
        return m_writeFailure;
    }
    // Recorded when collected, as the writes of the I/O threads are.
    m_writes[m_writeCount++] = PendingWrite{0, offset, size};
    return veskSuccess;
}

// Empties the combined buffer into one write. After an earlier failure the gathered bytes are
// dropped, as the file cannot be completed through this handle.
veskResult veskLooseFileContainerlessHandle::SubmitCombined() {
    if (m_combinedSize == 0) return veskSuccess;
    const uint32_t size = m_combinedSize;
    // Reset before the submit, so that a failed submit is not repeated by the next flush.
    m_combinedSize = 0;
    if (m_writeFailure != veskSuccess) return m_writeFailure;
    // A buffer at least half full goes to the write as it is; a file's short tail is copied, so that
    // the memory of a write stays near its size.
    if (size < kCombinedWrite / 2) return Submit(m_combined, m_combinedOffset, size);
    unsigned char* buffer = m_combined;
    // The write owns the buffer from here on; WriteSpace takes another when more data arrives.
    m_combined = nullptr;
    return Submit(buffer, m_combinedOffset, size, buffer);
}

// A non-negative made is a descriptor already open on the new file. It is taken over on each path,
// either kept in m_open or closed, so the caller must not close it.
veskResult veskLooseFileContainerlessHandle::Open(aioInstance* aio, const veskInstallFolder* folder,
                                                  const veskLooseFile* file, uint32_t flags, int made) {
    if (folder == nullptr) {
        if (made >= 0) close(made);
        return veskInvalidParameter;
    }
    if (made >= 0 && (flags & veskLooseFileHandleTemporary) == 0) {
        // A new empty file: creating it or truncating it again would change nothing. Its cache
        // advice comes with its writes.
        aioFileClose(m_open);
        m_open.fd = made;
        m_aio = aio;
        m_folder = folder;
        m_file = file;
        return veskSuccess;
    }
    // A temporary handle writes under another name, so the descriptor of the final name is of no
    // use to it.
    if (made >= 0) close(made);
    const char* relative = file->path;
    char temp[kPathSize];
    if ((flags & veskLooseFileHandleTemporary) != 0) {
        // The generator returns the length the name needs, so a value of at least the buffer size
        // means it did not fit.
        if (veskLooseFileGenerateTempName(temp, sizeof temp, file->path) >= sizeof temp) return veskInvalidParameter;
        relative = temp;
    }
    // A temporary file is truncated as well: a longer leftover of the same name would keep its
    // tail and fail the size check in Finalize.
    const aioFileOpenMode mode = (flags & (veskLooseFileHandleTemporary | veskLooseFileHandleTruncate)) != 0
                                     ? aioFileOpenReadWriteTruncate
                                     : aioFileOpenReadWriteCreate;
    const veskResult opened = folder->OpenAio(aio, relative, mode, m_open);
    if (opened != veskSuccess) {
        if (opened == veskInvalidParameter)
            veskInstallPathLogRefusal(file->path);
        else
            VESK_LOG_ERROR("Failed to open handle to file %s. Error(%u) : %s", file->path, unsigned(opened),
                           veskResultToString(opened));
        return opened;
    }
    m_aio = aio;
    m_folder = folder;
    m_file = file;
    if ((flags & veskLooseFileHandleTemporary) != 0) {
        m_temporaryName.Assign(temp, uint32_t(std::strlen(temp)));
        // Set only once the temporary file is open, so that a failed Open leaves the destructor
        // nothing to remove.
        m_pending = true;
    }
    return veskSuccess;
}

// Success means the bytes were accepted, not that they are on disk; a failed write shows up in a
// later call or in Flush. The data may be reused as soon as this returns.
veskResult veskLooseFileContainerlessHandle::Write(const void* data, unsigned long long offset, unsigned size) {
    if (m_writeFailure != veskSuccess) return m_writeFailure;
    if (size >= kCombinedWrite) {
        // The gathered bytes go first, so that writes are submitted in the order the caller made
        // them.
        if (SubmitCombined() != veskSuccess) return m_writeFailure;
        return Submit(data, offset, size);
    }
    unsigned char* space = WriteSpace(offset, size);
    if (space == nullptr) return m_writeFailure;
    std::memcpy(space, data, size);
    return CommitSpace(size);
}

// Lends room in the combined buffer, to be filled by the caller and then counted by CommitSpace.
// The pointer holds until the next call that writes or flushes. Null means an earlier failure or a
// size above kCombinedWrite.
unsigned char* veskLooseFileContainerlessHandle::WriteSpace(unsigned long long offset, unsigned size) {
    if (m_writeFailure != veskSuccess || size > kCombinedWrite) return nullptr;
    // With 200 bytes gathered from offset 1000, a write at 1200 follows on. One at 1300 does not:
    // the 200 bytes are submitted and a new run starts at 1300. An empty buffer follows nothing,
    // so space that was asked for but not committed leaves no stale offset.
    const bool follows = m_combinedSize != 0 && offset == m_combinedOffset + m_combinedSize;
    if (!follows || uint64_t(m_combinedSize) + size > kCombinedWrite) {
        if (SubmitCombined() != veskSuccess) return nullptr;
        m_combinedOffset = offset;
    }
    if (m_combined == nullptr) m_combined = TakeBuffer(kCombinedWrite);
    return m_combined + m_combinedSize;
}

// The committed size may be smaller than the one asked for, in which case the next write follows
// on from the bytes really filled. The sum is made in 64 bits so that it cannot wrap past the
// check.
veskResult veskLooseFileContainerlessHandle::CommitSpace(unsigned size) {
    if (m_combined == nullptr || uint64_t(m_combinedSize) + size > kCombinedWrite) return veskInvalidParameter;
    m_combinedSize += size;
    return veskSuccess;
}

// Flush, size check, close and rename must come in this order: the target is replaced only by a
// file whose writes all succeeded and whose length is the expected one. On failure the file stays
// pending, so Cleanup or the destructor still removes it.
veskResult veskLooseFileContainerlessHandle::Finalize(veskInstance* instance, veskLooseFileDeleteCallback callback,
                                                      void* context) {
    if (!m_pending) return veskInvalidParameter;
    const veskResult written = Flush();
    if (written != veskSuccess) return written;
    if (aioFileGetSize(m_open) != m_file->file.decodedSize) {
        VESK_LOG_ERROR("Temporary loose file has invalid size, failing finalize.");
        return veskUnknownFailure;
    }
    aioFileClose(m_open);
    const char* relative = m_file->path;
    const veskResult r =
        veskLooseFileFinalizeTemporary(*m_folder, &relative, &m_temporaryName, 1, instance, callback, context);
    if (r == veskSuccess) m_pending = false;
    return r;
}

// Waits for the writes before closing the file under them; their result does not matter, since the
// file goes away. The temporary name is removed directly, without the host's delete callback. If
// that fails, the handle stays pending and the destructor tries once more.
veskResult veskLooseFileContainerlessHandle::Cleanup() {
    if (!m_pending) return veskInvalidParameter;
    Flush();
    aioFileClose(m_open);
    const veskResult r = veskLooseFileRemove(*m_folder, m_temporaryName.CStr(), nullptr, nullptr, nullptr);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to remove temporary target file %s. Error(%u): %s", m_temporaryName.CStr(), unsigned(r),
                       veskResultToString(r));
        return r;
    }
    m_pending = false;
    return veskSuccess;
}

veskResult veskLooseFileResidencyHandle::Open(aioInstance* aio, const veskInstallFolder* folder,
                                              const veskLooseFile* file, veskResidencyContainer* container,
                                              uint32_t flags, int made) {
    // Only recorded bytes count when the files are judged, never a bare reservation: a file written
    // in place and kept is reserved when its first bytes are recorded.
    const bool deferred = (flags & (veskLooseFileHandleTemporary | veskLooseFileHandleTruncate |
                                    veskLooseFileHandleUnrecorded)) == 0;
    // Reserved before the file is opened. The base Open has not taken the descriptor over yet, so
    // a failure here must close it.
    veskResult r = deferred ? veskSuccess : container->ReserveFile(file->storageKey, file->file.decodedSize, false);
    if (r != veskSuccess) {
        if (made >= 0) close(made);
        return r;
    }
    if ((flags & veskLooseFileHandleTruncate) != 0) {
        // The old record is cleared before the base Open truncates the file, so that a kill
        // between the two leaves no bytes recorded that the file has lost.
        r = container->UpdateResidency(file->storageKey, veskSpan64{0, file->file.decodedSize}, false);
        if (r != veskSuccess)
            VESK_LOG_WARNING("Failed to truncate residency for file %s. Error(%u) : %s", file->path, unsigned(r),
                             veskResultToString(r));
    }
    r = veskLooseFileContainerlessHandle::Open(aio, folder, file, flags, made);
    if (r != veskSuccess) return r;
    m_container = container;
    m_record = (flags & veskLooseFileHandleUnrecorded) == 0;
    m_reserved = !deferred;
    return veskSuccess;
}

// Refuses a start offset from 4 GiB up: 4294967295 still passes, 4294967296 does not. WriteSpace
// keeps the same limit, for callers that fill the buffer themselves.
veskResult veskLooseFileResidencyHandle::Write(const void* data, unsigned long long offset, unsigned size) {
    if (offset > 0xFFFFFFFFull) return veskInvalidParameter;
    return veskLooseFileContainerlessHandle::Write(data, offset, size);
}

unsigned char* veskLooseFileResidencyHandle::WriteSpace(unsigned long long offset, unsigned size) {
    if (offset > 0xFFFFFFFFull) return nullptr;
    return veskLooseFileContainerlessHandle::WriteSpace(offset, size);
}

// Only bytes known to be on disk are recorded.
veskResult veskLooseFileResidencyHandle::OnWritten(const veskSpan64* spans, uint32_t count) {
    // The bytes of a temporary file are not yet in the file the key stands for; Finalize records
    // them in one go after the rename.
    if (IsTemporary() || !m_record) return veskSuccess;
    // Once the file is reserved, spans are simply added. The first batch of a deferred file
    // reserves and records in a single call, and if that fails m_reserved stays false, so the next
    // batch reserves again.
    if (m_reserved) return m_container->MarkSpansResident(m_file->storageKey, spans, count);
    const veskResult r =
        m_container->ReserveFileSpansResident(m_file->storageKey, m_file->file.decodedSize, spans, count);
    m_reserved = r == veskSuccess;
    return r;
}

veskResult veskLooseFileResidencyHandle::Finalize(veskInstance* instance, veskLooseFileDeleteCallback callback,
                                                  void* context) {
    const veskResult r = veskLooseFileContainerlessHandle::Finalize(instance, callback, context);
    if (r != veskSuccess) return r;
    const uint64_t size = m_file->file.decodedSize;
    // Recorded after the rename: a kill between the two leaves a finished file without its record,
    // rather than a record for a file that is not in place.
    return m_container->ReserveFileSpanResident(m_file->storageKey, size, veskSpan64{0, size});
}

// Opens no file here: the writes go through the container, under the storage key. The flags are
// ignored.
veskResult veskLooseFileHardlinkHandle::Open(const veskInstallFolder* folder, const veskLooseFile* file,
                                             veskHardLinkContainer* container, uint32_t) {
    if (folder == nullptr) return veskInvalidParameter;
    m_folder = folder;
    m_file = file;
    m_container = container;
    return container->ReserveFile(file->storageKey, file->file.decodedSize);
}

veskResult veskLooseFileHardlinkHandle::Write(const void* data, unsigned long long offset, unsigned size) {
    // Data first, residency second, so that a failed write is not recorded as present.
    const veskResult r = m_container->WriteFile(m_file->storageKey, data, offset, size);
    if (r != veskSuccess) return r;
    if (offset > 0xFFFFFFFFull) return veskInvalidParameter;
    return m_container->UpdateResidency(m_file->storageKey, veskSpan{uint32_t(offset), size}, true);
}

// The finished data lives in the container, so the loose file at the same path is removed, with up
// to three tries. The result returned is that of marking the whole file resident.
veskResult veskLooseFileHardlinkHandle::Finalize(veskInstance* instance, veskLooseFileDeleteCallback callback,
                                                 void* context) {
    // The base left beside the finished file is only logged: the update goes on without its removal.
    veskInstallFailureHold tolerated;
    bool removed = false;
    for (int i = 0; i < 3 && !removed; ++i)
        removed = veskLooseFileRemove(*m_folder, m_file->path, instance, callback, context) == veskSuccess;
    if (!removed) VESK_LOG_ERROR("Failed to remove base loose file at '%s'", m_file->path);
    return m_container->UpdateResidency(m_file->storageKey, veskSpan{0, m_file->file.decodedSize}, true);
}

veskResult veskLooseFileHardlinkHandle::Cleanup() {
    const veskResult r = m_container->RemoveFile(m_file->storageKey);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to remove target file with key %s from hard link container. Error(%u): %s",
                       veskLooseKeyText(m_file->storageKey).text, unsigned(r), veskResultToString(r));
    return r;
}

// ----- holder

void veskLooseFileHandle::Close() {
    // The handle was built inside m_storage by placement new, so its destructor is called by hand
    // and no memory is freed. The call goes through the base type, whose destructor must be
    // virtual for the right one to run.
    if (m_active != nullptr) m_active->~veskLooseFileHandleBase();
    m_active = nullptr;
}

// The old handle is closed before the storage is reused, which also flushes its writes. m_type
// must match the type built here, as MoveFrom casts by it.
void veskLooseFileHandle::Initialize(Type type) {
    Close();
    m_type = type;
    if (type == kHardLink)
        m_active = new (m_storage) veskLooseFileHardlinkHandle();
    else if (type == kResidency)
        m_active = new (m_storage) veskLooseFileResidencyHandle();
    else
        m_active = new (m_storage) veskLooseFileContainerlessHandle();
}

// Expects this holder to be empty: m_active is overwritten without closing what it pointed to. The
// storage lies inside the holder, so the handle is moved into a new object rather than the pointer
// being passed on.
void veskLooseFileHandle::MoveFrom(veskLooseFileHandle& o) {
    m_type = o.m_type;
    m_active = nullptr;
    if (o.m_active == nullptr) return;
    if (o.m_type == kHardLink)
        m_active = new (m_storage)
            veskLooseFileHardlinkHandle(std::move(*static_cast<veskLooseFileHardlinkHandle*>(o.m_active)));
    else if (o.m_type == kResidency)
        m_active = new (m_storage)
            veskLooseFileResidencyHandle(std::move(*static_cast<veskLooseFileResidencyHandle*>(o.m_active)));
    else
        m_active = new (m_storage)
            veskLooseFileContainerlessHandle(std::move(*static_cast<veskLooseFileContainerlessHandle*>(o.m_active)));
    // Destroys the emptied handle, leaving the source holder closed.
    o.Close();
}

// Replaces whatever handle was open. If the open fails the holder ends up closed, so no
// half-opened handle can be used; the two functions below keep the same rule.
veskResult veskLooseFileHandle::OpenContainerlessHandle(aioInstance* aio, const veskInstallFolder* folder,
                                                        const veskLooseFile* file, uint32_t flags, int made) {
    Initialize(kContainerless);
    const veskResult r = static_cast<veskLooseFileContainerlessHandle*>(m_active)->Open(aio, folder, file, flags, made);
    if (r != veskSuccess) Close();
    return r;
}

veskResult veskLooseFileHandle::OpenResidencyHandle(aioInstance* aio, const veskInstallFolder* folder,
                                                    const veskLooseFile* file, veskResidencyContainer* container,
                                                    uint32_t flags, int made) {
    Initialize(kResidency);
    const veskResult r =
        static_cast<veskLooseFileResidencyHandle*>(m_active)->Open(aio, folder, file, container, flags, made);
    if (r != veskSuccess) Close();
    return r;
}

veskResult veskLooseFileHandle::OpenHardlinkHandle(const veskInstallFolder* folder, const veskLooseFile* file,
                                                   veskHardLinkContainer* container, uint32_t flags) {
    Initialize(kHardLink);
    const veskResult r = static_cast<veskLooseFileHardlinkHandle*>(m_active)->Open(folder, file, container, flags);
    if (r != veskSuccess) Close();
    return r;
}

// ----- utilities

bool veskRelPathCmp(const char* a, const char* b) {
    // Returns true for equal paths, unlike strcmp. Paths of different length part at the shorter
    // one's terminator: "ab" and "abc" differ at the third character, 0 against 'c'.
    for (;; ++a, ++b) {
        if (Fold(*a) != Fold(*b)) return false;
        if (*a == 0) return true;
    }
}

// FNV-1a over the folded bytes, so paths that veskRelPathCmp calls equal hash alike: "a" and "A"
// both give 0xe40c292c. The cast to uint8_t keeps bytes above 127 from being sign-extended, which
// would change the hash with the platform's char.
uint32_t veskRelPathHash(const char* path) {
    uint32_t h = 0x811c9dc5u;
    for (; *path != 0; ++path) h = (h ^ uint8_t(Fold(*path))) * 16777619u;
    return h;
}

// A file that is already gone counts as removed, so repeated calls do no harm. With a callback the
// host does the deleting and its answer is taken as the result; without one the folder removes the
// file itself.
veskResult veskLooseFileRemove(const veskInstallFolder& folder, const char* relative, veskInstance* instance,
                               veskLooseFileDeleteCallback callback, void* context) {
    struct stat st;
    const veskResult found = folder.Stat(relative, st);
    // Behind a link or not there: nothing of the folder to delete.
    if (found == veskNotFound) return veskSuccess;
    if (found != veskSuccess) return found;
    // A folder where the build has a file: the user's, and no repair mends it.
    if (S_ISDIR(st.st_mode)) {
        VESK_LOG_ERROR("A folder stands where the build has the file '%s'.", relative);
        return folder.Fail(relative, EISDIR, veskPathConflict);
    }
    if (callback != nullptr) {
        // The host deletes by name: only a name whose folders are real folders of the installation.
        char path[kPathSize];
        if (ocConcatPathChecked(path, sizeof path, folder.Text(), relative) != ocResult::Success)
            return veskInvalidParameter;
        if (callback(context, instance, path)) return veskSuccess;
        VESK_LOG_ERROR("Failed to delete loose file `%s` using deletion callback.", path);
        return veskUnknownFailure;
    }
    // A try that a later one mends is no failure of the folder: only the last one's is kept.
    veskInstallFailureHold tries;
    veskResult r = veskSuccess;
    for (int i = 0; i < 3; ++i) {
        tries.Clear();
        r = folder.Remove(relative);
        // Denied access and a path conflict end the tries at once; other failures are tried up to
        // three times.
        if (r == veskSuccess || r == veskAccessDenied || r == veskPathConflict) break;
    }
    return r == veskSuccess ? r : tries.Keep(r);
}

// The size is zero whenever the call fails. A folder at the path gives success with size zero,
// because its st_size says nothing about content.
veskResult veskLooseFileGetSize64(const veskInstallFolder& folder, const char* relative, unsigned long long& size) {
    size = 0;
    struct stat st;
    const veskResult r = folder.Stat(relative, st);
    if (r == veskNotFound) return veskNotFound;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to get file attributes for '%s'. Error (%u): %s", relative, unsigned(r),
                       veskResultToString(r));
        return r;
    }
    // A link is no file of the build: it is replaced when the file is written.
    if (S_ISLNK(st.st_mode)) return veskNotFound;
    if (!S_ISDIR(st.st_mode)) size = uint64_t(st.st_size);
    return veskSuccess;
}

// Accepts names such as ".a.bin.0.77.temp", as veskLooseFileGenerateTempName makes them. It walks
// back from ".temp" over two runs of digits, each with a dot before it, and stays within the base
// name.
bool veskLooseFileHasTempFilePattern(const char* path) {
    const size_t n = std::strlen(path);
    if (n <= 8 || std::strcmp(path + n - 5, ".temp") != 0) return false;
    const char* base = ocGetBaseName(path);
    if (*base != '.') return false;
    const char* p = path + n - 5;  // at ".temp"
    for (int run = 0; run < 2; ++run) {
        while (p > base && *(p - 1) >= '0' && *(p - 1) <= '9') --p;
        if (p <= base || *(p - 1) != '.') return false;
        --p;
    }
    // Something must stand before the two numbers: in ".0.77.temp" the walk ends at the first
    // character, and the name is refused.
    return p > base;
}

// With process id 77, "data/a.bin" becomes "data/.a.bin.0.77.temp" and 21 is returned. Staying in
// the same folder lets a plain rename finish the job. Like snprintf it returns the length needed,
// and a name that does not fit leaves out empty. The same path gives the same name throughout a
// process, so two temporary handles for one file would collide.
size_t veskLooseFileGenerateTempName(char* out, size_t size, const char* relativePath) {
    const char* slash = std::strrchr(relativePath, '/');
    const size_t folder = slash ? size_t(slash - relativePath) + 1 : 0;
    const int n = std::snprintf(out, size, "%.*s.%s.0.%ld.temp", int(folder), relativePath, relativePath + folder,
                                long(getpid()));
    if (n < 0 || size_t(n) >= size) {
        if (size != 0) out[0] = 0;
    }
    return n < 0 ? 0 : size_t(n);
}

// names[i] belongs to paths[i], the pairing veskLooseFileFinalizeTemporary expects. A path that is
// too long stops the loop, leaving the names made so far.
veskResult veskLooseFilePrepareTemporary(const char* const* paths, unsigned count, ocVector<ocString>& names) {
    names.Clear();
    for (unsigned i = 0; i < count; ++i) {
        char name[kPathSize];
        if (veskLooseFileGenerateTempName(name, sizeof name, paths[i]) >= sizeof name) return veskInvalidParameter;
        names.EmplaceBack(g_veskTemporaryMemoryAllocator).Assign(name, uint32_t(std::strlen(name)));
    }
    return veskSuccess;
}

namespace {
// Keeps one result for many files. The list runs from the most to the least pressing: a denied
// access followed by a full disk gives veskDiskFull. If neither result is listed, the earlier
// failure stays.
veskResult MergeRename(veskResult have, veskResult add) {
    if (have == veskSuccess) return add;
    for (veskResult severe : {veskNeedsRepair, veskDiskFull, veskAccessDenied, veskPathConflict,
                              veskDataError, veskCriticalFailure})
        if (have == severe || add == severe) return severe;
    return have;
}
}  // namespace

// Goes on to the next file after a failure, so one bad file does not hold back the others. A file
// that could not be renamed keeps its temporary name.
veskResult veskLooseFileFinalizeTemporary(const veskInstallFolder& folder, const char* const* relativePaths,
                                          const ocString* temporaryNames, unsigned count, veskInstance* instance,
                                          veskLooseFileDeleteCallback callback, void* context) {
    veskResult result = veskSuccess;
    for (unsigned i = 0; i < count; ++i) {
        const char* target = relativePaths[i];
        const char* temp = temporaryNames[i].CStr();
        // Without a delete callback the rename replaces the old file in one step: a crash leaves one
        // of the two, never neither.
        if (callback != nullptr) {
            veskResult removed = veskSuccess;
            // Judged by whether the target is still there, not by the callback's answer alone. If
            // the host reports success but the file remains after three tries, the rename is
            // skipped and veskUnknownFailure is merged in.
            for (int t = 0; t < 3 && Present(folder, target); ++t)
                removed = veskLooseFileRemove(folder, target, instance, callback, context);
            if (Present(folder, target)) {
                result = MergeRename(result, removed != veskSuccess ? removed : veskUnknownFailure);
                continue;
            }
        }
        veskInstallFailureHold tries;
        veskResult r = veskSuccess;
        for (int t = 0; t < 3; ++t) {
            tries.Clear();
            r = folder.Rename(temp, target);
            // These results end the tries at once; other failures get up to three.
            if (r == veskSuccess || r == veskInvalidParameter || r == veskAccessDenied ||
                r == veskPathConflict)
                break;
        }
        if (r != veskSuccess) result = MergeRename(result, tries.Keep(r));
    }
    return result;
}

veskResult veskLooseFilesRemoveTemporary(const veskInstallFolder& folder) {
    // A leftover that stays is harmless: the update writes its own temporary names. What it met is
    // logged, and never stands for a failure of the update.
    veskInstallFailureHold tolerated;
    const veskResult r = folder.RemoveMatching(
        [](const char* name) { return std::strlen(name) >= 9 && veskLooseFileHasTempFilePattern(name); });
    return r == veskNotFound ? veskSuccess : r;
}

veskResult veskLooseFilesRemoveTemporary(const char* dir) {
    veskInstallFolder folder;
    const veskResult opened = folder.Open(dir);
    return opened != veskSuccess ? opened : veskLooseFilesRemoveTemporary(folder);
}

veskResult veskLooseFileFinalizeTemporary(const char* installDir, const char* const* relativePaths,
                                          const ocString* temporaryNames, unsigned count, veskInstance* instance,
                                          veskLooseFileDeleteCallback callback, void* context) {
    veskInstallFolder folder;
    const veskResult opened = folder.Open(installDir);
    return opened != veskSuccess ? opened
                                 : veskLooseFileFinalizeTemporary(folder, relativePaths, temporaryNames, count,
                                                                  instance, callback, context);
}

// MD5 over the 16 bytes of the content key and then the folded path, so the same content at two
// paths has two keys, while the path's letter case makes no difference. Records are found by this
// key, so a change to the folding or the order would lose those already stored.
veskLooseFileStorageKey veskLooseFileGenerateResidencyKey(const veskKey& contentKey, const char* relativePath) {
    ocMD5 md5;
    md5.Data(contentKey.bytes, 16);
    char chunk[256];
    size_t n = 0;
    for (const char* p = relativePath; *p != 0; ++p) {
        chunk[n++] = Fold(*p);
        // Feeds the path in blocks: one of 300 characters goes in as 256 and then 44. The block
        // borders do not affect the digest.
        if (n == sizeof chunk) {
            md5.Data(chunk, n);
            n = 0;
        }
    }
    md5.Data(chunk, n);
    ocHash128 digest;
    md5.Done(digest);
    veskLooseFileStorageKey key;
    std::memcpy(key.bytes, digest.bytes, 16);
    return key;
}

veskResult veskLooseFileCreateEmpty(const char* installDir, const char* relative) {
    veskInstallFolder folder;
    const veskResult opened = folder.Open(installDir);
    return opened != veskSuccess ? opened : veskLooseFileCreateEmpty(folder, relative);
}

veskResult veskLooseFileCreateEmpty(const veskInstallFolder& folder, const char* relative) {
    int fd = -1;
    // A file that already has content is emptied too, not just a missing one created.
    const veskResult r = folder.OpenFile(relative, O_WRONLY | O_CREAT | O_TRUNC, fd);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to write empty file: '%s'. Error (%u): %s", relative, unsigned(r),
                       veskResultToString(r));
        return r;
    }
    close(fd);
    return veskSuccess;
}

uint32_t veskLooseFileGetResidentFileSpans(veskResidencyContainer* container, const veskLooseFileStorageKey& key,
                                           unsigned long long size, ocEmbeddedVector<veskSpan64, 8>& spans) {
    const veskSpan64 range{0, size};
    uint32_t capacity = spans.Capacity() > 8 ? spans.Capacity() : 8;
    ocVector<veskSpan64> found(g_veskTemporaryMemoryAllocator);
    found.Resize(capacity, ocDefaultInit);
    // A count above the capacity tells how many spans there are. With room for 8 and an answer of
    // 20, the second call has room for 30, leaving slack for spans recorded in between.
    uint32_t count = container->GetResidentFileSpans(key, found.Data(), capacity, range);
    if (count > capacity) {
        capacity = count + count / 2;
        found.Resize(capacity, ocDefaultInit);
        count = container->GetResidentFileSpans(key, found.Data(), capacity, range);
        // If the list outgrew even that, the count is cut to what the array holds, so that the
        // sort and the copy stay inside it.
        if (count > capacity) count = capacity;
    }
    std::sort(found.Data(), found.Data() + count,
              [](const veskSpan64& a, const veskSpan64& b) { return a.offset < b.offset; });
    spans.Clear();
    spans._GrowToSize(count);
    for (uint32_t i = 0; i < count; ++i) spans.PushBack(found[i]);
    return count;
}

bool veskSparseFileToggle(aioInstance*, aioFile&, bool) { return true; }

// Success with a null header means that no usable one exists; just critical failures are returned
// as errors. A header handed out belongs to the caller, to be released with
// veskEncodingHeaderDestroy.
veskResult veskTryReadLooseFileEHeader(veskDynamicContainer* store, const veskKey& key, veskEncodingHeader*& header) {
    header = nullptr;
    if (store == nullptr) return veskSuccess;
    uint32_t size = 0;
    veskResult r = store->GetFileSize(key, size);
    if (veskResultIsCriticalFailure(r)) {
        VESK_LOG_ERROR("Failed to read e-header size. Error(%u) : %s", unsigned(r), veskResultToString(r));
        return r;
    }
    if (r != veskSuccess || size == 0) return veskSuccess;
    ocVector<unsigned char> buffer(g_veskTemporaryMemoryAllocator);
    buffer.Resize(size, ocDefaultInit);
    r = store->ReadFile(key, buffer.Data(), 0, size);
    if (veskResultIsCriticalFailure(r)) {
        VESK_LOG_ERROR("Failed to read e-header. Error(%u) : %s", unsigned(r), veskResultToString(r));
        return r;
    }
    veskEncodingHeader* parsed = nullptr;
    if (r == veskSuccess) {
        unsigned needed = 0;
        parsed = veskEncodingHeaderCreate(key, 9, buffer.Data(), size, true, needed, &r);
    }
    // Reached when the entry could not be read or parsed. It is removed so that the next lookup
    // finds nothing instead of the same bad entry, and a failed removal is merely logged.
    if (parsed == nullptr) {
        const veskResult rr = store->RemoveFile(key);
        if (rr != veskSuccess)
            VESK_LOG_ERROR("Failed to remove bad e-header. Error(%u) : %s", unsigned(rr), veskResultToString(rr));
        return veskSuccess;
    }
    // A header without content hashes is treated as absent, but its entry stays in the store.
    if (parsed->contentHashes == nullptr) {
        veskEncodingHeaderDestroy(parsed);
        return veskSuccess;
    }
    header = parsed;
    return veskSuccess;
}
