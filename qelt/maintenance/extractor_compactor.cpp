// The extractor compactor.
#include <qelt/extractor_compactor.h>
#include <qelt/log.h>

#include <oc/file.h>
#include <oc/sort.h>

#include <algorithm>

namespace {

// Checks and trims each archive's span list, then either settles the archive at once or compacts
// it through asynchronous file moves. QueueArchive returns NoWork when the archive is settled on
// the spot, an error when it is rejected, and Success when the outcome will come through the
// completion callback. Only the front of m_queued has moves running: QueueMoves hands them to the
// mover, OnMoveComplete takes each result and asks for more, and FinishFront brings up the next
// archive. One mutex guards this state, and ReportCompletions lets go of it before it truncates
// files and calls back. Initialize must run first.
constexpr uint32_t kHeaderKeys = 16;
constexpr uint64_t kArchiveBytes = uint64_t(1) << 30;

struct ResultText {
    explicit ResultText(qelResult r) { ocToString(text, sizeof text, r); }
    char text[256];
};

struct KeyText {
    explicit KeyText(const qelKey128& key) { ocToString(text, sizeof text, key); }
    char text[33];
};

}  // namespace

// Walks back from the last span and stops at the first that fits in the file, so the spans must be
// sorted by offset and archiveFileSize set beforehand. Keys already deleted stay deleted when a
// later step returns an error.
qelResult qelCompactionFilterNonResidentAndTruncatedSpans(qelDynamicContainer* container, bool unlocked,
                                                          ocSpan<const qelKey128> keys, qelCompactionArchive& archive,
                                                          std::vector<qelFileSpanT<unsigned int>>* scratch,
                                                          bool keepReserved) {
    std::vector<qelFileSpanT<unsigned int>> own;
    std::vector<qelFileSpanT<unsigned int>>& resident = scratch ? *scratch : own;
    while (!archive.spans.Empty()) {
        const qelCompactionFileSpan span = archive.spans.Back();
        // For a file of 1,000,000 bytes, a span of 2,000 at 999,000 ends at 1,001,000 and is
        // examined; one at 990,000 ends at 992,000 and ends the walk.
        if (uint64_t(span.offset) + span.size <= archive.archiveFileSize) break;
        const qelKey128& key = keys[span.keyIndex];
        qelResult r = qelCompactionCollectResidentSpans(container->index, unlocked, key, resident);
        if (r != qelResult::Success) return r;
        const bool headerOnly = resident.size() == 1 && resident[0].offset == 0 && resident[0].size == 30;
        // A file reserved and not yet written has only its header on disk; without it on disk the
        // file was cut off by a lost write.
        const bool reserved = keepReserved && headerOnly && uint64_t(span.offset) + 30 <= archive.archiveFileSize;
        if (resident.empty() || (headerOnly && !reserved)) {
            r = unlocked ? container->index.DeleteKey_Unlocked(qelKey72FromKey128(key), qelIndexChannelFileData)
                         : container->index.DeleteKey(key, qelIndexChannelFileData, nullptr);
            if (r != qelResult::Success) return r;
            // Taking off at most what is there keeps usedBytes from wrapping below zero.
            archive.usedBytes -= std::min(archive.usedBytes, span.size);
            archive.spans.PopBack();
            continue;
        }
        // Only resident bytes must be on disk, not the whole reserved span: a span at 4,096 whose
        // last resident part is 500 bytes at 1,000 needs a file of 5,596 bytes. This relies on the
        // last resident part being the furthest one.
        const uint64_t end = uint64_t(span.offset) + resident.back().offset + resident.back().size;
        if (end > archive.archiveFileSize) {
            QEL_LOG_ERROR("Detected truncated resident span in archive %u; aborting compaction.", archive.archive);
            return qelResult::NeedsRepair;
        }
        break;
    }
    return qelResult::Success;
}

qelExtractorCompactor::qelExtractorCompactor(qelDynamicContainer* container, ArchiveCompleteFunc completion,
                                             void* context)
    : m_container(container), m_completion(completion), m_completionContext(context), m_mover(container) {}

// Frees held and pooled contexts only. A context in flight is in neither place and points back to
// this object, so moves must have completed before destruction.
qelExtractorCompactor::~qelExtractorCompactor() {
    for (qelCompactionAlgorithm* a : m_algorithms) delete a;
    if (m_held) delete m_held;
    for (MoveContext* c : m_pool) delete c;
}

