// The operations on the stored files of an open dynamic container: queries, reads, writes,
// batches with write handles, removal and scans.
#include <qelt/dynamic_container.h>
#include <qelt/key_reallocation.h>
#include <qelt/log.h>
#include <qelt/reconstruction_header.h>

#include <oc/assert.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Each stored file starts with a reconstruction header, so byte 0 as a caller counts is byte
// kHeader of the key's allocation. Much of the code below writes the same size as the literal 30,
// so the two must stay equal: a change of header size has to reach those literals too.
constexpr uint64_t kHeader = kQelReconstructionHeaderSize;

// Accepts null, so an operation that starts with this test answers NotOpened for a null container
// as well as for a closed one.
bool IsOpen(const qelDynamicContainer* c) {
    return c && c->index.IsOpen();
}

// A key as text for log messages: 32 hex digits for the 128 bits, plus the terminating zero.
struct KeyHex {
    char text[33];
    explicit KeyHex(const qelKey128& key) { ocToString(text, sizeof text, key); }
};

// A caller's file span moved past the header; false when the offset would wrap.
bool Relative(const qelSpan& span, qelSpan& relative) {
    // The largest offset that passes is 0xFFFFFFFFFFFFFFE1, which becomes 0xFFFFFFFFFFFFFFFF with
    // a 30-byte header; one more would wrap to 0 and point at the header. Offset plus size is not
    // tested here.
    if (span.offset > ~0ull - kHeader) return false;
    relative = qelSpan{span.offset + kHeader, span.size};
    return true;
}

// Takes the LRU manager's in-flight mutex shared and, when it is active, waits out an eviction.
// The thread's depth inside a container's write gate, so that an operation built on others passes.
thread_local const qelDynamicWriteGate* t_gate = nullptr;
// Nested entries into t_gate by this thread, meaningful only while t_gate is set. The gate's own
// writer count rises once for the outermost entry, however deep the nesting goes.
thread_local uint32_t t_gateDepth = 0;

// Holds the write gate for a scope. Copying is disabled because a second destructor would leave
// the gate twice. Operations that also take the LRU lock enter the gate first, so on return the
// LRU lock is released before the gate.
struct WriteGuard {
    qelDynamicWriteGate& gate;
    explicit WriteGuard(qelDynamicContainer* c) : gate(c->writeGate) { qelDynamicWriteGateEnter(gate); }
    ~WriteGuard() { qelDynamicWriteGateLeave(gate); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
};

// Used where an operation may block until an eviction is over. The async submissions take the bare
// lock instead, because they queue their work during an eviction rather than wait for it.
struct LRUGuard {
    qelLRUInflightSharedLockGuard guard;
    // The container may have no LRU manager, so the pointer is tested before it is asked whether
    // it is active.
    explicit LRUGuard(qelDynamicContainer* c) : guard(c->lru) {
        if (c->lru && c->lru->IsActive()) c->lru->WaitForInflightLRU(guard);
    }
};

// Hands out a blank record for an async write, reusing the one returned last or making a new one.
// poolAll keeps a pointer to each record made, while pool lists just the idle ones.
qelDynamicAsyncWriteOp* TakeRecord(qelDynamicContainer* c) {
    std::lock_guard<std::mutex> hold(c->poolMutex);
    qelDynamicAsyncWriteOp* op;
    if (c->pool.empty()) {
        op = new qelDynamicAsyncWriteOp;
        c->poolAll.push_back(op);
    } else {
        op = c->pool.back();
        c->pool.pop_back();
    }
    // Wipes what the last use left, so callback, flags, gated and reallocation start out empty.
    // The previous user must have deleted its reallocation already, since the pointer is lost
    // here.
    std::memset(static_cast<void*>(op), 0, sizeof *op);
    return op;
}

// The record can be handed out again as soon as the mutex is released. Before this call its token
// must be gone from writeOps, its event destroyed and its reallocation deleted.
void ReturnRecord(qelDynamicContainer* c, qelDynamicAsyncWriteOp* op) {
    std::lock_guard<std::mutex> hold(c->poolMutex);
    c->pool.push_back(op);
}

// Handles an address that the index still maps but the storage reports as NotReserved. The key is
// deleted from the index, so later lookups do not lead to the same address again. A failed delete
// is just logged; the read that got here reports NotReserved either way.
void MissingArchive(qelDynamicContainer* c, const qelKey128& key, uint64_t address) {
    QEL_LOG_ERROR("Missing archive detected for offset '%llu'", (unsigned long long)address);
    if (c->index.DeleteKey(key, qelIndexChannelFileData, nullptr) != qelResult::Success) {
        KeyHex hex(key);
        QEL_LOG_ERROR("Failed to delete key %s after missing archive detected.", hex.text);
    }
}

// Takes a span counted from the start of the allocation, header included, and marks everything
// from the first unread byte to the end of the allocation as not resident, not just the part that
// was asked for. With an allocation of 1030 bytes, a span of {30, 1000} and 400 bytes read, the
// cleared range is {430, 600}.
void OnTruncatedRead(qelDynamicContainer* c, const qelKey128& key, const qelSpan& relative, uint32_t bytes) {
    KeyHex hex(key);
    QEL_LOG_ERROR("Truncated read for key '%s'. Requested: %u Read: %u.", hex.text, relative.size, bytes);
    qelSpan allocation;
    if (c->index.GetKeyMappingForRead(key, qelIndexChannelFileData, allocation) != qelResult::Success) {
        QEL_LOG_ERROR("Failed to get allocated span after truncated read.");
        return;
    }
    const uint64_t from = relative.offset + bytes;
    // Nothing lies past the bytes that were read. This also keeps the subtraction below from
    // wrapping.
    if (from >= allocation.size) return;
    const qelSpan rest{from, uint32_t(allocation.size - from)};
    if (c->index.UpdateResidency(key, qelIndexChannelFileData, rest, false) != qelResult::Success)
        QEL_LOG_ERROR("Failed to update residency after truncated read.");
}

// Turns a file span into the place of its bytes in the archives and also returns the key's whole
// allocation, which the callers need for LRU accounting. Callers read archive.size bytes, not
// span.size. In shared mode each lookup also brings the accessor's page cache in line with the
// state of the writer processes.
qelResult GetReadSpan(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span, qelSpan& archive,
                      qelSpan& allocation) {
    qelSpan relative;
    if (!Relative(span, relative)) return qelResult::InvalidSpan;
    const qelResult r = c->index.GetReadSpan(key, qelIndexChannelFileData, relative, archive, allocation);
    if (r != qelResult::Success) return r;
    if (qelDynamicModeIsShared(c->mode)) {
        // Keeps the index lookup above ordered before the check on writer processes below; the
        // check must not move ahead of it.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        qel::ArchiveFileAccessor& accessor = c->storage->Accessor();
        if (accessor.HasCachePages()) {
            // The answer picks the cache state: 0 and 5 turn cached pages off, 3 turns them on
            // with their contents kept, 4 drops the contents before turning them on so that older
            // pages are not served, and other values change nothing.
            switch (c->index.CheckWriteProcessesBound()) {
                case 0:
                case 5: accessor.DisableCachePages(); break;
                case 4:
                    accessor.InvalidateCachePages();
                    accessor.EnableCachePages();
                    break;
                case 3: accessor.EnableCachePages(); break;
                default: break;
            }
        }
    }
    return qelResult::Success;
}

// Stores the bytes first and marks them resident second, so the index does not announce data that
// is not there yet. relative counts from the start of the allocation and address is the archive
// position; both must describe the same bytes. A failed residency update is returned as the result
// even though the bytes were stored. With skipResidency the caller has to mark the span itself
// later.
qelResult WriteFileData(qelDynamicContainer* c, const qelKey128& key, const qelSpan& relative, uint64_t address,
                        const void* source, bool skipResidency) {
    if (relative.size == 0) return qelResult::Success;
    qelResult r = c->storage->Write(source, address, relative.size);
    if (r != qelResult::Success) {
        KeyHex hex(key);
        QEL_LOG_ERROR("Failed to write file data for key '%s' to storage. Error (%u): %s", hex.text, unsigned(r),
                      qelResultToString(r));
        return r;
    }
    if (skipResidency) return qelResult::Success;
    r = c->index.UpdateResidency(key, qelIndexChannelFileData, relative, true);
    if (r != qelResult::Success) {
        KeyHex hex(key);
        QEL_LOG_ERROR("Failed to update residency for key '%s'. Error (%u): %s", hex.text, unsigned(r),
                      qelResultToString(r));
    }
    return r;
}

// The key's allocation, made when missing (added); its reconstruction header is not written yet.
qelResult AllocateKey(qelDynamicContainer* c, const qelKey128& key, uint32_t size, qelSpan& allocation, bool& added) {
    // Cleared first, so a caller can rely on it after a failure too.
    added = false;
    if (size > kQelMaxDynamicFileSize) return qelResult::FileTooBig;
    qelResult r = c->index.AllocateKeyMapping(key, qelIndexChannelFileData, size + 30, allocation);
    // An existing key counts as success only when it was reserved for the same file size. Asking
    // for 100 bytes on a key whose allocation is 130 succeeds with added false; if the allocation
    // is 200, FileExists is returned.
    if (r == qelResult::FileExists && allocation.size == size + 30) return qelResult::Success;
    if (r != qelResult::Success) return r;
    added = true;
    return qelResult::Success;
}

// The header is built from the key and its allocation, so it can be made only after the index has
// assigned the allocation.
bool SerializeHeader(const qelKey128& key, const qelSpan& allocation, uint8_t* header) {
    if (qelReconstructionHeaderSerialize(header, kQelReconstructionHeaderSize, key, allocation,
                                         qelIndexChannelFileData))
        return true;
    QEL_LOG_ERROR("Failed to serialize reconstruction header.");
    return false;
}

// Reserves a key and, when it is new, writes its header and marks those 30 bytes resident. A key
// that already had the right size keeps its header as it is. The data bytes stay non-resident
// until something writes them.
qelResult ReserveKey(qelDynamicContainer* c, const qelKey128& key, uint32_t size, qelSpan& allocation, bool& added) {
    const qelResult r = AllocateKey(c, key, size, allocation, added);
    if (r != qelResult::Success || !added) return r;
    uint8_t header[kQelReconstructionHeaderSize];
    if (!SerializeHeader(key, allocation, header)) return qelResult::UnspecifiedError;
    return WriteFileData(c, key, qelSpan{0, 30}, allocation.offset, header, false);
}

// The end of a write inside the allocation, in 64 bits.
bool EndsInside(const qelSpan& span, const qelSpan& allocation) {
    // The first test bounds the offset, so the 64-bit sum in the second cannot wrap. With an
    // allocation of 130 bytes, {60, 40} ends at exactly 130 and fits; {60, 41} does not.
    return span.offset <= allocation.size && kHeader + span.offset + span.size <= allocation.size;
}

}  // namespace

