// The compaction file mover.
#include <qelt/compaction_mover.h>
#include <qelt/log.h>
#include <qelt/reconstruction_header.h>

#include <algorithm>
#include <cstring>

namespace {

// With 1000000 bytes, Initialize gets 1000000 / 131072 = 7 tasks, if kMaxTasks allows that many,
// each with a buffer of 142857 bytes.
constexpr uint32_t kTaskBufferUnit = 131072;
constexpr uint32_t kHeader = kQelReconstructionHeaderSize;

// The text lives inside the temporary, which lasts until the end of the full expression, so the
// pointer must not be kept beyond the log statement.
struct ResultText {
    explicit ResultText(qelResult r) { ocToString(text, sizeof text, r); }
    char text[256];
};

struct KeyText {
    explicit KeyText(const qelKey128& key) { ocToString(text, sizeof text, key); }
    char text[33];
};

// Results at which UpdateKeyMapping stops. Other failures to map a file or mark a span cost just
// that file or span.
bool Critical(qelResult r) { return r == qelResult::DiskFull || r == qelResult::NeedsRepair; }

}  // namespace

// Asks for the count without a buffer first, then fetches that many spans. Success with an empty
// list means that nothing is resident. With unlocked set, the caller must provide the exclusion
// itself, as the mover does for its own tasks through HoldIndex.
qelResult qelCompactionCollectResidentSpans(qelContainerIndex& index, bool unlocked, const qelKey128& key,
                                            std::vector<qelFileSpanT<unsigned int>>& spans) {
    const qelFileSpanT<unsigned int> whole{0, ~0u};
    uint32_t count = 0;
    qelResult r = unlocked
                      ? index.GetResidencySpans_Unlocked(key, qelIndexChannelFileData, true, nullptr, 0, count, whole)
                      : index.GetResidencySpans(key, qelIndexChannelFileData, true, nullptr, 0, count, whole);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to get resident span count for key %s. Error (%u): %s", KeyText(key).text, unsigned(r),
                      ResultText(r).text);
        return r;
    }
    spans.resize(count);
    if (count == 0) return qelResult::Success;
    uint32_t got = 0;
    r = unlocked ? index.GetResidencySpans_Unlocked(key, qelIndexChannelFileData, true, spans.data(), count, got, whole)
                 : index.GetResidencySpans(key, qelIndexChannelFileData, true, spans.data(), count, got, whole);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to get resident spans for key %s. Error (%u): %s", KeyText(key).text, unsigned(r),
                      ResultText(r).text);
        spans.clear();
        return r;
    }
    // Entries past got were not filled in: count 5 and got 3 leaves 3 spans.
    spans.resize(std::min(got, count));
    return qelResult::Success;
}

// A move runs as a chain of callbacks: TryQueueMove starts a read, ReadComplete starts a write,
// and WriteComplete starts the next read or, at the end, updates the index. The container must
// outlive the pending operations.
qelCompactionFileMover::qelCompactionFileMover(qelDynamicContainer* container) : m_container(container) {}

void qelCompactionFileMover::Count(const char* name, long long value) const {
    m_container->metrics.Report(qelMetricCounter, name, value, 1.0f);
}

// Must run before the first TryQueueMove and not while a move is in flight, since it frees the old
// buffers and resets the tasks. The keys are kept by pointer, so the caller's array must stay
// alive and unchanged until the last move has finished.
qelResult qelCompactionFileMover::Initialize(ocSpan<const qelKey128> keys, bool unlocked, uint64_t bufferBytes) {
    if (bufferBytes == 0) return qelResult::InvalidParam;
    if (bufferBytes >= kTaskBufferUnit) {
        // Memory beyond kMaxTasks units makes the buffers larger instead of adding tasks. As the
        // count is rounded down, no buffer here falls below one unit.
        m_taskCount = uint32_t(std::min<uint64_t>(bufferBytes / kTaskBufferUnit, kMaxTasks));
        m_bufferSize = uint32_t(std::min<uint64_t>(bufferBytes / m_taskCount, 1u << 30));
    } else {
        m_taskCount = 1;
        m_bufferSize = uint32_t(bufferBytes);
        QEL_LOG_WARNING("Compaction performance warning due to small buffers. Move operations will be slow.");
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    m_free.clear();
    m_buffers.clear();
    m_buffers.resize(m_taskCount);
    for (uint32_t i = 0; i < m_taskCount; ++i) {
        // Left uninitialised: pages are only touched as far as moves actually fill them.
        m_buffers[i].reset(new uint8_t[std::max<uint32_t>(m_bufferSize, 8)]);
        m_tasks[i] = MoveTask{};
        // mover and slot lead the static callbacks from the bare task pointer back to the object
        // and to this task's mutex.
        m_tasks[i].mover = this;
        m_tasks[i].slot = i;
        m_tasks[i].buffer = m_buffers[i].get();
        m_free.push_back(&m_tasks[i]);
    }
    m_keys = keys.Data();
    m_keyCount = keys.Size();
    m_unlocked = unlocked;
    return qelResult::Success;
}

// Another thread may take the task at once, so the caller must not touch it afterwards.
void qelCompactionFileMover::Release(MoveTask& task) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_free.push_back(&task);
}

