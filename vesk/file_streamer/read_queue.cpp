/*
 * Limits and orders container reads. A read starts at once when a slot is free, no batch is open
 * and nothing of its own or a higher list waits; otherwise it goes into one of three circular
 * lists. StartRead picks the buffer and calls the container, whose completion enters
 * OnContainerRead; from there the read completes directly or goes to a decode task. OpenSlot gives
 * a slot back and runs ProcessQueue, which starts the next waiting reads. One recursive mutex
 * guards lists, pool and counters, and StartRead releases it around container calls.
 */
#include "common/log.h"
#include "common/task.h"
#include "file_streamer/read_queue.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "statsd/metrics.h"

#include <cstring>

namespace {
// Open batches of the calling thread, shared by every queue of the process.
thread_local uint8_t t_batchDepth = 0;

struct Lock {
    ocRecursiveMutex& m;
    explicit Lock(ocRecursiveMutex& mutex) : m(mutex) { ocAcquireLock(m); }
    ~Lock() { ocReleaseLock(m); }
};
}  // namespace

veskReadQueue::veskReadQueue(const veskReadQueueServices& services)
    : m_services(services), m_pool(g_veskPersistentMemoryAllocator, 32, 2) {
    ocCreateMutex(m_lock);
    for (PendingRead& s : m_lists) s.next = s.prev = &s;
}

// Reads in flight are in no list and are not waited for here. Their completions still use the
// queue and its pool, so they have to be over before this runs.
veskReadQueue::~veskReadQueue() {
    // Reads still waiting are dropped without their callbacks.
    for (PendingRead& s : m_lists)
        while (s.next != &s) {
            PendingRead* r = s.next;
            Unlink(r);
            m_pool.Delete(r);
        }
    ocDestroyMutex(m_lock);
}

void veskReadQueue::Initialize(uint32_t maximumInFlight) {
    Lock hold(m_lock);
    // A limit of 0 would let no read start, so it becomes 1.
    m_maxInFlight = maximumInFlight ? maximumInFlight : 1;
}

// The read ends up linked to itself. Remove and SetPriority take that as the sign that it no
// longer waits, and a second Unlink, as in Free, changes nothing.
void veskReadQueue::Unlink(PendingRead* read) {
    read->prev->next = read->next;
    read->next->prev = read->prev;
    read->next = read->prev = read;
}

void veskReadQueue::Append(PendingRead* read) {
    PendingRead& s = m_lists[ListOf(read->priority)];
    read->prev = s.prev;
    read->next = &s;
    s.prev->next = read;
    s.prev = read;
}

void veskReadQueue::PushFront(PendingRead* read) {
    PendingRead& s = m_lists[ListOf(read->priority)];
    read->next = s.next;
    read->prev = &s;
    s.next->prev = read;
    s.next = read;
}

void veskReadQueue::Free(PendingRead* read) {
    Lock hold(m_lock);
    Unlink(read);
    m_pool.Delete(read);
}

bool veskReadQueue::CanStartNow(const PendingRead& read) const {
    if ((read.flags & kHeld) != 0 || t_batchDepth != 0 || m_inFlight >= m_maxInFlight) return false;
    // The read's own list counts too, which keeps arrival order: a read of priority 1 may pass
    // reads waiting in list 0, but not one in list 1 or 2.
    for (uint8_t p = ListOf(read.priority); p < 3; ++p)
        if (m_lists[p].next != &m_lists[p]) return false;
    return true;
}

