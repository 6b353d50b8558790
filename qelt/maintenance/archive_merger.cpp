/*
 * Empties sparsely used archives by copying their live spans into the free tails of other sparse
 * archives, then deletes the emptied ones. Planning comes first: FilterMergeableArchives picks
 * candidates and builds the list of moves, along with the archives to delete and at most one to
 * truncate. Start then feeds the moves to the file mover, and each completion queues more until
 * none is in flight. Storage and index entries are cleaned up only if the whole run succeeded.
 * Moves refer to candidates and spans by index, so m_candidates must stay unchanged from planning
 * until the run ends.
 */
#include <qelt/archive_merger.h>
#include <qelt/log.h>
#include <qelt/reconstruction_header.h>

#include <algorithm>
#include <cstring>

// The container is dereferenced here for its allocator and again during cleanup, so it must be
// non-null and outlive the run.
qelArchiveMerger::qelArchiveMerger(qelDynamicContainer* container, qelCompactionFileMover* mover)
    : m_container(container),
      m_mover(mover),
      m_candidates(*container->allocator),
      m_moves(*container->allocator),
      m_emptied(*container->allocator) {}

// Takes mergeable archives out of the caller's list, whose order is not preserved, and plans their
// moves. With a threshold of 0.25, an archive qualifies if under a quarter of its span is used and
// its last data ends before the three-quarter mark, which leaves a tail larger than the limit for
// incoming files.
void qelArchiveMerger::FilterMergeableArchives(double threshold, ocVector<qelCompactionArchive>& archives) {
    const uint64_t limit = uint64_t(threshold * double(kArchiveSpan));
    for (uint64_t i = 0; i < archives.Size();) {
        qelCompactionArchive& a = archives[i];
        if (a.usedBytes < limit) {
            std::sort(a.spans.begin(), a.spans.end());
            const uint32_t end = qelGetEndOffset({a.spans.Data(), a.spans.Size()});
            if (end < kArchiveSpan - limit) {
                dataExtent += end;
                freeBytes += a.freeBytes;
                m_candidates.EmplaceBack(std::move(a));
                // The last archive fills the gap and i stays put, so the swapped-in archive is
                // examined next. The index test avoids moving an element onto itself.
                if (i + 1 != archives.Size()) archives[i] = std::move(archives.Back());
                archives.PopBack();
                continue;
            }
        }
        ++i;
    }
    // A lone archive with data is left to per-archive compaction.
    if (m_candidates.Size() == 1 && qelGetEndOffset({m_candidates[0].spans.Data(), m_candidates[0].spans.Size()}) >
                                        kQelCompactionSegmentHeaderSize) {
        archives.EmplaceBack(std::move(m_candidates[0]));
        m_candidates.Clear();
        // The archive went back to the caller, so the totals must not count it any more.
        dataExtent = 0;
        freeBytes = 0;
        return;
    }
    // Planning takes sources from the back and destinations from the front, so this order moves
    // data from high-numbered archives into low-numbered ones.
    std::sort(m_candidates.begin(), m_candidates.end(),
              [](const qelCompactionArchive& x, const qelCompactionArchive& y) { return x.archive < y.archive; });
    StripSegmentHeaderSpans();
    for (uint64_t i = 0; i < m_candidates.Size();) {
        // An archive with nothing left after stripping needs no move, so it goes straight to the
        // delete list and is never used as a destination.
        if (!m_candidates[i].spans.Empty()) {
            ++i;
            continue;
        }
        bytesReclaimed += uint64_t(m_candidates[i].freeBytes) + kQelCompactionSegmentHeaderSize;
        m_emptied.EmplaceBack(m_candidates[i].archive);
        // Keep the archive-number order for the planning.
        for (uint64_t j = i + 1; j < m_candidates.Size(); ++j) m_candidates[j - 1] = std::move(m_candidates[j]);
        m_candidates.PopBack();
    }
    if (m_candidates.Size() > 1) GenerateMoveOperations();
}