// The span array is kept by pointer and must live until the completion runs. Its spans must be in
// offset order within one archive. A failure is told by the return value, with the task back on
// the free list if one was taken.
qelResult qelCompactionFileMover::TryQueueMove(uint32_t archive, const qelCompactionFileSpan* spans, uint32_t count,
                                               uint64_t destination, CompletionFunc completion,
                                               void* completionContext, ProgressFunc progress, void* progressContext) {
    if (m_cancelled.load()) return qelResult::Canceled;
    if (spans == nullptr || count == 0 || completion == nullptr) return qelResult::InvalidParam;
    // Checked before a task is taken, so there is nothing to undo, and later steps can look up
    // keys without testing the index again.
    for (uint32_t i = 0; i < count; ++i)
        if (spans[i].keyIndex >= m_keyCount) return qelResult::InvalidParam;
    MoveTask* task;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_free.empty()) return qelResult::Canceled;
        task = m_free.back();
        m_free.pop_back();
    }
    for (auto& list : task->resident) list.clear();
    task->committed = false;
    task->total = task->processed = task->chunk = 0;
    task->pending = 0;
    task->archive = archive;
    task->spans = spans;
    task->count = count;
    task->destination = destination;
    task->completion = completion;
    task->completionContext = completionContext;
    task->progress = progress;
    task->progressContext = progressContext;
    qelResult r = CollectResidentSpans(*task);
    if (r == qelResult::Success) r = StartRead(*task);
    if (r != qelResult::Success) Release(*task);
    return r;
}

// The returned lock owns the mutex in unlocked mode and is empty otherwise, when the index methods
// do their own locking. It orders the mover's tasks among themselves, not other users of the
// index.
std::unique_lock<std::mutex> qelCompactionFileMover::HoldIndex() {
    std::unique_lock<std::mutex> hold(m_indexMutex, std::defer_lock);
    if (m_unlocked) hold.lock();
    return hold;
}

// Must run before the files leave the index, since UpdateKeyMapping restores residency from these
// lists.
qelResult qelCompactionFileMover::CollectResidentSpans(MoveTask& task) {
    const std::unique_lock<std::mutex> index = HoldIndex();
    task.resident.resize(task.count);
    for (uint32_t i = 0; i < task.count; ++i) {
        const qelResult r =
            qelCompactionCollectResidentSpans(m_container->index, m_unlocked, KeyOf(task.spans[i]), task.resident[i]);
        if (r != qelResult::Success) return r;
    }
    // Bytes past the last file's resident data are not copied.
    const qelCompactionFileSpan& last = task.spans[task.count - 1];
    // The header counts even if nothing is resident, because it is written anew. Looking at the
    // back span alone relies on the index listing spans in ascending order.
    uint64_t lastEnd = kHeader;
    const auto& spans = task.resident[task.count - 1];
    if (!spans.empty()) lastEnd = std::max<uint64_t>(lastEnd, spans.back().offset + spans.back().size);
    lastEnd = std::min<uint64_t>(lastEnd, last.size);
    // Earlier files count in full, resident or not. Files at offsets 1000 and 1500 with lastEnd
    // 300 give 1500 + 300 - 1000 = 800 bytes.
    task.total = uint32_t(last.offset + lastEnd - task.spans[0].offset);
    return qelResult::Success;
}