// The span must already count from the start of the allocation, as OnTruncatedRead expects.
// SubmitReadNow hands the storage a span in that form, and qelDynamicReadFile adds the 30 bytes
// itself.
void OnTruncatedReadCallback(void* context, const qelKey128& key, const qelSpan& span, uint32_t bytes) {
    auto* c = static_cast<qelDynamicContainer*>(context);
    if (!IsOpen(c)) return;
    c->metrics.Report(qelMetricCounter, "dynamic_container.read_truncated.count", 1, 1.0f);
    OnTruncatedRead(c, key, span, bytes);
}

// Queries.

qelResult qelDynamicGetKeyAddress(qelDynamicContainer* c, const qelKey128& key, uint64_t& archive, uint64_t& offset) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    qelSpan allocation;
    const qelResult r = c->index.GetKeyMappingForRead(key, qelIndexChannelFileData, allocation);
    if (r != qelResult::Success) return r;
    // An index address holds the archive number above bit 30 and the position within the archive
    // in the low 30 bits. The result points at the file's data, past the header: 0x80000064 gives
    // archive 2 and offset 100 + 30 = 130.
    archive = allocation.offset >> 30;
    offset = (allocation.offset & 0x3FFFFFFFull) + 30;
    return qelResult::Success;
}

// A size lookup with the size thrown away, so it shares its results, including NeedsRepair for an
// allocation too small to hold a header.
qelResult qelDynamicIsFileReserved(qelDynamicContainer* c, const qelKey128& key) {
    uint32_t size;
    return qelDynamicGetFileSize(c, key, size);
}

qelResult qelDynamicGetFileSize(qelDynamicContainer* c, const qelKey128& key, uint32_t& size) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    qelSpan allocation;
    const qelResult r = c->index.GetKeyMappingForRead(key, qelIndexChannelFileData, allocation);
    if (r != qelResult::Success) return r;
    // Such an allocation cannot hold even the header, and the subtraction below would wrap: 20 -
    // 30 gives 4294967286 in 32 bits.
    if (allocation.size < 30) {
        KeyHex hex(key);
        QEL_LOG_ERROR("invalid file size detected for key '%s'", hex.text);
        size = 0;
        return qelResult::NeedsRepair;
    }
    size = allocation.size - 30;
    return qelResult::Success;
}

// The span starts past the header and has the largest 32-bit size in place of the file's own,
// which is not looked up here.
qelResult qelDynamicIsFileFullyResident(qelDynamicContainer* c, const qelKey128& key) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    return c->index.CheckResidency(key, qelIndexChannelFileData, qelSpan{30, 0xFFFFFFFFu});
}