void veskReadQueue::ReadAndDecode(const veskKey& key, unsigned char keySize, const char* espec,
                                  veskEncodingType type, const veskEncodingHeader* header,
                                  const veskSpan& encodedSpan, const veskSpan& decodedSpan, void* destination,
                                  uint8_t pendingFlags, uint32_t priority, uint32_t readFlags, Callback callback,
                                  void* context, uint64_t* readId, veskDecodeErrorContext* errors) {
    if (readId) *readId = 0;
    if (errors) *errors = veskDecodeErrorContext{};
    const bool batched = t_batchDepth != 0;
    if (!batched) ocAcquireLock(m_lock);
    PendingRead* r = m_pool.New();
    // StartRead picks a buffer only while encoded is null, so the read must start out cleared.
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    r->base.completion = &OnContainerRead;
    r->next = r->prev = r;
    r->queue = this;
    r->espec = espec;
    r->header = header;
    r->errors = errors;
    r->destination = destination;
    r->callback = callback;
    r->context = context;
    r->key = key;
    r->encodedSpan = encodedSpan;
    r->decodedSpan = decodedSpan;
    r->type = type;
    r->readFlags = readFlags;
    r->keySize = keySize;
    // Capped before narrowing: 256 cut to eight bits would become 0 and land in the lowest list,
    // while 255 goes to list 2.
    r->priority = uint8_t(priority > 255 ? 255 : priority);
    r->flags = uint8_t(pendingFlags | kCpuTarget);
    r->target = 1;
    // The id is the read's address. It is stored before the start because the callback can run
    // inside StartRead, after which the read is deleted.
    if (readId) *readId = reinterpret_cast<uintptr_t>(r);
    if (CanStartNow(*r)) {
        if (StartRead(r) == Start::Stalled && m_inFlight == 0 && m_passCounter == 0 && t_batchDepth == 0) {
            // Nothing in flight will open a slot: try again later from a task thread.
            Parts().taskScheduler->Add(&OnStartPassTask, this, veskTaskPriorityNormal);
        }
    } else {
        Append(r);
    }
    if (!batched) ocReleaseLock(m_lock);
}

// Entered and left with the mutex held, but released in between, so the lists may have changed on
// return. The read must be unlinked already. Done means the read is no longer the caller's,
// whether it is running, finished or failed; Stalled means the container would block and the read
// is back at the front of its list.
veskReadQueue::Start veskReadQueue::StartRead(PendingRead* r) {
    ++m_inFlight;
    ocReleaseLock(m_lock);
    const veskStreamerServices parts = Parts();
    veskContainer* container = parts.container;
    const bool verify = (r->readFlags & veskReadFlagNoVerify) == 0;
    const bool plain = r->type == veskEncodingUncompressed;
    if (r->encoded == nullptr) {
        // Verifying hashes the bytes where they were read, so with a write-only destination they
        // go to scratch memory first. A whole plain read of 4096 bytes into 4096 goes straight;
        // with a decoded size of 1000 it takes scratch memory and Decode copies 1000.
        const bool straight = plain && (!verify || ((r->flags & kSpanRead) == 0 &&
                                                    (r->readFlags & veskReadFlagWriteOnly) == 0));
        // Straight into the destination only when it holds every byte that is read.
        if (straight && r->encodedSpan.size <= r->decodedSpan.size)
            r->encoded = r->destination;
        else
            r->encoded = parts.scratchPool->AcquireScratchBuffer(r->encodedSpan.size);
    }
    if (r->encoded == nullptr) {
        // The slot is given back before the callback, so a slow callback does not hold up the next
        // read.
        OpenSlot();
        r->callback(r->context, veskUnknownFailure);
        ocAcquireLock(m_lock);
        Unlink(r);
        m_pool.Delete(r);
        return Start::Done;
    }
    bool wouldBlock = false;
    veskResult result = container ? container->ReadFileAsync(r->key, r->encoded, r->encodedSpan.offset,
                                                             r->encodedSpan.size, &r->base, wouldBlock, false)
                                  : veskNotAvailable;
    if (!wouldBlock) {
        if (result != veskSuccess) {
            ReleaseEncoded(r);
            OpenSlot();
            r->callback(r->context, result);
            ocAcquireLock(m_lock);
            Unlink(r);
            m_pool.Delete(r);
            return Start::Done;
        }
        ocAcquireLock(m_lock);  // the completion may have come already: r is not touched again
        return Start::Done;
    }
    // The buffer is given back while the read waits, so a waiting read owns no scratch memory and
    // Remove can simply delete it. The slot is counted down without OpenSlot, which would ask for
    // a pass although nothing has finished.
    ReleaseEncoded(r);
    ocAcquireLock(m_lock);
    --m_inFlight;
    PushFront(r);
    return Start::Stalled;
}