// Keeps the settings pointer and the key span for later calls, so what they refer to must outlive
// the compactor. Algorithm types other than the two tested here are ignored.
qelResult qelExtractorCompactor::Initialize(const qelCompactionCommonConfig* settings, ocSpan<const qelKey128> keys,
                                            const qelCompactionAlgorithmType* types, uint32_t typeCount,
                                            uint64_t memoryLimit) {
    m_settings = settings;
    m_keys = keys;
    for (uint32_t i = 0; i < typeCount; ++i) {
        if (types[i] == qelCompactionAlgorithmType::Defrag) m_algorithms.push_back(new qelDefrag());
        if (types[i] == qelCompactionAlgorithmType::FillHoles)
            m_algorithms.push_back(new qelFillHoles(*m_container->allocator));
    }
    return m_mover.Initialize(keys, false, memoryLimit);
}

qelExtractorCompactor::MoveContext* qelExtractorCompactor::NewContext(const qelFilesToMove* files) {
    MoveContext* c;
    if (m_pool.empty()) {
        c = new MoveContext;
    } else {
        c = m_pool.back();
        m_pool.pop_back();
    }
    *c = MoveContext{this, files};
    return c;
}

void qelExtractorCompactor::FreeContext(MoveContext* context) { m_pool.push_back(context); }

// The file goes before its keys. A crash between the two leaves header keys without a file, a
// state that QueueArchive recognises and finishes cleaning up.
qelResult qelExtractorCompactor::DeleteEmptyArchive(qelCompactionArchive& archive) {
    qelResult r = m_container->storage->DeleteArchive(archive.archive);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to delete archive %u. Error(%u) : %s", archive.archive, unsigned(r), ResultText(r).text);
        return r;
    }
    return DeleteHeaderKeys(archive, kHeaderKeys);
}

// Takes the first count spans, so the list must be sorted with the header spans in front, and
// count may not exceed kHeaderKeys, the size of the local array. Success is reported as NoWork
// because the archive then needs nothing more.
qelResult qelExtractorCompactor::DeleteHeaderKeys(qelCompactionArchive& archive, uint32_t count) {
    qelKey128 headerKeys[kHeaderKeys];
    for (uint32_t i = 0; i < count; ++i) headerKeys[i] = m_keys[archive.spans[i].keyIndex];
    const qelResult r = m_container->index.DeleteKeys(headerKeys, count, qelIndexChannelSegmentHeader);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to delete segment header key. Error(%u) : %s", unsigned(r), ResultText(r).text);
        return qelResult::NeedsRepair;
    }
    return qelResult::NoWork;
}