qelResult qelDynamicIsFileSpanResident(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    qelSpan relative;
    if (!Relative(span, relative)) return qelResult::InvalidSpan;
    return c->index.CheckResidency(key, qelIndexChannelFileData, relative);
}

// Shared body of the resident and non-resident queries. count is cleared before the range is
// checked, so a range that cannot be shifted leaves it at 0.
static qelResult ResidencySpans(qelDynamicContainer* c, const qelKey128& key, bool resident, qelSpan* spans,
                                uint32_t capacity, uint32_t& count, const qelSpan& range) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    LRUGuard guard(c);
    count = 0;
    qelSpan relative;
    if (!Relative(range, relative)) return qelResult::InvalidSpan;
    const qelResult r =
        c->index.GetResidencySpans(key, qelIndexChannelFileData, resident, spans, capacity, count, relative);
    // Undoes the shift made by Relative, so {130, 50} in the allocation is reported as {100, 50}
    // in the file. The loop stops at the smaller of count and capacity, and a null array is left
    // alone.
    if (r == qelResult::Success && spans)
        for (uint32_t i = 0; i < std::min(count, capacity); ++i) spans[i].offset -= 30;
    return r;
}

qelResult qelDynamicGetResidentFileSpans(qelDynamicContainer* c, const qelKey128& key, qelSpan* spans,
                                         uint32_t capacity, uint32_t& count, const qelSpan& range) {
    return ResidencySpans(c, key, true, spans, capacity, count, range);
}

qelResult qelDynamicGetNonResidentFileSpans(qelDynamicContainer* c, const qelKey128& key, qelSpan* spans,
                                            uint32_t capacity, uint32_t& count, const qelSpan& range) {
    return ResidencySpans(c, key, false, spans, capacity, count, range);
}

// The LRU guard keeps the states from being collected in the middle of an eviction.
qelResult qelDynamicGetFileStates(qelDynamicContainer* c, const qelKey128* keys, uint32_t count,
                                  qelDynamicFileState* states) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    LRUGuard guard(c);
    return c->index.GetFileStates(keys, count, states);
}

// Flushes the index under the LRU guard. It does not enter the write gate, so a closed gate does
// not hold it back.
qelResult qelDynamicOptimizeKeyMaps(qelDynamicContainer* c) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    LRUGuard guard(c);
    return c->index.FlushAll();
}

// Reads.

qelResult qelDynamicReadFile(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span, void* buffer,
                             uint32_t& bytesRead) {
    // bytesRead is set only on the paths that return Success; after an error it still holds what
    // the caller put there.
    if (!IsOpen(c)) return qelResult::NotOpened;
    LRUGuard guard(c);
    qelSpan archive, allocation;
    qelResult r = GetReadSpan(c, key, span, archive, allocation);
    if (r != qelResult::Success) return r;
    // The index found nothing to read for this span. That is a success with 0 bytes, and neither
    // the LRU nor the storage is involved.
    if (archive.size == 0) {
        bytesRead = 0;
        return qelResult::Success;
    }
    // The LRU is told the size of the whole allocation, header included, whatever the length of
    // the read.
    if (c->LRUActive()) c->lru->AccessKeyLRU(key, allocation.size);
    uint32_t bytes = 0;
    r = c->storage->Read(buffer, archive.offset, archive.size, bytes);
    if (r == qelResult::NotReserved) {
        MissingArchive(c, key, archive.offset);
        return qelResult::NotReserved;
    }
    if (r != qelResult::Success) return r;
    bytesRead = bytes;
    // A short read still returns Success, and the caller learns of it from bytesRead. Residency
    // past the last byte read is cleared, so later queries show the data as missing.
    if (bytes < archive.size) {
        c->metrics.Report(qelMetricCounter, "dynamic_container.read_truncated.count", 1, 1.0f);
        OnTruncatedRead(c, key, qelSpan{span.offset + 30, archive.size}, bytes);
    }
    return qelResult::Success;
}

// Common path of a read submitted directly and of one submitted later under a token that already
// exists. lockAroundAccess says whether the LRU lock must be taken here: qelDynamicReadFileAsync
// holds it across this call, _qelDynamicReadFileAsync_Submit does not.
static qelResult SubmitReadNow(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span, void* buffer,
                               qelAsyncOp token, qelAsyncOp& outToken, qelDynamicCallback callback, void* context,
                               uint32_t flags, bool lockAroundAccess) {
    qelSpan archive, allocation;
    qelResult r = GetReadSpan(c, key, span, archive, allocation);
    if (r != qelResult::Success) return r;
    if (c->LRUActive()) {
        if (lockAroundAccess) {
            qelLRUInflightSharedLockGuard hold(c->lru);
            c->lru->AccessKeyLRU(key, allocation.size);
        } else {
            c->lru->AccessKeyLRU(key, allocation.size);
        }
    }
    // The storage gets the span counted from the start of the allocation, with the size the index
    // returned rather than the size asked for.
    r = c->storage->TrackedAsyncRead(key, qelSpan{span.offset + 30, archive.size}, buffer, archive.offset, archive.size,
                                     token, outToken, callback, context, flags);
    if (r == qelResult::NotReserved) MissingArchive(c, key, archive.offset);
    return r;
}

// An empty span returns Success with token 0 and no callback. During an eviction the read is
// queued with the storage, and the caller gets the queued read's token at once instead of waiting.
qelResult qelDynamicReadFileAsync(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span, void* buffer,
                                  qelAsyncOp& token, qelDynamicCallback callback, void* context, uint32_t flags) {
    token = 0;
    if (!IsOpen(c)) return qelResult::NotOpened;
    if (span.size == 0) return qelResult::Success;
    qelLRUInflightSharedLockGuard guard(c->lru);
    if (c->LRUActive() && c->lru->LRUIsInflight(guard)) {
        token = c->storage->AddReadToAsyncWaitPending(c, key, span, buffer, callback, context, flags);
        return qelResult::Success;
    }
    return SubmitReadNow(c, key, span, buffer, qelNextToken(qelAsyncOpRead), token, callback, context, flags, false);
}

// Submits a read under a token its caller already holds, instead of making a new one. It takes the
// LRU lock just around the LRU access and does not test for an eviction.
qelResult _qelDynamicReadFileAsync_Submit(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span,
                                          void* buffer, qelAccessorCallback callback, void* context, uint32_t flags,
                                          qelAsyncOp token, qelAsyncOp& outToken) {
    outToken = 0;
    if (!IsOpen(c)) return qelResult::NotOpened;
    return SubmitReadNow(c, key, span, buffer, token, outToken, callback, context, flags, true);
}