// Needs the mutex held. StartRead releases it, so a slot can open while a pass runs; the call made
// then only raises m_passCounter, and the running pass acts on it. This keeps passes from nesting.
void veskReadQueue::ProcessQueue() {
    if (m_passCounter != 0) {
        ++m_passCounter;
        return;
    }
    while (m_inFlight < m_maxInFlight) {
        PendingRead* next = nullptr;
        // Only the first read of each list is looked at: a held one at the head makes the pass go
        // on to the next lower list.
        for (int p = 2; p >= 0 && next == nullptr; --p) {
            PendingRead* first = m_lists[p].next;
            if (first != &m_lists[p] && (first->flags & kHeld) == 0) next = first;
        }
        if (next == nullptr) break;
        Unlink(next);
        m_passCounter = 1;
        const Start s = StartRead(next);
        // A counter above 1 means another pass was asked for during the start, for example by a
        // slot that opened, so a stalled read is tried again at once.
        const bool askedAgain = m_passCounter > 1;
        m_passCounter = 0;
        if (s == Start::Stalled && !askedAgain) {
            if (m_inFlight == 0) Parts().taskScheduler->Add(&OnStartPassTask, this, veskTaskPriorityNormal);
            break;
        }
    }
}

void veskReadQueue::OnStartPassTask(void* context) {
    auto* q = static_cast<veskReadQueue*>(context);
    Lock hold(q->m_lock);
    q->ProcessQueue();
}

void veskReadQueue::OpenSlot() {
    Lock hold(m_lock);
    --m_inFlight;
    ProcessQueue();
}

void veskReadQueue::ReleaseEncoded(PendingRead* r) {
    if (r->encoded != nullptr && r->encoded != r->destination) Parts().scratchPool->ReleaseScratchBuffer(r->encoded);
    r->encoded = nullptr;
}

void veskReadQueue::Complete(PendingRead* r, veskResult result) {
    ReleaseEncoded(r);
    OpenSlot();
    r->callback(r->context, result);
    Free(r);
}

void veskReadQueue::OnContainerRead(veskContainerAsyncState* state, veskResult result, uint32_t bytes) {
    auto* r = reinterpret_cast<PendingRead*>(state);
    veskReadQueue* q = r->queue;
    const veskResult end = q->Parts().container->ReadFileAsyncEnd(result, r->key, bytes, r->encodedSpan.size);
    if (end != veskSuccess) {
        q->Complete(r, end);
        return;
    }
    const bool straightUnverified = r->encoded == r->destination && (r->readFlags & veskReadFlagNoVerify) != 0;
    if (r->target != 1 || straightUnverified) {
        q->Complete(r, veskSuccess);
        return;
    }
    // Once added, the task may finish and free the read on another thread, so only q is used
    // afterwards.
    q->Parts().taskScheduler->Add(&OnDecodeTask, r, veskTaskPriorityNormal);
    q->OpenSlot();
}