qelResult qelCompactionFileMover::StartRead(MoveTask& task) {
    // A committed move ignores cancellation: its files are already leaving the index and their
    // source may be partly overwritten, so stopping would lose them.
    if (m_cancelled.load() && !task.committed) return qelResult::Canceled;
    // An archive spans 1 GiB of addresses: archive 2 with offset 4096 gives 2147483648 + 4096 =
    // 2147487744.
    const uint64_t address = (uint64_t(task.archive) << 30) + task.spans[0].offset + task.processed;
    // A total of 300000 with a buffer of 131072 takes reads of 131072, 131072 and 37856 bytes if
    // none comes back short.
    const uint32_t length = std::min(task.total - task.processed, m_bufferSize);
    const qelAsyncOp token = qelNextToken(qelAsyncOpRead);
    // Held across the call so that the completion, which takes the same mutex, cannot clear
    // pending before it is set below. For the same reason the storage must not run the callback on
    // this thread inside the call.
    std::unique_lock<std::mutex> hold(m_taskMutex[task.slot]);
    qelAsyncOp out = 0;
    const qelResult r = m_container->storage->AsyncRead(task.buffer, address, length, token, out, &OnAsyncReadComplete,
                                                        &task, 0);
    if (r != qelResult::Success) {
        hold.unlock();
        QEL_LOG_ERROR("Failed to queue async read. Error (%u): %s", unsigned(r), ResultText(r).text);
        Count("dynamic.compaction.error.async_read");
        return r;
    }
    if (out == 0) {
        QEL_LOG_ERROR("Compaction read finished synchronously.");
        return qelResult::UnspecifiedError;
    }
    task.pending = out;
    return qelResult::Success;
}

// Clears pending first, so OnCancel cannot pick up an operation that is over. The mutex is
// released before ReadComplete, because StartWrite locks it again.
void qelCompactionFileMover::OnAsyncReadComplete(void* context, void*, qelAsyncOp token) {
    MoveTask& task = *static_cast<MoveTask*>(context);
    qelCompactionFileMover& self = *task.mover;
    {
        std::lock_guard<std::mutex> hold(self.m_taskMutex[task.slot]);
        task.pending = 0;
    }
    uint32_t bytes = 0;
    bool wasPending = false;
    const qelResult r = self.m_container->storage->AsyncOpGetResult(token, bytes, wasPending);
    self.ReadComplete(task, r, bytes);
}

// The order matters: headers are renewed in the buffer, overlapped files leave the index, then the
// write starts. A short read is fine, as chunk holds what arrived and the next read continues
// behind it.
void qelCompactionFileMover::ReadComplete(MoveTask& task, qelResult result, uint32_t bytes) {
    if (result == qelResult::Canceled) return FinishTask(task, qelResult::Canceled);
    if (result != qelResult::Success) {
        QEL_LOG_ERROR("Failed to read file during compaction. Error (%u): %s", unsigned(result),
                      ResultText(result).text);
        return FinishTask(task, result);
    }
    // Accepting zero bytes would leave processed unchanged and repeat the same read for ever.
    if (bytes == 0) {
        QEL_LOG_ERROR("Read truncated during compaction. 0 bytes read. Error (%u): %s", unsigned(qelResult::IOError),
                      ResultText(qelResult::IOError).text);
        return FinishTask(task, qelResult::IOError);
    }
    if (m_cancelled.load() && !task.committed) return FinishTask(task, qelResult::Canceled);
    task.chunk = std::min(bytes, task.total - task.processed);
    RegenerateReconstructionHeaders(task);
    // Holds for the first chunk alone, as a successful write advances processed by at least one
    // byte. Waiting for that read means a read error or a cancel up to here leaves the index as it
    // was.
    if (task.processed == 0) {
        const qelResult r = RemoveFilesIfOverWrite(task);
        if (r != qelResult::Success) return FinishTask(task, r);
    }
    const qelResult r = StartWrite(task);
    if (r != qelResult::Success) FinishTask(task, r);
}

// A header is built from the file's key, address and size, so a plain copy would still describe
// the old place. Positions here are relative to the start of the run.
void qelCompactionFileMover::RegenerateReconstructionHeaders(MoveTask& task) {
    const uint32_t first = task.spans[0].offset;
    const uint64_t from = task.processed, to = uint64_t(task.processed) + task.chunk;
    for (uint32_t i = 0; i < task.count; ++i) {
        const uint64_t r = task.spans[i].offset - first;
        if (r >= to) break;
        // A header can be split between chunks. With r = 990, a header longer than 10 bytes and a
        // chunk ending at 1000, this pass puts header bytes 0 to 9 at buffer position 990. The
        // next pass, with from = 1000, puts the rest at position 0.
        const uint64_t lo = std::max(r, from), hi = std::min(r + kHeader, to);
        if (lo >= hi) continue;
        uint8_t header[kHeader];
        qelReconstructionHeaderSerialize(header, sizeof header, KeyOf(task.spans[i]),
                                         {task.destination + r, task.spans[i].size}, qelIndexChannelFileData);
        std::memcpy(task.buffer + (lo - from), header + (lo - r), size_t(hi - lo));
    }
}