// Collects the outcome of an async operation. For a write it blocks until completion and consumes
// the token, so asking again for the same token gives InvalidParam. Other tokens are answered by
// the storage.
qelResult qelDynamicAsyncOpGetResult(qelDynamicContainer* c, qelAsyncOp token, uint32_t& bytes) {
    bytes = 0;
    if (!IsOpen(c)) return qelResult::NotOpened;
    if (qelGetAsyncOpType(token) == qelAsyncOpWrite) {
        qelDynamicAsyncWriteOp* op = nullptr;
        // Must run with writeOpMutex held. It leaves op null when the token is not registered.
        auto claim = [&] {
            auto it = c->writeOps.find(token);
            if (it == c->writeOps.end()) return;
            op = it->second;
            // Claimed here, so that a second caller for the same token finds nothing.
            c->writeOps.erase(it);
        };
        {
            std::unique_lock<std::mutex> hold(c->writeOpMutex);
            claim();
            // A write queued during an eviction has a token but no record until it is submitted,
            // so a miss is not final. The mutex is dropped while waiting because Register needs it
            // to add that record; then the search is repeated.
            if (!op) {
                hold.unlock();
                LRUGuard guard(c);
                hold.lock();
                claim();
            }
        }
        if (!op) return qelResult::InvalidParam;
        // Waits without writeOpMutex, so other writes can still register and be claimed. The
        // record now belongs to this call, but the completion still writes to it, so nothing in it
        // may be read or freed before the event is set.
        ocWaitForSyncEvent(op->done);
        ocDestroySyncEvent(op->done);
        const qelResult result = op->result;
        bytes = op->bytes;
        // The reallocation had to live until the write was finished; the record may go back to the
        // pool only once it is deleted.
        delete op->reallocation;
        op->reallocation = nullptr;
        ReturnRecord(c, op);
        return result;
    }
    // found says whether the storage knows the token. If not, the read may still be waiting behind
    // an eviction, so that is waited out and the storage is asked once more; the second answer is
    // final.
    bool found = false;
    const qelResult r = c->storage->AsyncOpGetResult(token, bytes, found);
    if (found) return r;
    LRUGuard guard(c);
    return c->storage->AsyncOpGetResult(token, bytes, found);
}

// The write gate.

void qelDynamicWriteGateEnter(qelDynamicWriteGate& gate) {
    // Another entry by a thread that is already inside just deepens the count. Waiting here would
    // deadlock with a close that waits for this thread's outer write.
    if (t_gate == &gate) {
        ++t_gateDepth;
        return;
    }
    qelDynamicWriteGateEnterDetached(gate);
    // Recorded after the entry, because the detached entry looks at t_gate to decide whether to
    // wait; set earlier, it would let the thread through a closed gate. One gate is tracked per
    // thread: inside gate A, entering gate B counts in B but leaves t_gate on A.
    if (t_gate == nullptr) {
        t_gate = &gate;
        t_gateDepth = 1;
    }
}

void qelDynamicWriteGateLeave(qelDynamicWriteGate& gate) {
    // Inner leaves lower the depth, and the outermost one clears t_gate and gives up the writer
    // count. A gate this thread does not track goes straight to the detached leave, matching how
    // it was entered.
    if (t_gate == &gate) {
        if (--t_gateDepth != 0) return;
        t_gate = nullptr;
    }
    qelDynamicWriteGateLeaveDetached(gate);
}

// Counts a writer that is not bound to a thread, so an async write can enter where it is submitted
// and leave where it completes. Each call needs exactly one matching detached leave.
void qelDynamicWriteGateEnterDetached(qelDynamicWriteGate& gate) {
    std::unique_lock<std::mutex> hold(gate.mutex);
    // A thread already inside must not wait for a close that waits for it.
    if (t_gate != &gate) gate.changed.wait(hold, [&] { return !gate.closed; });
    ++gate.writers;
}

void qelDynamicWriteGateLeaveDetached(qelDynamicWriteGate& gate) {
    std::lock_guard<std::mutex> hold(gate.mutex);
    // The last writer out wakes a close that waits for the count to reach 0.
    if (--gate.writers == 0) gate.changed.notify_all();
}

// True for synchronous holds by the calling thread on its tracked gate. An async write still under
// way does not count, whichever thread submitted it.
bool qelDynamicWriteGateHeldByThisThread(const qelDynamicWriteGate& gate) {
    return t_gate == &gate;
}

// Closes the gate to new writers first and then waits for those inside, so on return no write is
// under way. The gate stays closed until qelDynamicWriteGateOpen.
void qelDynamicWriteGateClose(qelDynamicWriteGate& gate) {
    // It would wait for this thread's own write to leave.
    ocAssert(t_gate != &gate);
    std::unique_lock<std::mutex> hold(gate.mutex);
    gate.closed = true;
    gate.changed.wait(hold, [&] { return gate.writers == 0; });
}

void qelDynamicWriteGateOpen(qelDynamicWriteGate& gate) {
    std::lock_guard<std::mutex> hold(gate.mutex);
    // Raised only when the gate really was closed, so a spare open does not make write handles
    // look stale. It changes before closed is cleared, under the same mutex, so a writer let in by
    // this open sees the new generation.
    if (gate.closed) gate.generation.fetch_add(1, std::memory_order_release);
    gate.closed = false;
    gate.changed.notify_all();
}

// Writes.