// Runs under the mutex until it returns or ReportCompletions releases it. The order of checks
// matters: the spans are sorted and bounded before anything indexes m_keys through them or relies
// on their order.
qelResult qelExtractorCompactor::QueueArchive(qelCompactionArchive* archive) {
    std::unique_lock<std::mutex> hold(m_mutex);
    if (m_cancelled) return qelResult::Canceled;
    const uint32_t number = archive->archive;
    if (number > kQelDynamicMaxArchive) {
        QEL_LOG_ERROR("Archive %u has invalid spans.", number);
        return qelResult::NeedsRepair;
    }
    ocSort(archive->spans.begin(), archive->spans.end());
    for (const qelCompactionFileSpan& s : archive->spans) {
        if (s.keyIndex >= m_keys.Size() || uint64_t(s.offset) + s.size > kArchiveBytes) {
            QEL_LOG_ERROR("Archive %u has invalid spans.", number);
            return qelResult::NeedsRepair;
        }
    }
    // An archive whose file is already gone (a crash after its deletion) only loses its keys when
    // none of them holds data; asking its size would make an empty file again. The header keys go
    // one by one, so a crash among them leaves only some of them, and nothing else.
    char path[1024];
    qel::DynamicArchiveCache::GetArchivePath(path, sizeof path, number, m_container->storage->Directory());
    // After the sort, header spans come first, so counting stops at the first span that ends
    // beyond the header or at sixteen.
    uint32_t headerSpans = 0;
    while (headerSpans < archive->spans.Size() && headerSpans < kHeaderKeys &&
           archive->spans[headerSpans].End() <= kQelCompactionSegmentHeaderSize)
        ++headerSpans;
    const bool someHeaderKeysLeft = headerSpans > 0 && headerSpans == archive->spans.Size();
    if ((headerSpans == kHeaderKeys || someHeaderKeysLeft) && !ocFileExists(path)) {
        if (someHeaderKeysLeft) return DeleteHeaderKeys(*archive, headerSpans);
        // Pretending that only the header exists puts the data spans past the end, so the filter
        // drops those without resident data and returns NeedsRepair for resident data that is
        // lost.
        archive->archiveFileSize = kQelCompactionSegmentHeaderSize;
        qelResult r = qelCompactionFilterNonResidentAndTruncatedSpans(m_container, false, m_keys, *archive, nullptr);
        if (r != qelResult::Success) return r;
        if (archive->spans.Size() == kHeaderKeys) return DeleteHeaderKeys(*archive, kHeaderKeys);
    }

    qelResult r = m_container->storage->GetSegmentFileSize(number, archive->archiveFileSize);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to query file size of segment %u. Error(%u) : %s", number, unsigned(r),
                      ResultText(r).text);
        return qelResult::IOError;
    }
    if (archive->archiveFileSize < kQelCompactionSegmentHeaderSize || archive->spans.Size() < kHeaderKeys) {
        QEL_LOG_ERROR("Archive %u is missing segment header keys.", number);
        return qelResult::NeedsRepair;
    }
    // Neighbours are enough to compare because the list is sorted. Touching spans are fine: one at
    // 0 of size 100 may be followed by one at 100, but not by one at 99.
    for (uint32_t i = 1; i < archive->spans.Size(); ++i) {
        const qelCompactionFileSpan& a = archive->spans[i - 1];
        const qelCompactionFileSpan& b = archive->spans[i];
        if (b.offset < a.End()) {
            QEL_LOG_ERROR("Overlapping spans detected. | '%s':[%u, %u] | '%s':[%u, %u]",
                          KeyText(m_keys[a.keyIndex]).text, a.offset, a.size, KeyText(m_keys[b.keyIndex]).text,
                          b.offset, b.size);
            QEL_LOG_ERROR("Archive %u has invalid spans.", number);
            return qelResult::NeedsRepair;
        }
    }
    r = qelCompactionFilterNonResidentAndTruncatedSpans(m_container, false, m_keys, *archive, nullptr);
    if (r != qelResult::Success) return r;

    // Just the sixteen header spans are left, so no file data remains. They must end exactly at
    // the header size before the archive is deleted.
    if (archive->spans.Size() == kHeaderKeys) {
        if (archive->spans.Back().End() != kQelCompactionSegmentHeaderSize) {
            QEL_LOG_ERROR("Archive %u has bad segment header.", number);
            return qelResult::NeedsRepair;
        }
        return DeleteEmptyArchive(*archive);
    }

    qelCompactionChooseBestAlgorithm(*m_container->allocator, *m_settings, m_algorithms.data(),
                                     uint32_t(m_algorithms.size()), *archive);
    if (archive->plan != nullptr && archive->plan->HasWork()) {
        m_queued.push_back(archive);
        // If another archive is at the front, this call works on that one; the new archive waits
        // its turn.
        QueueMoves();
        ReportCompletions(hold);
        return qelResult::Success;
    }
    // Without moves, the file can still lose its unused tail: it is cut at the plan's new end, or
    // at the end of the spans when there is no plan.
    const uint64_t end =
        archive->plan ? archive->plan->newEnd : qelGetEndOffset({archive->spans.Data(), archive->spans.Size()});
    r = m_container->storage->Truncate(number, end);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to truncate Archive %u. Error(%u) : %s", number, unsigned(r), ResultText(r).text);
        return r;
    }
    return qelResult::NoWork;
}