veskResult veskReadQueue::Decode(PendingRead* r) {
    const veskStreamerServices parts = Parts();
    veskContainer* container = parts.container;
    const uint32_t containerBytes = container->GetEKeyHashDataLength();
    const unsigned keySize = r->keySize < containerBytes ? r->keySize : containerBytes;
    const bool verify = (r->readFlags & veskReadFlagNoVerify) == 0;
    const bool writeOnly = (r->readFlags & veskReadFlagWriteOnly) != 0;
    const veskKeyText key(r->key);
    veskResult result = veskSuccess;
    if (r->type == veskEncodingUncompressed) {
        if (verify && !veskVerifyHash(r->key, keySize, r->encoded, r->encodedSpan.size)) {
            VESK_LOG_ERROR("Unencoded data failed hash validation during file read. E-Key: %s", key.text);
            parts.metrics->Report(veskMetricCounter, "read_file.decode.corrupt", 1);
            return veskDataError;
        }
        if (r->encoded != r->destination) {
            // Never more than was read.
            if (r->decodedSpan.size > r->encodedSpan.size) {
                parts.metrics->Report(veskMetricCounter, "read_file.decode.corrupt", 1);
                return veskDataError;
            }
            std::memcpy(r->destination, r->encoded, r->decodedSpan.size);
        }
        return veskSuccess;
    }
    if ((r->flags & kSpanRead) != 0) {
        result = veskSpanDecode(r->destination, r->decodedSpan, r->encoded, r->encodedSpan, r->header, r->errors,
                                writeOnly, parts.keyGetterFunc, parts.keyGetterContext, verify, parts.scratchPool,
                                parts.hardwareDecoder);
        if (result != veskSuccess)
            VESK_LOG_ERROR("Decode failed for span read. Span: { %u, %u }, E-Key: %s", r->decodedSpan.offset,
                           r->decodedSpan.size, key.text);
    } else {
        result = veskFileDecode(r->destination, r->decodedSpan.size, r->encoded, r->encodedSpan.size, r->key, r->espec,
                                keySize, writeOnly, parts.keyGetterFunc, parts.keyGetterContext, verify, verify,
                                parts.scratchPool, parts.hardwareDecoder, r->errors);
        if (result != veskSuccess) VESK_LOG_ERROR("Decode failed for file read. E-Key: %s", key.text);
    }
    if (result == veskSuccess) return result;
    parts.metrics->Report(veskMetricCounter,
                          result == veskDataError ? "read_file.decode.corrupt" : "read_file.decode.failure", 1);
    return result;
}

// The slot was already given back in OnContainerRead; going through Complete would count it down
// twice.
void veskReadQueue::OnDecodeTask(void* context) {
    auto* r = static_cast<PendingRead*>(context);
    veskReadQueue* q = r->queue;
    const veskResult result = q->Decode(r);
    q->ReleaseEncoded(r);
    r->callback(r->context, result);
    q->Free(r);
}

// The outermost batch keeps the mutex until its EndBatch, so completions on other threads wait in
// OpenSlot; inner batches only count.
void veskReadQueue::StartBatch() {
    if (t_batchDepth++ == 0) ocAcquireLock(m_lock);
}

void veskReadQueue::EndBatch() {
    if (t_batchDepth == 0) return;
    // The depth is back to 0 before the pass, because StartRead releases the mutex and a callback
    // that queues a read must then lock for itself.
    if (--t_batchDepth == 0) {
        ProcessQueue();
        ocReleaseLock(m_lock);
    }
}

bool veskReadQueue::Remove(uint64_t readId) {
    if (readId == 0) return false;
    auto* r = reinterpret_cast<PendingRead*>(uintptr_t(readId));
    Lock hold(m_lock);
    if (r->next == r) return false;
    Unlink(r);
    m_pool.Delete(r);
    return true;
}

bool veskReadQueue::SetPriority(uint64_t readId, uint32_t priority) {
    if (readId == 0) return false;
    auto* r = reinterpret_cast<PendingRead*>(uintptr_t(readId));
    Lock hold(m_lock);
    if (r->next == r || r->priority == priority) return false;
    // Going from 2 to 5 stays in list 2 but moves the read to its end. No pass is started here;
    // the new place counts from the next one.
    Unlink(r);
    r->priority = uint8_t(priority > 255 ? 255 : priority);
    Append(r);
    return true;
}