qelResult qelDynamicReserveSpaceForFile(qelDynamicContainer* c, const qelKey128& key, uint32_t size) {
    // Reserves room without data: a new file gets its header, and its contents remain
    // non-resident.
    if (!IsOpen(c)) return qelResult::NotOpened;
    if (c->mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    WriteGuard gate(c);
    LRUGuard guard(c);
    qelSpan allocation;
    bool added;
    const qelResult r = ReserveKey(c, key, size, allocation, added);
    // A key that already existed is not reported as added, so its 30 + size bytes are not
    // announced to the LRU a second time.
    if (r == qelResult::Success && added && c->LRUActive()) c->lru->KeyAddedToContainerLRU(key, size + 30);
    return r;
}

qelResult qelDynamicReserveAndWriteFile(qelDynamicContainer* c, const qelKey128& key, const void* source,
                                        uint32_t size) {
    // One hold of the writer lock for the reservation, both writes and their residency: a small
    // file (an encoding header, stored once per installed file) would otherwise take and hand it on
    // three times, each between processes too.
    qelResult result;
    // A batch of one. The return value already carries this file's result, and it also covers the
    // early errors that leave result unset.
    return qelDynamicReserveAndWriteFiles(c, 1, &key, &source, &size, &result);
}

// Handles each file on its own: a failure does not stop the ones after it. results[i] holds the
// outcome of file i, and the return value is the first failure or Success. The early returns leave
// results unwritten, so check the return value first.
qelResult qelDynamicReserveAndWriteFiles(qelDynamicContainer* c, uint32_t count, const qelKey128* keys,
                                         const void* const* sources, const uint32_t* sizes, qelResult* results) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    if (c->mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    if (count == 0) return qelResult::Success;
    if (keys == nullptr || sources == nullptr || sizes == nullptr || results == nullptr) return qelResult::InvalidParam;
    WriteGuard gate(c);
    LRUGuard guard(c);
    if (c->index.qelIndexAcquireWriterLock() != qelResult::Success) return qelResult::QeltLocked;
    // Declared after the gate and the LRU guard, so the writer lock is released before either of
    // them, on each way out of the function.
    struct Release {
        qelContainerIndex& index;
        ~Release() { index.qelIndexReleaseWriterLock(); }
    } release{c->index};
    qelResult first = qelResult::Success;
    // A new small file goes as one write of its header and data, and one residency change.
    constexpr uint32_t kJoinedLimit = 4096;
    // Room for the header followed directly by the data, 4126 bytes at the most, so it can live on
    // the stack.
    uint8_t joined[kQelReconstructionHeaderSize + kJoinedLimit];
    for (uint32_t i = 0; i < count; ++i) {
        qelSpan allocation;
        bool added;
        qelResult r = AllocateKey(c, keys[i], sizes[i], allocation, added);
        // Joining needs a new key, because an existing one already has its header. A new file of
        // 4096 bytes goes out in one write; one of 4097 takes two, header and then data.
        if (r == qelResult::Success && added && sizes[i] <= kJoinedLimit) {
            if (c->LRUActive()) {
                c->lru->KeyAddedToContainerLRU(keys[i], sizes[i] + 30);
                c->lru->AccessKeyLRU(keys[i], sizes[i] + 30);
            }
            if (!SerializeHeader(keys[i], allocation, joined)) {
                r = qelResult::UnspecifiedError;
            } else {
                // An empty file may come with a null source, which memcpy must not be given even
                // for 0 bytes.
                if (sizes[i] != 0) std::memcpy(joined + kQelReconstructionHeaderSize, sources[i], sizes[i]);
                r = WriteFileData(c, keys[i], qelSpan{0, 30 + sizes[i]}, allocation.offset, joined, false);
            }
        } else if (r == qelResult::Success) {
            // Either a new file too large to join or an existing one of the same size. The
            // existing one skips the header and has just its data rewritten in place.
            if (added) {
                uint8_t header[kQelReconstructionHeaderSize];
                r = SerializeHeader(keys[i], allocation, header)
                        ? WriteFileData(c, keys[i], qelSpan{0, 30}, allocation.offset, header, false)
                        : qelResult::UnspecifiedError;
            }
            if (r == qelResult::Success && c->LRUActive()) {
                if (added) c->lru->KeyAddedToContainerLRU(keys[i], sizes[i] + 30);
                c->lru->AccessKeyLRU(keys[i], sizes[i] + 30);
            }
            // Reached with the header in place. The data goes 30 bytes into the allocation, and
            // WriteFileData returns at once for an empty file.
            if (r == qelResult::Success)
                r = WriteFileData(c, keys[i], qelSpan{30, sizes[i]}, allocation.offset + 30, sources[i], false);
        }
        results[i] = r;
        // Later failures show up only in results.
        if (r != qelResult::Success && first == qelResult::Success) first = r;
    }
    return first;
}

// Writes into a file that has been reserved before; it does not create one. The span may cover any
// part of the file but may not run past its end.
qelResult qelDynamicWriteFile(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span, const void* source,
                              uint32_t flags) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    if (c->mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    WriteGuard gate(c);
    LRUGuard guard(c);
    qelSpan allocation{0, 0}, previous{0, 0};
    const qelResult r = c->index.GetKeyMappingForWrite(key, qelIndexChannelFileData, allocation, previous);
    if (r != qelResult::Success) return r;
    if (c->LRUActive()) c->lru->AccessKeyLRU(key, allocation.size);
    if (!EndsInside(span, allocation)) return qelResult::InvalidParam;
    // A non-empty previous allocation means the write cannot simply go to its place:
    // KeyReallocation gets both allocations together with the new bytes and finishes the job.
    if (previous.size != 0) {
        qel::KeyReallocation move(*c, key, source, span, allocation, previous);
        return move.Realloc();
    }
    // The same bytes given in two ways: for an allocation at 5000 and a span {100, 50}, the
    // residency span is {130, 50} and the archive address 5130.
    return WriteFileData(c, key, qelSpan{span.offset + 30, span.size}, allocation.offset + span.offset + 30, source,
                         (flags & qelWriteFlagSkipResidency) != 0);
}

// Finishes an async write in a fixed order: fetch the result, mark the bytes resident, fill in the
// record, leave the gate, set the event, call back. Setting the event hands the record to whoever
// waits in qelDynamicAsyncOpGetResult.
void _qelDynamicOnAsyncWriteCompleted(void* record, void* container, qelAsyncOp token) {
    auto* op = static_cast<qelDynamicAsyncWriteOp*>(record);
    auto* c = static_cast<qelDynamicContainer*>(container);
    uint32_t bytes = 0;
    bool found = false;
    qelResult r = c->storage->AsyncOpGetResult(token, bytes, found);
    // Residency follows a successful write only, and op->span already counts from the start of the
    // allocation. If the update fails, that failure becomes the result of the write.
    if (r == qelResult::Success && !(op->flags & qelWriteFlagSkipResidency))
        r = c->index.UpdateResidency(op->key, qelIndexChannelFileData, op->span, true);
    op->result = r;
    op->bytes = bytes;
    // Copied out because the record may be recycled by a waiting thread as soon as the event is
    // set, which is before the callback runs.
    const qelDynamicCallback callback = op->callback;
    void* context = op->context;
    // Left after the residency update, so a close that waits for this write finds its bytes
    // already marked. Records from _qelDynamicWriteFileAsync_Submit did not enter the gate and
    // have gated false.
    if (op->gated) {
        op->gated = false;
        qelDynamicWriteGateLeaveDetached(c->writeGate);
    }
    ocSetSyncEvent(op->done);
    if (callback) callback(context, c, token);
}

// Fills a record completely before putting it in writeOps, since another thread with the token can
// claim it from then on. Callers register before they start the storage write, so the completion
// has a record to report to.
static qelDynamicAsyncWriteOp* Register(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span,
                                        qelDynamicCallback callback, void* context, uint32_t flags, qelAsyncOp token) {
    qelDynamicAsyncWriteOp* op = TakeRecord(c);
    op->key = key;
    op->span = qelSpan{span.offset + 30, span.size};
    op->callback = callback;
    op->context = context;
    op->flags = flags;
    op->result = qelResult::Success;
    ocCreateSyncEvent(op->done, true, false);
    std::lock_guard<std::mutex> hold(c->writeOpMutex);
    c->writeOps[token] = op;
    return op;
}

// Takes back a registration whose write could not be queued. The token leaves the map first, so no
// new caller can find the record while its event and reallocation are torn down.
static void Unregister(qelDynamicContainer* c, qelDynamicAsyncWriteOp* op, qelAsyncOp token) {
    {
        std::lock_guard<std::mutex> hold(c->writeOpMutex);
        c->writeOps.erase(token);
    }
    ocDestroySyncEvent(op->done);
    delete op->reallocation;
    op->reallocation = nullptr;
    ReturnRecord(c, op);
}

// Queues a write and returns its token, which stays 0 on failure and for an empty span; no
// callback runs for the empty one. The source must stay valid until the write completes.
qelResult qelDynamicWriteFileAsync(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span,
                                   const void* source, qelAsyncOp& token, qelDynamicCallback callback, void* context,
                                   uint32_t flags) {
    token = 0;
    if (!IsOpen(c)) return qelResult::NotOpened;
    if (c->mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    // Nothing to write would never complete in the archive layer: done at once, as for reads.
    if (span.size == 0) return qelResult::Success;
    WriteGuard gate(c);
    qelLRUInflightSharedLockGuard guard(c->lru);
    // During an eviction the write is queued with the storage, and no record exists yet; it is
    // registered when it is submitted.
    if (c->LRUActive() && c->lru->LRUIsInflight(guard)) {
        token = c->storage->AddWriteToAsyncWaitPending(c, key, span, source, callback, context);
        return qelResult::Success;
    }
    qelSpan allocation{0, 0}, previous{0, 0};
    qelResult r = c->index.GetKeyMappingForWrite(key, qelIndexChannelFileData, allocation, previous);
    if (r != qelResult::Success) return r;
    if (c->LRUActive()) c->lru->AccessKeyLRU(key, allocation.size);
    if (!EndsInside(span, allocation)) return qelResult::InvalidParam;
    // Token and record are made only after the lookup and the bounds check, so the failures above
    // have nothing to undo.
    const qelAsyncOp t = qelNextToken(qelAsyncOpWrite);
    qelDynamicAsyncWriteOp* op = Register(c, key, span, callback, context, flags, t);
    // Counted until the write completes, so that a compaction waits for it.
    qelDynamicWriteGateEnterDetached(c->writeGate);
    // Set before the storage is called, because the completion may run on another thread before
    // that call returns. The detached count outlives the WriteGuard above, which ends with this
    // function.
    op->gated = true;
    if (previous.size != 0) {
        // Kept in the record because it has to outlive this call; qelDynamicAsyncOpGetResult or
        // Unregister deletes it.
        op->reallocation = new qel::KeyReallocation(*c, key, source, span, allocation, previous);
        r = op->reallocation->ReallocAsync(*op, t);
    } else {
        r = c->storage->AsyncWrite(source, allocation.offset + span.offset + 30, span.size, t,
                                   &_qelDynamicOnAsyncWriteCompleted, op);
    }
    if (r != qelResult::Success) {
        // Tested so that the writer count does not drop twice if the completion has already left
        // the gate.
        if (op->gated) {
            op->gated = false;
            qelDynamicWriteGateLeaveDetached(c->writeGate);
        }
        Unregister(c, op, t);
        KeyHex hex(key);
        QEL_LOG_ERROR("Failed to queue async write request for key '%s' to storage. Error (%u): %s", hex.text,
                      unsigned(r), qelResultToString(r));
        return r;
    }
    token = t;
    return qelResult::Success;
}

// Submits a queued write under the token its caller already holds, so a thread that asks for the
// result can find the record. handler and handlerContext tell the caller whom to notify and are
// left unset when the container is not open.
qelResult _qelDynamicWriteFileAsync_Submit(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span,
                                           const void* source, qelAccessorCallback callback, void* context,
                                           qelAsyncOp token, qelAccessorCallback& handler, void*& handlerContext) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    // With flags 0, the completion marks the bytes resident.
    qelDynamicAsyncWriteOp* op = Register(c, key, span, callback, context, 0, token);
    // From here a failure that the storage reports completes the record.
    handler = &_qelDynamicOnAsyncWriteCompleted;
    handlerContext = op;
    if (span.size == 0) {
        // The storage would never call back for it.
        op->result = qelResult::Success;
        // Once the event is set the record may be recycled, so the callback is made from the
        // parameters rather than from the record.
        ocSetSyncEvent(op->done);
        if (callback) callback(context, c, token);
        return qelResult::Success;
    }
    qelSpan allocation{0, 0};
    // Looks up the current allocation as a read does, so this path does not start a reallocation.
    qelResult r = c->index.GetKeyMappingForRead(key, qelIndexChannelFileData, allocation);
    if (r != qelResult::Success) return r;
    if (c->LRUActive()) {
        qelLRUInflightSharedLockGuard hold(c->lru);
        c->lru->AccessKeyLRU(key, allocation.size);
    }
    if (!EndsInside(span, allocation)) return qelResult::InvalidParam;
    return c->storage->AsyncWrite(source, allocation.offset + span.offset + 30, span.size, token,
                                  &_qelDynamicOnAsyncWriteCompleted, op);
}

// Changes the index alone, so the bytes must already be stored. It completes writes made with
// qelWriteFlagSkipResidency.
qelResult qelDynamicMarkSpanResident(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    WriteGuard gate(c);
    qelSpan relative;
    if (!Relative(span, relative)) return qelResult::InvalidSpan;
    const qelResult r = c->index.UpdateResidency(key, qelIndexChannelFileData, relative, true);
    if (r != qelResult::Success) {
        KeyHex hex(key);
        QEL_LOG_ERROR("Failed to update residency for key '%s'. Error (%u): %s", hex.text, unsigned(r),
                      qelResultToString(r));
    }
    return r;
}

qelResult qelDynamicRemoveFile(qelDynamicContainer* c, const qelKey128& key) {
    return qelDynamicRemoveFiles(c, &key, 1);
}

// With an active LRU the keys go one at a time, because each removal has to be reported with the
// size it freed. That loop stops at the first failure, so earlier keys are gone and later ones are
// untouched. Without an LRU the whole list goes to the index in one call.
qelResult qelDynamicRemoveFiles(qelDynamicContainer* c, const qelKey128* keys, uint32_t count) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    if (c->mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    if (count == 0) return qelResult::Success;
    WriteGuard gate(c);
    qelLRUInflightSharedLockGuard guard(c->lru);
    qelResult r = qelResult::Success;
    if (c->LRUActive()) {
        c->lru->WaitForInflightLRU(guard);
        for (uint32_t i = 0; i < count && r == qelResult::Success; ++i) {
            qelSpan previous{0, 0};
            r = c->index.DeleteKey(keys[i], qelIndexChannelFileData, &previous);
            // An empty previous allocation means no space was freed, so the LRU has nothing to
            // account for.
            if (r == qelResult::Success && previous.size != 0)
                c->lru->KeyRemovedFromContainerLRU(keys[i], previous.size);
        }
    } else {
        r = c->index.DeleteKeys(keys, count, qelIndexChannelFileData);
    }
    if (r != qelResult::Success)
        QEL_LOG_ERROR("Failed to delete keys. Error (%u): %s", unsigned(r), qelResultToString(r));
    return r;
}

// Marks a range as not resident; the file keeps its allocation and can be written again. An
// unknown key or a range that is not resident counts as success, since the bytes are already
// absent.
qelResult qelDynamicRemoveSpan(qelDynamicContainer* c, const qelKey128& key, const qelSpan& span) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    WriteGuard gate(c);
    qelSpan relative;
    if (!Relative(span, relative)) return qelResult::InvalidSpan;
    const qelResult r = c->index.UpdateResidency(key, qelIndexChannelFileData, relative, false);
    return r == qelResult::NotReserved || r == qelResult::NotResident ? qelResult::Success : r;
}