// Ranges that are apart or just touch need no early removal; UpdateKeyMapping then drops the old
// entries after the copy. For source 5000 and 3000 bytes, destination 2000 touches and destination
// 4000 overlaps.
qelResult qelCompactionFileMover::RemoveFilesIfOverWrite(MoveTask& task) {
    const uint64_t source = (uint64_t(task.archive) << 30) + task.spans[0].offset;
    const uint64_t destination = task.destination;
    if ((destination >> 30) != task.archive || source + task.total <= destination ||
        destination + task.total <= source)
        return qelResult::Success;
    // The copy runs from low to high addresses, so an overlapping move must go downwards. Upwards,
    // a write could destroy source bytes not yet read.
    if (destination >= source) {
        QEL_LOG_ERROR("Invalid move operation. DST: %llu SRC: %llu", (unsigned long long)destination,
                      (unsigned long long)source);
        return qelResult::InvalidParam;
    }
    // The copy overwrites part of its own source: the files leave the index before the first
    // write, so nothing ever maps half-copied data, and the move can no longer be cancelled.
    {
        // OnCancel reads committed under this mutex, so it finds either a move it may cancel or
        // one it must leave alone.
        std::lock_guard<std::mutex> hold(m_taskMutex[task.slot]);
        task.committed = true;
    }
    const std::unique_lock<std::mutex> index = HoldIndex();
    for (uint32_t i = 0; i < task.count; ++i) {
        const qelResult r = RemoveFileFromIndex(KeyOf(task.spans[i]));
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

// Serves both a fresh chunk and the remainder of a short write; in each case the data starts at
// the front of the buffer.
qelResult qelCompactionFileMover::StartWrite(MoveTask& task) {
    const qelAsyncOp token = qelNextToken(qelAsyncOpWrite);
    std::unique_lock<std::mutex> hold(m_taskMutex[task.slot]);
    task.pending = token;
    const qelResult r = m_container->storage->AsyncWrite(task.buffer, task.destination + task.processed, task.chunk,
                                                         token, &OnAsyncWriteComplete, &task);
    if (r != qelResult::Success) {
        // Otherwise OnCancel would try to cancel an operation that never started.
        task.pending = 0;
        hold.unlock();
        QEL_LOG_ERROR("Failed to queue async write. Error (%u): %s", unsigned(r), ResultText(r).text);
        Count("dynamic.compaction.error.async_write");
    }
    return r;
}

void qelCompactionFileMover::OnAsyncWriteComplete(void* context, void*, qelAsyncOp token) {
    MoveTask& task = *static_cast<MoveTask*>(context);
    qelCompactionFileMover& self = *task.mover;
    {
        std::lock_guard<std::mutex> hold(self.m_taskMutex[task.slot]);
        task.pending = 0;
    }
    uint32_t bytes = 0;
    bool wasPending = false;
    const qelResult r = self.m_container->storage->AsyncOpGetResult(token, bytes, wasPending);
    self.WriteComplete(task, r, bytes);
}

// Once the next operation is queued, its completion may run on another thread, so starting it must
// be the last use of task here.
void qelCompactionFileMover::WriteComplete(MoveTask& task, qelResult result, uint32_t written) {
    if (result == qelResult::Canceled) return FinishTask(task, qelResult::Canceled);
    if (result != qelResult::Success) {
        QEL_LOG_ERROR("Failed to write file during compaction. Error (%u): %s", unsigned(result),
                      ResultText(result).text);
        return FinishTask(task, result);
    }
    if (written == 0) {
        QEL_LOG_ERROR("Write truncated during compaction. 0 bytes written. Error (%u): %s",
                      unsigned(qelResult::IOError), ResultText(qelResult::IOError).text);
        return FinishTask(task, qelResult::IOError);
    }
    written = std::min(written, task.chunk);
    // If this write completed the copy, cancellation is ignored, as just the index update is left.
    if (m_cancelled.load() && !task.committed && task.processed + written < task.total)
        return FinishTask(task, qelResult::Canceled);
    // With a chunk of 1000 and 400 written, the last 600 bytes move to the front and are written
    // 400 bytes further on. The two areas can overlap, hence memmove. The headers are already in
    // the buffer and need no second pass.
    if (written < task.chunk) {
        std::memmove(task.buffer, task.buffer + written, task.chunk - written);
        task.chunk -= written;
        task.processed += written;
        if (task.progress) task.progress(task.progressContext, task.processed, task.total);
        const qelResult r = StartWrite(task);
        if (r != qelResult::Success) FinishTask(task, r);
        return;
    }
    task.chunk = 0;
    task.processed += written;
    // Comes before the index update, so processed equal to total does not yet mean that the files
    // are mapped at their new place.
    if (task.progress) task.progress(task.progressContext, task.processed, task.total);
    if (task.processed < task.total) {
        const qelResult r = StartRead(task);
        if (r != qelResult::Success) FinishTask(task, r);
        return;
    }
    FinishTask(task, UpdateKeyMapping(task));
}

// For each file the old entry goes first, then the new allocation is mapped, then its spans are
// marked resident. The lock covers the whole loop, so in unlocked mode no other task of the mover
// sees a file between these steps.
qelResult qelCompactionFileMover::UpdateKeyMapping(MoveTask& task) {
    const uint32_t first = task.spans[0].offset;
    qelContainerIndex& index = m_container->index;
    const std::unique_lock<std::mutex> hold = HoldIndex();
    for (uint32_t i = 0; i < task.count; ++i) {
        const qelCompactionFileSpan& s = task.spans[i];
        const qelKey128& key = KeyOf(s);
        // With the first file at 1000 and destination 8000, a file at 1500 lands at 8500.
        const qelFileSpanT<unsigned int> allocation{task.destination + (s.offset - first), s.size};
        auto& resident = task.resident[i];
        // The mover wrote this header itself, so it is resident even if the old list did not
        // include it.
        resident.push_back({0, kHeader});
        if (!task.committed) {
            const qelResult r = RemoveFileFromIndex(key);
            if (r != qelResult::Success) return r;
        }
        qelResult r =
            m_unlocked ? index.ReconstructKeyMapping_Unlocked_Unchecked(key, qelIndexChannelFileData, allocation, false)
                       : index.ReconstructKeyMapping(key, qelIndexChannelFileData, allocation, false);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to reconstruct key mapping.");
            Count("dynamic.compaction.error.reconstruct_key_mapping");
            // The old entry is already gone, so a file that cannot be mapped is dropped and the
            // others carry on. The move can still end with Success.
            if (Critical(r)) return r;
            continue;
        }
        int failed = 0;
        for (const auto& span : resident) {
            r = m_unlocked ? index.UpdateResidency_Unlocked_Unchecked(key, qelIndexChannelFileData, span, true)
                           : index.UpdateResidency(key, qelIndexChannelFileData, span, true);
            if (Critical(r)) return r;
            if (r != qelResult::Success) ++failed;
        }
        if (failed != 0) {
            QEL_LOG_ERROR("Failed to update %d residency spans within in a file.", failed);
            Count("dynamic.compaction.error.update_residency", failed);
        }
    }
    return qelResult::Success;
}

// Logs and counts the failure here, so callers just pass the result on.
qelResult qelCompactionFileMover::RemoveFileFromIndex(const qelKey128& key) {
    const qelResult r = m_unlocked
                            ? m_container->index.DeleteKey_Unlocked(qelKey72FromKey128(key), qelIndexChannelFileData)
                            : m_container->index.DeleteKey(key, qelIndexChannelFileData, nullptr);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to remove key %s from index. Error (%u): %s", KeyText(key).text, unsigned(r),
                      ResultText(r).text);
        Count("dynamic.compaction.error.remove_key");
    }
    return r;
}

// The fields are copied before Release, because another thread may take and reset the task at
// once. Releasing before the callback lets the completion queue its next move into this slot.
void qelCompactionFileMover::FinishTask(MoveTask& task, qelResult result) {
    const CompletionFunc completion = task.completion;
    void* context = task.completionContext;
    const uint32_t processed = task.processed;
    Release(task);
    completion(context, result, processed);
}

// The flag is set before the slots are searched: an operation queued after its slot was passed is
// not cancelled here, but the checks on completion then see the flag. Does not wait, so
// completions can still arrive afterwards.
void qelCompactionFileMover::OnCancel() {
    m_cancelled.exchange(true);
    for (uint32_t i = 0; i < m_taskCount; ++i) {
        std::lock_guard<std::mutex> hold(m_taskMutex[i]);
        if (m_tasks[i].pending != 0 && !m_tasks[i].committed) m_container->storage->AsyncOpCancel(m_tasks[i].pending);
    }
}