// Drops the leading spans that belong to the segment header, so headers are not copied as files.
// Relies on the spans being sorted by offset. A span of unexpected size is dropped too if it ends
// inside the header, but one reaching past it stops the stripping and is kept.
void qelArchiveMerger::StripSegmentHeaderSpans() {
    for (qelCompactionArchive& a : m_candidates) {
        uint64_t strip = 0;
        while (strip < a.spans.Size() && a.spans[strip].offset < kQelCompactionSegmentHeaderSize) {
            const qelCompactionFileSpan& s = a.spans[strip];
            if (s.size != kQelCompactionHeaderSpanSize) {
                QEL_LOG_WARNING("Found invalid file in segment header for segment %u.", a.archive);
                if (s.End() > kQelCompactionSegmentHeaderSize) break;
            }
            ++strip;
        }
        if (strip == 0) continue;
        for (uint64_t j = strip; j < a.spans.Size(); ++j) a.spans[j - strip] = a.spans[j];
        a.spans.Resize(a.spans.Size() - strip);
    }
}

// Walks two cursors towards each other: destination rises while source falls. Both source and
// sourceSpan carry over between calls, so a source can be split across several destinations.
void qelArchiveMerger::GenerateMoveOperations() {
    uint32_t source = uint32_t(m_candidates.Size() - 1);
    int32_t sourceSpan = int32_t(m_candidates[source].spans.Size()) - 1;
    for (uint32_t destination = 0; destination < m_candidates.Size() && destination < source; ++destination) {
        bool full = false;
        GenerateMovesToDestinationArchive(destination, source, sourceSpan, full);
        // Not full means the source cursor has reached this destination, so nothing is left to
        // move.
        if (!full) break;
    }
    // A source that gave away only its tail is cut after the spans it keeps.
    if (source < m_candidates.Size() && sourceSpan >= 0 &&
        uint64_t(sourceSpan) + 1 < m_candidates[source].spans.Size()) {
        const qelCompactionArchive& s = m_candidates[source];
        m_truncateArchive = s.archive;
        // With five spans and sourceSpan at 1, spans 2 to 4 were moved away and the archive is cut
        // at the end of span 1.
        m_truncateLength = s.spans[uint32_t(sourceSpan)].End();
        QEL_LOG_INFO("Segment %u unable to merge, truncating to %llu", s.archive,
                (unsigned long long)m_truncateLength);
    }
}

// Records one move for spans first to last, which must be contiguous in the source because the
// byte count is taken from the two outer edges. An empty run, with first above last, is ignored.
void qelArchiveMerger::EmitRun(uint32_t destination, uint32_t& writePosition, uint32_t source, int32_t first,
                               int32_t last) {
    if (first > last) return;
    const auto& spans = m_candidates[source].spans;
    const uint32_t bytes = spans[uint32_t(last)].End() - spans[uint32_t(first)].offset;
    bytesToMove += bytes;
    filesToMove += uint32_t(last - first + 1);
    m_moves.EmplaceBack(Move{destination, writePosition, source, uint32_t(first), uint32_t(last - first + 1)});
    writePosition += bytes;
}