// Batches and write handles.

namespace {
// Carries the caller's two callbacks through the one context pointer the index passes back. It
// lives on the stack of qelDynamicReserveBatch and is valid just for that call.
struct BatchContext {
    qelDynamicContainer* c;
    qelBatchNextFunc next;
    qelBatchReservedFunc reserved;
    void* context;
};
bool BatchNext(void* context, qelKey128& key, uint32_t& size) {
    auto* b = static_cast<BatchContext*>(context);
    return b->next(b->context, key, size);
}
// Stamps a fresh handle with the current compaction and LRU generations, which
// qelDynamicHandleWrite compares later to see whether the allocation may have changed. The stamps
// and the LRU report come before the handle is moved to the caller.
void BatchReserved(void* context, const qelKey128& key, qelDynamicWriteHandle&& handle) {
    auto* b = static_cast<BatchContext*>(context);
    handle.compactionGeneration = b->c->writeGate.generation.load(std::memory_order_acquire);
    if (b->c->LRUActive()) {
        handle.lruGeneration = b->c->lru->Generation();
        b->c->lru->KeyAddedToContainerLRU(key, handle.allocation.size);
    }
    b->reserved(b->context, key, std::move(handle));
}

// Offset and size of a span inside a handle's file, in 64 bits; false for a handle that cannot hold a header.
bool HandleSpanFits(const qelDynamicWriteHandle& h, const qelSpan& span) {
    // Guards the subtraction below. With an allocation of 130 bytes the room is 100, so {60, 40}
    // and {100, 0} fit and {60, 41} does not; comparing with what is left after the offset avoids
    // a sum that could wrap.
    if (h.allocation.size < 30) return false;
    const uint64_t room = h.allocation.size - 30;
    return span.offset <= room && span.size <= room - span.offset;
}
}  // namespace