// Called with the mutex held. Keeps handing out moves until the front plan has none ready, the
// mover declines one, or a failure must wait for moves in flight. OnMoveComplete locks the same
// mutex, so the mover must not call it from inside TryQueueMove.
void qelExtractorCompactor::QueueMoves() {
    for (;;) {
        MoveContext* context = nullptr;
        if (m_held) {
            context = m_held;
            m_held = nullptr;
        } else {
            if (m_queued.empty()) return;
            bool phaseHandedOut = false;
            const qelFilesToMove* files = m_queued.front()->plan->GetNextFilesToMove(phaseHandedOut);
            if (files == nullptr) return;
            context = NewContext(files);
        }
        qelCompactionArchive& front = *m_queued.front();
        ++m_movesInFlight;
        // Each archive covers 1 GiB of the destination address space: archive 3 with destination
        // 4,096 gives 3,221,229,568. The widening comes before the shift because archive 4 would
        // already overflow 32 bits.
        const qelResult r = m_mover.TryQueueMove(front.archive, context->files->spans.Data(),
                                                 context->files->spans.Size(),
                                                 (uint64_t(front.archive) << 30) + context->files->destination,
                                                 &OnMoveComplete, context, nullptr, nullptr);
        if (r == qelResult::Success) continue;
        --m_movesInFlight;
        // Here Canceled is no failure of the archive. The plan has already handed out this list,
        // so it is held and offered again first on the next call.
        if (r == qelResult::Canceled) {
            m_held = context;
            return;
        }
        QEL_LOG_ERROR("Failed to compact Archive %u. Error(%u) : %s", front.archive, unsigned(r), ResultText(r).text);
        front.result = qelCompactionPrioritizeError(front.result, r);
        FreeContext(context);
        // The archive must stay at the front while moves are in flight, since OnMoveComplete
        // charges each result to the front. The last of them finishes it.
        if (m_movesInFlight > 0) return;
        m_queued.erase(m_queued.begin());
        m_completed.push_back(&front);
    }
}

// Needs the mutex and no moves in flight. A held move belongs to the archive being finished, so it
// is dropped before the next archive's moves start.
void qelExtractorCompactor::FinishFront() {
    if (m_held) {
        FreeContext(m_held);
        m_held = nullptr;
    }
    m_completed.push_back(m_queued.front());
    m_queued.erase(m_queued.begin());
    QueueMoves();
}

void qelExtractorCompactor::OnMoveComplete(void* context, qelResult result, uint32_t) {
    MoveContext* move = static_cast<MoveContext*>(context);
    qelExtractorCompactor& self = *move->compactor;
    std::unique_lock<std::mutex> hold(self.m_mutex);
    --self.m_movesInFlight;
    // The context may be reused from here on, so the compactor was read from it beforehand.
    self.FreeContext(move);
    qelCompactionArchive& front = *self.m_queued.front();
    if (result != qelResult::Success && result != qelResult::Canceled)
        QEL_LOG_ERROR("Failed to compact Archive %u. Error(%u) : %s", front.archive, unsigned(result),
                      ResultText(result).text);
    if (result != qelResult::Success) front.result = qelCompactionPrioritizeError(front.result, result);
    // After a cancel, even a successful move ends the archive as Canceled instead of starting
    // further moves.
    if (front.result == qelResult::Success && self.m_cancelled) front.result = qelResult::Canceled;
    if (front.result != qelResult::Success) {
        if (self.m_movesInFlight > 0) return;
        self.FinishFront();
        self.ReportCompletions(hold);
        return;
    }
    // When either call returns true the plan is not finished, and the archive stays at the front.
    if (front.plan->SpanListMoveComplete() || front.plan->AdvanceToNextPhase()) {
        self.QueueMoves();
        self.ReportCompletions(hold);
        return;
    }
    self.FinishFront();
    self.ReportCompletions(hold);
}

// Returns with the mutex released, so callers must not touch guarded state afterwards. Swapping
// the list out first means each archive is reported once, even when threads overlap here.
void qelExtractorCompactor::ReportCompletions(std::unique_lock<std::mutex>& hold) {
    std::vector<qelCompactionArchive*> done;
    done.swap(m_completed);
    hold.unlock();
    for (qelCompactionArchive* archive : done) {
        if (archive->result == qelResult::Success) {
            // The tail is cut only after all moves succeeded; a failed archive keeps its full
            // length, as data may still lie beyond the new end.
            const qelResult r = m_container->storage->Truncate(archive->archive, archive->plan->newEnd);
            if (r != qelResult::Success) {
                QEL_LOG_ERROR("Failed to truncate Archive %u. Error(%u) : %s", archive->archive, unsigned(r),
                              ResultText(r).text);
                archive->result = r;
            }
        }
        m_completion(m_completionContext, archive);
    }
}

void qelExtractorCompactor::Cancel() {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_cancelled = true;
    // The front archive is left in place because its moves may still complete. The others have
    // started none and can be reported at once.
    while (m_queued.size() > 1) {
        qelCompactionArchive* a = m_queued.back();
        m_queued.pop_back();
        a->result = qelResult::Canceled;
        // Taking from the back and inserting at the front keeps queue order: with A, B and C
        // queued, B is reported before C.
        m_completed.insert(m_completed.begin(), a);
    }
    ReportCompletions(hold);
    m_mover.OnCancel();
}