// Fills one destination from the tail of the current source, stepping to the next lower source
// when one is used up. Neighbouring spans are joined into one move. For source spans 9000-9100,
// 9100-9150 and 9500-9510 and a destination ending at 20000, the last span goes to 20000 and the
// first two go together to 20010.
void qelArchiveMerger::GenerateMovesToDestinationArchive(uint32_t destination, uint32_t& source, int32_t& sourceSpan,
                                                         bool& full) {
    full = false;
    if (source == destination) return;
    const auto& d = m_candidates[destination].spans;
    uint32_t writePosition = qelGetEndOffset({d.Data(), d.Size()});
    uint64_t space = kArchiveSpan - writePosition;
    for (;;) {
        const auto& spans = m_candidates[source].spans;
        int32_t runFirst = sourceSpan + 1, runLast = sourceSpan;  // empty run
        while (sourceSpan >= 0) {
            const qelCompactionFileSpan& s = spans[uint32_t(sourceSpan)];
            // Stops at the first span that does not fit, even if a smaller one would. What stays
            // behind is then an unbroken front part that can be truncated, and sourceSpan still
            // points at this span for the next destination.
            if (s.size > space) {
                EmitRun(destination, writePosition, source, runFirst, runLast);
                full = true;
                return;
            }
            // A gap before the pending run ends it, since one move copies a single contiguous
            // range.
            if (runFirst <= runLast && s.End() != spans[uint32_t(runFirst)].offset) {
                EmitRun(destination, writePosition, source, runFirst, runLast);
                runFirst = runLast + 1;
            }
            if (runFirst > runLast) runLast = sourceSpan;
            runFirst = sourceSpan;
            space -= s.size;
            --sourceSpan;
        }
        EmitRun(destination, writePosition, source, runFirst, runLast);
        // All spans of this source now have a planned move, so the archive can be deleted once the
        // run succeeds.
        bytesReclaimed += uint64_t(m_candidates[source].freeBytes) + kQelCompactionSegmentHeaderSize;
        m_emptied.EmplaceBack(m_candidates[source].archive);
        --source;
        if (source == destination) return;
        sourceSpan = int32_t(m_candidates[source].spans.Size()) - 1;
    }
}

void qelArchiveMerger::Start(CompletionFunc completion, void* completionContext, ProgressFunc progress,
                             void* progressContext) {
    m_completion = completion;
    m_completionContext = completionContext;
    m_progress = progress;
    m_progressContext = progressContext;
    // Without moves the run finishes at once, on the caller's thread, and still deletes archives
    // that were empty from the start.
    if (m_candidates.Size() > 1 && !m_moves.Empty())
        QueueMoves(false);
    else
        Finish();
}

// Ranks NeedsRepair first, then DiskFull, then whichever other error came first; Canceled gives
// way to any error. Callers pass only failures as incoming, because a Success would replace a
// recorded Canceled.
qelResult qelArchiveMerger::PrioritizeResult(qelResult recorded, qelResult incoming) {
    if (recorded == qelResult::NeedsRepair || incoming == qelResult::NeedsRepair) return qelResult::NeedsRepair;
    if (recorded == qelResult::DiskFull || incoming == qelResult::DiskFull) return qelResult::DiskFull;
    if (recorded == qelResult::Success || recorded == qelResult::Canceled) return incoming;
    return recorded;
}

// Queues moves until the mover declines, a failure is recorded or the list ends. The mutex is held
// across TryQueueMove, so the mover must not call OnMoveComplete from inside that call, which
// takes the same mutex.
void qelArchiveMerger::QueueMoves(bool oneCompleted) {
    bool finish;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (oneCompleted) --m_inFlight;
        while (m_result == qelResult::Success && m_nextMove < m_moves.Size()) {
            const Move& m = m_moves[m_nextMove];
            const qelCompactionArchive& s = m_candidates[m.source];
            const uint64_t address = uint64_t(m_candidates[m.destination].archive) * kArchiveSpan + m.destinationOffset;
            ++m_inFlight;
            const qelResult r = m_mover->TryQueueMove(s.archive, s.spans.Data() + m.firstSpan, m.spanCount, address,
                                                      &OnMoveComplete, this, nullptr, nullptr);
            if (r == qelResult::Success) {
                ++m_nextMove;
                continue;
            }
            --m_inFlight;
            if (r == qelResult::Canceled) return;  // every task busy; the next completion queues again
            m_result = PrioritizeResult(m_result, r);
            break;
        }
        // Zero means the list is done or a failure stopped it and the running moves have drained.
        // Finish is called after the lock is released, so the completion callback does not run
        // under it.
        finish = m_inFlight == 0;
    }
    if (finish) Finish();
}