// Holds the gate for the whole batch, so a close waits until each handle is stamped. The caller's
// callbacks run inside it, and an operation they start on this container from the same thread
// passes the gate as a nested entry.
qelResult qelDynamicReserveBatch(qelDynamicContainer* c, uint32_t countHint, qelBatchNextFunc next,
                                 qelBatchReservedFunc reserved, void* context, bool replace) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    if (!next || !reserved) return qelResult::InvalidParam;
    WriteGuard gate(c);
    LRUGuard guard(c);
    BatchContext b{c, next, reserved, context};
    return c->index.AllocateDataKeyMappings(countHint, &BatchNext, &BatchReserved, &b, replace);
}

// Stores bytes through a handle from qelDynamicReserveBatch without an index lookup, unless an
// eviction or a compaction has come between. It does not touch residency: the data stays invisible
// to residency queries until qelDynamicHandleComplete.
qelResult qelDynamicHandleWrite(qelDynamicContainer* c, qelDynamicWriteHandle& h, const qelSpan& span,
                                const void* source) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    if (c->mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    if (h.allocation.size == 0 || !HandleSpanFits(h, span)) return qelResult::InvalidParam;
    WriteGuard gate(c);
    qelLRUInflightSharedLockGuard guard(c->lru);
    // Read inside the gate: a close has to wait for this write to leave, so the value holds while
    // the write runs.
    const uint64_t compactions = c->writeGate.generation.load(std::memory_order_acquire);
    const bool lruRan = c->LRUActive() && (c->lru->LRUIsInflight(guard) || h.lruGeneration != c->lru->Generation());
    // A compaction since the reservation may have moved the file, or removed it when unwritten.
    if (lruRan || h.compactionGeneration != compactions) {
        // The LRU generation is taken after the wait, so it includes an eviction that was still
        // running.
        if (c->LRUActive()) {
            c->lru->WaitForInflightLRU(guard);
            h.lruGeneration = c->lru->Generation();
        }
        h.compactionGeneration = compactions;
        qelSpan previous{0, 0};
        const qelResult r = c->index.GetKeyMappingForWrite(h.key, qelIndexChannelFileData, h.allocation, previous);
        if (r != qelResult::Success) {
            KeyHex hex(h.key);
            QEL_LOG_ERROR("Failed to get key mapping for key '%s'. Error (%u): %s", hex.text, unsigned(r),
                          qelResultToString(r));
            return r;
        }
        // The fresh allocation may differ in size from the one checked at the start.
        if (!HandleSpanFits(h, span)) return qelResult::InvalidParam;
    }
    // The first write through a handle stores the header too, even when the span is empty. It goes
    // directly to the storage because its residency is left to qelDynamicHandleComplete.
    if (!h.headerWritten) {
        uint8_t header[kQelReconstructionHeaderSize];
        if (!qelReconstructionHeaderSerialize(header, sizeof header, h.key, h.allocation, qelIndexChannelFileData)) {
            KeyHex hex(h.key);
            QEL_LOG_ERROR("Failed to serialize reconstruction header for key '%s'.", hex.text);
            return qelResult::UnspecifiedError;
        }
        const qelResult r = c->storage->Write(header, h.allocation.offset, sizeof header);
        if (r != qelResult::Success) {
            KeyHex hex(h.key);
            QEL_LOG_ERROR("Failed to write header for key '%s'. Error (%u): %s", hex.text, unsigned(r),
                          qelResultToString(r));
            return r;
        }
        // Set only after success, so a failed header write is tried again by the next write.
        h.headerWritten = true;
    }
    if (span.size == 0) return qelResult::Success;
    const qelResult r = c->storage->Write(source, h.allocation.offset + span.offset + 30, span.size);
    if (r != qelResult::Success) {
        KeyHex hex(h.key);
        QEL_LOG_ERROR("Failed to write file data for key '%s'. Error (%u): %s", hex.text, unsigned(r),
                      qelResultToString(r));
    }
    return r;
}