void qelArchiveMerger::OnMoveComplete(void* context, qelResult result, uint32_t bytes) {
    qelArchiveMerger& self = *static_cast<qelArchiveMerger*>(context);
    // This move still counts as in flight here, so its progress is reported before the final
    // completion can run.
    if (bytes > 0 && self.m_progress) self.m_progress(self.m_progressContext, bytes);
    if (result != qelResult::Success) {
        std::lock_guard<std::mutex> hold(self.m_mutex);
        self.m_result = PrioritizeResult(self.m_result, result);
    }
    self.QueueMoves(true);
}

// Stops further queueing but lets running moves end by themselves. An error already recorded is
// kept.
void qelArchiveMerger::OnCancel() {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_result == qelResult::Success || m_result == qelResult::Canceled) m_result = qelResult::Canceled;
}

void qelArchiveMerger::Finish() {
    // After a failure or cancel some moves may be missing, so no source archive is deleted or cut.
    // Cleanup errors are only logged and do not change the result passed on.
    if (m_result == qelResult::Success) {
        DeleteEmptyArchives();
        TruncatePartialArchive();
    }
    if (m_completion) m_completion(m_completionContext, m_result);
}

void qelArchiveMerger::TruncatePartialArchive() {
    if (m_truncateArchive == kNone) return;
    const qelResult r = m_container->storage->Truncate(m_truncateArchive, m_truncateLength);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to truncate Archive %u. Error(%u) : %s", m_truncateArchive, unsigned(r),
                      qelResultToString(r));
        m_container->metrics.Report(qelMetricCounter, "dynamic.compaction.error.truncate_archive", 1, 1.0f);
    }
}

void qelArchiveMerger::DeleteEmptyArchives() {
    for (uint32_t archive : m_emptied) {
        qelKey128 keys[16];
        // The keys must be read before the archive is deleted, because they are stored in its
        // header.
        const uint32_t count = GetSegmentHeaderKeys(archive, keys);
        qelResult r = m_container->storage->DeleteArchive(archive);
        if (r != qelResult::Success) {
            QEL_LOG_WARNING("Failed to delete archive %u during archive merge. Error (%u): %s", archive, unsigned(r),
                            qelResultToString(r));
            // The archive still exists, so its header keys stay in the index.
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            r = m_container->index.DeleteKey(keys[i], qelIndexChannelSegmentHeader, nullptr);
            if (r != qelResult::Success)
                QEL_LOG_WARNING("Failed to remove segment %u header keys during archive merge. Error (%u): %s",
                                archive, unsigned(r), qelResultToString(r));
        }
    }
}

// Collects the keys of the header slots that parse and carry the segment header channel, packed at
// the front of keys, which must have room for 16. Returns 0 if the read fails.
uint32_t qelArchiveMerger::GetSegmentHeaderKeys(uint32_t archive, qelKey128 keys[16]) {
    uint8_t header[kQelCompactionSegmentHeaderSize];
    // Zeroing keeps a short read from leaving stack garbage to be parsed as headers.
    std::memset(header, 0, sizeof header);
    const uint64_t base = uint64_t(archive) * kArchiveSpan;
    uint32_t got = 0;
    const qelResult r = m_container->storage->Read(header, base, sizeof header, got);
    if (r != qelResult::Success) {
        QEL_LOG_WARNING("Failed to read segment %u header during archive deletion. Error (%u): %s", archive,
                        unsigned(r), qelResultToString(r));
        return 0;
    }
    uint32_t count = 0;
    for (uint32_t slot = 0; slot < 16; ++slot) {
        qelReconstructionHeader h;
        const uint32_t at = slot * kQelCompactionHeaderSpanSize;
        if (qelReconstructionHeaderDeserialize(header + at, kQelCompactionHeaderSpanSize, base + at, h) &&
            h.channel == qelIndexChannelSegmentHeader)
            keys[count++] = h.key;
    }
    return count;
}