// Makes bytes written through a handle visible by marking them resident, and the header along with
// them the first time. Call it after qelDynamicHandleWrite for the same span; if it returns
// NotResident, write the span again and then complete it again.
qelResult qelDynamicHandleComplete(qelDynamicContainer* c, qelDynamicWriteHandle& h, const qelSpan& span) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    if (c->mode == qelDynamicOpenReadOnly) return qelResult::Unsupported;
    if (h.allocation.size == 0 || !HandleSpanFits(h, span)) return qelResult::InvalidParam;
    WriteGuard gate(c);
    const uint64_t compactions = c->writeGate.generation.load(std::memory_order_acquire);
    if (h.compactionGeneration != compactions) {
        // A compaction ran since the bytes were written: they are where the file was, and a move
        // copies only resident bytes.
        qelSpan now{0, 0}, previous{0, 0};
        const qelResult r = c->index.GetKeyMappingForWrite(h.key, qelIndexChannelFileData, now, previous);
        if (r != qelResult::Success) return r;
        h.compactionGeneration = compactions;
        // If the allocation is unchanged the bytes are still in place, and the handle just takes
        // the new generation.
        if (!(now == h.allocation)) {
            KeyHex hex(h.key);
            QEL_LOG_ERROR("File '%s' was moved by a compaction after it was written; the span must be written again.",
                          hex.text);
            // The handle adopts the new place and forgets its header, so the next write stores the
            // header there together with the data.
            h.allocation = now;
            h.headerWritten = false;
            h.headerResident = false;
            return qelResult::NotResident;
        }
    }
    if (h.headerWritten && !h.headerResident) {
        // A span at the start of the file touches the header, so one change covers both: a size of
        // 100 marks {0, 130}. A span {200, 50} takes two changes, {0, 30} here and {230, 50} at
        // the end.
        if (span.offset == 0) {
            const qelResult r =
                c->index.UpdateResidency(h.key, qelIndexChannelFileData, qelSpan{0, span.size + 30}, true);
            if (r != qelResult::Success) {
                KeyHex hex(h.key);
                QEL_LOG_ERROR("Failed to update residency for handle key '%s'. Error (%u): %s", hex.text, unsigned(r),
                              qelResultToString(r));
            } else {
                h.headerResident = true;
            }
            return r;
        }
        const qelResult r = c->index.UpdateResidency(h.key, qelIndexChannelFileData, qelSpan{0, 30}, true);
        if (r != qelResult::Success) {
            KeyHex hex(h.key);
            QEL_LOG_ERROR("Failed to update header residency for handle key '%s'. Error (%u): %s", hex.text,
                          unsigned(r), qelResultToString(r));
            return r;
        }
        h.headerResident = true;
    }
    // Completing an empty span can still have published the header above.
    if (span.size == 0) return qelResult::Success;
    const qelResult r =
        c->index.UpdateResidency(h.key, qelIndexChannelFileData, qelSpan{span.offset + 30, span.size}, true);
    if (r != qelResult::Success) {
        KeyHex hex(h.key);
        QEL_LOG_ERROR("Failed to update data residency for handle key '%s'. Error (%u): %s", hex.text, unsigned(r),
                      qelResultToString(r));
    }
    return r;
}

// Scans.

qelResult qelDynamicOpenScanner(qelDynamicContainer* c, qelDynamicContainerScanner*& scanner, qelDynamicSortBy sort,
                                uint32_t* keyBytes) {
    scanner = nullptr;
    // Filled in before the open check, so the caller gets it even when NotOpened is returned.
    if (keyBytes) *keyBytes = 9;
    if (!IsOpen(c)) return qelResult::NotOpened;
    LRUGuard guard(c);
    auto* s = new qelDynamicContainerScanner;
    s->allocator = c->allocator;
    scanner = s;
    uint32_t n = 0;
    // The first call passes no arrays and just learns the count; the second fills arrays of that
    // size. On failure of either, closing the scanner also resets the caller's pointer to null.
    if (c->index.GetAllKeyMappings(nullptr, nullptr, 0, n) != qelResult::Success) {
        qelDynamicCloseScanner(scanner);
        return qelResult::NotOpened;
    }
    s->keys.resize(n);
    s->spans.resize(n);
    uint32_t listed = 0;
    if (c->index.GetAllKeyMappings(s->keys.data(), s->spans.data(), n, listed) != qelResult::Success) {
        qelDynamicCloseScanner(scanner);
        return qelResult::NotOpened;
    }
    // Entries can vanish between the two calls. The arrays are cut to what was really listed, so
    // no blank entries reach the ordering below.
    if (listed < n) {
        QEL_LOG_DEBUG("Short scan due to another process.");
        n = listed;
        s->keys.resize(n);
        s->spans.resize(n);
    }
    for (uint32_t i = 0; i < n; ++i) {
        qelSpan& span = s->spans[i];
        qelSpan onChannel0;
        // An allocation of exactly 30 bytes holds a header and no data. If the key has no mapping
        // on the file data channel, the entry gets a marker span that qelDynamicNextScannerFile
        // skips; erasing it would mean shifting both arrays.
        if (span.size == 30 &&
            c->index.GetKeyMappingForRead(s->keys[i], qelIndexChannelFileData, onChannel0) != qelResult::Success) {
            span = qelSpan{~0ull, 0xFFFFFFFFu};
            continue;
        }
        // From here on the span describes the file's data. An allocation smaller than the header
        // is listed with size 0 rather than a wrapped one.
        span = qelSpan{span.offset + 30, span.size >= 30 ? span.size - 30 : 0};
    }
    // The sort moves indices instead of entries, so keys[i] and spans[i] stay a pair.
    s->order.resize(n);
    for (uint32_t i = 0; i < n; ++i) s->order[i] = i;
    // 0 sorts by position in the archives, which puts marked entries at the end because their
    // offset is the largest possible; other values sort by key.
    if (sort == 0)
        std::sort(s->order.begin(), s->order.end(),
                  [&](uint32_t a, uint32_t b) { return s->spans[a].offset < s->spans[b].offset; });
    else
        std::sort(s->order.begin(), s->order.end(), [&](uint32_t a, uint32_t b) { return s->keys[a] < s->keys[b]; });
    s->position = 0;
    return qelResult::Success;
}

// Steps through the list taken when the scanner was opened, so files added since are missing and
// removed ones may still appear. It returns false for a null scanner and at the end, leaving key
// and size unchanged.
bool qelDynamicNextScannerFile(qelDynamicContainerScanner* s, qelKey128& key, uint32_t& size) {
    if (!s) return false;
    while (s->position < s->order.size()) {
        const uint32_t i = s->order[s->position++];
        const qelSpan& span = s->spans[i];
        if (span.offset == ~0ull && span.size == 0xFFFFFFFFu) continue;
        key = s->keys[i];
        size = span.size;
        return true;
    }
    return false;
}

// Clears the caller's pointer, so closing again does nothing.
void qelDynamicCloseScanner(qelDynamicContainerScanner*& scanner) {
    if (!scanner) return;
    delete scanner;
    scanner = nullptr;
}
