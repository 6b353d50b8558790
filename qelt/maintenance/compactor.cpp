// The compactor of a dynamic container and its progress.
#include <qelt/compactor.h>
#include <qelt/dynamic_maintenance.h>
#include <qelt/extractor_compactor.h>
#include <qelt/log.h>

#include <oc/sort.h>

#include <algorithm>
#include <new>

namespace {

// An index offset packs two numbers: the archive in the bits from 30 up and the place within the
// archive in the low 30. For example 0xC0000010 is archive 3, place 16. This constant minus one is
// the mask for the place.
constexpr uint64_t kArchiveBytes = uint64_t(1) << 30;
// One byte less than kArchiveBytes. Truncate leaves an archive alone when the length it works out
// is greater than this, so one filled to the last byte is not cut.
constexpr uint64_t kLongestArchive = 1073741823;
constexpr double kMergeThresholdMin = 0.0;
constexpr double kMergeThresholdMax = 0.4;
constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kKiB = uint64_t(1) << 10;

// Made as a temporary inside a log call. Its buffer lives until the end of that full expression,
// so the text pointer must not be kept beyond it.
struct KeyText {
    explicit KeyText(const qelKey128& key) { ocToString(text, sizeof text, key); }
    char text[33];
};

int64_t Now() {
    return ocReadMonotonicClock();
}

// Combines a recorded result with a new one: the more severe failure wins.
qelResult Combine(qelResult recorded, qelResult incoming) {
    return qelArchiveMerger::PrioritizeResult(recorded, incoming);
}

}  // namespace

// Progress.

void qelCompactionProgress::Initialize(double minimumEfficiency, ByteFunc callback, void* context) {
    // Byte mode. Nulling the time callback and clearing m_timeBased makes OnStart and OnBytesMoved
    // take the byte path. m_budget keeps whatever it held, as neither of those two reads it in
    // this mode.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_minimumEfficiency = minimumEfficiency;
    m_byteCallback = callback;
    m_timeCallback = nullptr;
    m_context = context;
    m_timeBased = false;
    m_results = qelCompactionResults{};
    m_initialFreeBytes = m_bytesMovable = 0;
    m_filesToMove = 0;
}

// Time mode: the byte callback is dropped and progress is judged against the budget instead. The
// clock does not start here but in OnStart, so time spent on planning is not charged to the
// budget.
void qelCompactionProgress::Initialize(double minimumEfficiency, const ocDuration& budget, TimeFunc callback,
                                       void* context) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_minimumEfficiency = minimumEfficiency;
    m_byteCallback = nullptr;
    m_timeCallback = callback;
    m_context = context;
    m_timeBased = true;
    m_budget = budget;
    m_results = qelCompactionResults{};
    m_initialFreeBytes = m_bytesMovable = 0;
    m_filesToMove = 0;
}

// The merge count is assigned while the byte totals are added, because TrackArchiveEstimate adds
// each remaining archive to the same totals afterwards.
void qelCompactionProgress::TrackMergeEstimate(const qelArchiveMerger& merger) {
    m_results.archivesMerged = uint32_t(merger.EmptiedArchives().Size());
    m_results.dataExtent += merger.dataExtent;
    m_results.freeBytes += merger.bytesReclaimed;
    m_results.bytesRecoverable += merger.bytesReclaimed;
    m_initialFreeBytes += merger.bytesReclaimed;
    m_bytesMovable += merger.bytesToMove;
    m_filesToMove += merger.filesToMove;
}

// Sorts an archive into one of two groups. At or above the minimum efficiency its plan adds to the
// recoverable and movable totals; below it, its free bytes count as skipped. Extent and free bytes
// are added in both cases, and an archive without a plan contributes zero free bytes.
void qelCompactionProgress::TrackArchiveEstimate(const qelCompactionArchive& archive) {
    const qelCompactionInstructions* plan = archive.plan;
    const uint32_t planFree = plan ? plan->freeBytes : 0;
    m_results.dataExtent += qelGetEndOffset({archive.spans.Data(), archive.spans.Size()});
    m_results.freeBytes += planFree;
    m_initialFreeBytes += planFree;
    if (archive.efficiency >= m_minimumEfficiency) {
        if (plan) {
            m_results.bytesRecoverable += plan->reclaimedBytes;
            m_bytesMovable += plan->bytesToMove;
            m_filesToMove += plan->filesToMove;
        }
        if (archive.algorithmType == qelCompactionAlgorithmType::FillHoles)
            ++m_results.archivesHoleFilled;
        else
            ++m_results.archivesDefragmented;
    } else {
        m_results.bytesSkipped += planFree;
        ++m_results.archivesSkipped;
    }
    LogEstimatedArchiveWork(archive);
}

void qelCompactionProgress::LogEstimatedArchiveWork(const qelCompactionArchive& archive) const {
    const qelCompactionInstructions* plan = archive.plan;
    const int freeBytes = plan ? int(plan->freeBytes) : 0;
    if (archive.efficiency == 0.0) {
        QEL_LOG_DEBUG("Archive[%2d]: Fully Compacted", int(archive.archive));
    } else if (archive.efficiency >= m_minimumEfficiency) {
        QEL_LOG_DEBUG("Archive[%2d]: Efficiency (%5.2f) | Initial-Free: %d - Recoverable: %d - To-Move: %d | %s",
                      int(archive.archive), archive.efficiency, freeBytes, plan ? int(plan->reclaimedBytes) : 0,
                      plan ? int(plan->bytesToMove) : 0, qelCompactionAlgorithmTypeToString(archive.algorithmType));
    } else {
        QEL_LOG_DEBUG("Archive[%2d]: Efficiency (%5.2f) | Initial-Free: %d | SKIPPING", int(archive.archive),
                      archive.efficiency, freeBytes);
    }
}

// Scores the whole run as a weighted sum of three ratios, leaving out any whose divisor is zero.
// With 2 archives, 512 MiB recoverable, 1024 MiB free and 256 MiB to move, the ratios are 0.25 for
// size, 0.5 for free space and 2.0 for moved bytes. If 128 MiB is skipped, 1024 - 512 - 128 = 384
// MiB is unrecoverable.
void qelCompactionProgress::LogInitialEstimates(const qelMetrics& metrics, double movedBytesWeight,
                                                double freeSpaceWeight, double sizeWeight) const {
    const qelCompactionResults& r = m_results;
    const uint64_t recoverable = r.bytesRecoverable;
    const uint64_t initialFree = m_initialFreeBytes;
    const uint64_t movable = m_bytesMovable;
    const uint64_t skipped = r.bytesSkipped;
    // The cast on the first count makes the whole sum 64-bit.
    const uint64_t archives =
        uint64_t(r.archivesDefragmented) + r.archivesHoleFilled + r.archivesSkipped + r.archivesMerged;
    double efficiency = 0.0;
    if (archives != 0) efficiency += sizeWeight * double(recoverable) / (double(archives) * double(kArchiveBytes));
    if (initialFree != 0) efficiency += freeSpaceWeight * double(recoverable) / double(initialFree);
    if (movable != 0) efficiency += movedBytesWeight * double(recoverable) / double(movable);
    const uint64_t averageMove = m_filesToMove ? movable / m_filesToMove : 0;
    // Estimates can disagree by rounding; the unrecoverable part never goes below zero.
    const uint64_t unrecoverable =
        initialFree > recoverable + skipped ? initialFree - recoverable - skipped : 0;
    QEL_LOG_INFO("Total Estimate:   Efficiency (%5.2f)\n\t- Initially Free: %5lluMiB\n\t- Recoverable:    "
                 "%5lluMiB\n\t- Unrecoverable:  %5lluMiB\n\t- Movable:        %5lluMiB\n\t- Skipping:       "
                 "%5lluMiB\n\t- Avg. Move Size: %5lluKiB",
                 efficiency, (unsigned long long)(initialFree / kMiB), (unsigned long long)(recoverable / kMiB),
                 (unsigned long long)(unrecoverable / kMiB), (unsigned long long)(movable / kMiB),
                 (unsigned long long)(skipped / kMiB), (unsigned long long)(averageMove / kKiB));
    const uint32_t compacted = r.archivesDefragmented + r.archivesHoleFilled;
    QEL_LOG_INFO("Archives: Total Compacted: %d - Defrag: %d - FillHoles: %d | Merged: %d", int(compacted),
                 int(r.archivesDefragmented), int(r.archivesHoleFilled), int(r.archivesMerged));
    const struct {
        const char* name;
        uint64_t value;
    } timers[] = {
        {"dynamic.compaction.estimate.initial_bytes_free", initialFree},
        {"dynamic.compaction.estimate.bytes_recoverable", recoverable},
        {"dynamic.compaction.estimate.bytes_unrecoverable", unrecoverable},
        {"dynamic.compaction.estimate.bytes_movable", movable},
        {"dynamic.compaction.estimate.bytes_skipped", skipped},
        {"dynamic.compaction.estimate.average_move_size", averageMove},
        {"dynamic.compaction.estimate.compacted", compacted},
        {"dynamic.compaction.estimate.defrag", r.archivesDefragmented},
        {"dynamic.compaction.estimate.fillholes", r.archivesHoleFilled},
        {"dynamic.compaction.estimate.merged", r.archivesMerged},
    };
    for (const auto& t : timers) metrics.Report(qelMetricTimer, t.name, (long long)t.value, 1.0f);
}

// Gives the callback a first report before any move, and ignores its answer: stopping becomes
// possible with the first OnBytesMoved. In time mode the clock is read after the callback returns,
// so the callback's own time is not counted.
void qelCompactionProgress::OnStart() {
    if (m_timeBased) {
        if (m_timeCallback) {
            // The smaller of zero and the budget, so the reported elapsed time is not above the
            // budget even when the budget is negative: a budget of -5 is reported as -5 of -5.
            const ocDuration elapsed = m_budget < ocDuration(0) ? m_budget : ocDuration(0);
            m_timeCallback(m_context, elapsed, m_budget);
        }
        m_start = Now();
        return;
    }
    if (m_byteCallback) m_byteCallback(m_context, 0, m_bytesMovable);
}

// Returns whether to go on. The callback can stop a run early but cannot extend it: with a budget
// of 5 and 7 elapsed it is told 5 of 5, and the result is false whatever it answers. Reaching the
// budget exactly also stops.
bool qelCompactionProgress::TimeRule(ocDuration elapsed) const {
    if (!m_timeCallback) return elapsed < m_budget;
    const bool go = m_timeCallback(m_context, std::min(elapsed, m_budget), m_budget);
    return go && elapsed < m_budget;
}

bool qelCompactionProgress::OnBytesMoved(uint64_t bytes) {
    // Moves complete on several I/O threads; one report at a time keeps the running totals the
    // callback sees in order, the last one the final total.
    std::lock_guard<std::mutex> report(m_reportMutex);
    uint64_t moved;
    {
        // Lock order is m_reportMutex, then m_mutex. The inner lock is dropped before the
        // callback, so the callback may ask for a summary. The outer one stays held, so a callback
        // must not lead back into OnBytesMoved on the same thread.
        std::lock_guard<std::mutex> hold(m_mutex);
        m_results.bytesMoved += bytes;
        moved = m_results.bytesMoved;
    }
    // In time mode the byte count goes into the totals but does not affect the decision to go on.
    if (m_timeBased) return TimeRule(ocDuration(Now() - m_start));
    return m_byteCallback ? m_byteCallback(m_context, moved, m_bytesMovable) : true;
}

void qelCompactionProgress::OnBytesReclaimed(uint64_t bytes) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_results.bytesReclaimed += bytes;
}

// Returns a copy taken under the lock. The result field is set to Success here and replaced by
// qelCompactor::GetResult, which knows how the run ended.
qelCompactionSummary qelCompactionProgress::GetSummary() {
    std::lock_guard<std::mutex> hold(m_mutex);
    qelCompactionSummary summary;
    summary.result = qelResult::Success;
    summary.results = m_results;
    // Clamped at zero because the movable figure is an estimate: 100 movable and 40 moved gives
    // 60, while 120 moved gives 0 instead of wrapping round.
    summary.results.bytesNotMoved = m_bytesMovable > m_results.bytesMoved ? m_bytesMovable - m_results.bytesMoved : 0;
    return summary;
}

// Passes a caller-supplied count straight to the callback and leaves the running totals untouched.
// Having no callback means go on.
bool qelCompactionProgress::ReportProgress(uint64_t bytes) const {
    return m_byteCallback ? m_byteCallback(m_context, bytes, m_bytesMovable) : true;
}

bool qelCompactionProgress::ReportProgressIncremental(ocDuration elapsed) const {
    return TimeRule(elapsed);
}

// The compactor.

qelCompactor* qelCompactorCreate(qelDynamicContainer& container) {
    // The memory comes from the container's allocator, so the object must be released through
    // qelCompactorDestroy and not with delete.
    void* block = container.allocator->Alloc(sizeof(qelCompactor), alignof(qelCompactor));
    if (block == nullptr) _ocOutOfMemory(sizeof(qelCompactor));
    return ::new (block) qelCompactor(container);
}

void qelCompactorDestroy(qelCompactor* compactor) {
    if (compactor == nullptr) return;
    // Fetched before the destructor runs, since the compactor can no longer be asked for it
    // afterwards.
    ocMemoryAllocator* allocator = &compactor->Allocator();
    compactor->~qelCompactor();
    allocator->Free(compactor);
}

qelCompactor::qelCompactor(qelDynamicContainer& container)
    : m_container(container),
      m_mover(&container),
      m_merger(&container, &m_mover),
      m_fillHoles(*container.allocator),
      m_archives(*container.allocator) {
    ocCreateSyncEvent(m_done, true, false);
}

// A delayed context is put back in the pool first, so that the loop deletes it together with the
// others.
qelCompactor::~qelCompactor() {
    if (m_delayed) FreeContext(m_delayed);
    for (MoveContext* c : m_pool) delete c;
    ocDestroySyncEvent(m_done);
}

// Contexts are recycled, and the assignment overwrites every member so nothing carries over from
// an earlier move. The pool has no lock of its own: while moves are running, callers of NewContext
// and FreeContext hold m_mutex.
qelCompactor::MoveContext* qelCompactor::NewContext(qelCompactionArchive* archive, const qelFilesToMove* move) {
    MoveContext* c;
    if (m_pool.empty()) {
        c = new MoveContext;
    } else {
        c = m_pool.back();
        m_pool.pop_back();
    }
    *c = MoveContext{this, archive, move};
    return c;
}

void qelCompactor::FreeContext(MoveContext* context) {
    m_pool.push_back(context);
}

// Converts nanoseconds to whole milliseconds, dropping the remainder: 1999999 is reported as 1.
void qelCompactor::ReportTimer(const char* name, int64_t nanoseconds) const {
    m_container.metrics.Report(qelMetricTimer, name, (long long)(nanoseconds / 1000000), 1.0f);
}

// Full run: planning happens on the calling thread, then the merge is started and its completion
// leads to the per-archive compaction. If planning fails the error is returned directly, the
// completion callback is not called and m_started stays false, so Wait does not block.
qelResult qelCompactor::CompactAsync(const qelCompactionConfig& config, CompletionFunc completion, void* context) {
    m_tuning = config.common;
    m_completion = completion;
    m_completionContext = context;
    m_progress.Initialize(m_tuning.minimumEfficiency, config.progress, config.progressContext);
    m_algorithms[0] = &m_defrag;
    m_algorithms[1] = &m_fillHoles;
    m_algorithmCount = 2;
    const qelResult r = Initialize();
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to initialize information necessary to run compaction.");
        return r;
    }
    QEL_LOG_INFO("Starting Archive Merge");
    // Set before the merger starts, because the merge may finish on another thread before Start
    // returns.
    m_started = true;
    m_merger.Start(&OnMergeComplete, this, &OnMergeProgress, this);
    return qelResult::Success;
}

// Incremental run: no merge, no completion callback, and defragmentation as the sole algorithm.
// The caller learns of the end through Wait or GetResult.
qelResult qelCompactor::IncrementalCompactAsync(const qelCompactionCommonConfig& tuning, const ocDuration& budget,
                                                qelCompactionProgress::TimeFunc callback, void* context) {
    // Must be set before Initialize, which picks the _Unlocked index calls and skips the merge on
    // the strength of this flag.
    m_incremental = true;
    m_tuning = tuning;
    m_completion = nullptr;
    m_completionContext = nullptr;
    m_progress.Initialize(m_tuning.minimumEfficiency, budget, callback, context);
    m_algorithms[0] = &m_defrag;
    m_algorithmCount = 1;
    const qelResult r = Initialize();
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to initialize information necessary to run compaction.");
        return r;
    }
    m_started = true;
    StartCompaction();
    return qelResult::Success;
}

// Plans the run in a fixed order: read the index and files, set up the mover, choose merges,
// choose a plan for each archive, then keep the archives that have work. Idle archives are already
// truncated here. Nothing is moved yet, and OnStart comes last so that its callback sees the final
// movable total.
qelResult qelCompactor::Initialize() {
    m_timer.Start();
    while (m_pool.size() < kReadyContexts) m_pool.push_back(new MoveContext{});
    const double threshold = m_tuning.mergeThreshold;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. Both ends of the range are allowed.
    if (!(threshold >= kMergeThresholdMin && threshold <= kMergeThresholdMax)) {
        QEL_LOG_ERROR("Invalid archive merge threshold %.2f. Must be in range of [%.2f, %.2f].", threshold,
                      kMergeThresholdMin, kMergeThresholdMax);
        return qelResult::InvalidParam;
    }
    // Refused before anything is read or changed.
    if (m_tuning.moveBufferBytes == 0) return qelResult::InvalidParam;
    qelResult r = PopulateArchiveInfo();
    if (r != qelResult::Success) return r;
    // The mover is handed a view of m_keys, so PopulateArchiveInfo must have filled it first.
    r = m_mover.Initialize({m_keys.data(), m_keys.size()}, m_incremental, m_tuning.moveBufferBytes);
    if (r != qelResult::Success) return r;
    if (!m_incremental) {
        m_merger.FilterMergeableArchives(m_tuning.mergeThreshold, m_archives);
        m_progress.TrackMergeEstimate(m_merger);
    }
    for (qelCompactionArchive& a : m_archives) {
        qelCompactionChooseBestAlgorithm(*m_container.allocator, m_tuning, m_algorithms, m_algorithmCount, a);
        m_progress.TrackArchiveEstimate(a);
    }
    m_progress.LogInitialEstimates(m_container.metrics, m_tuning.movedBytesWeight, m_tuning.freeSpaceWeight,
                                   m_tuning.sizeWeight);
    // Best efficiency first; archives with equal scores keep their archive order.
    std::stable_sort(m_archives.begin(), m_archives.end(),
                     [](const qelCompactionArchive& x, const qelCompactionArchive& y) {
                         return x.efficiency > y.efficiency;
                     });
    // Archives with nothing worth moving are only cut after their last file. All of them go, even
    // where equal scores left one among those with work.
    const double minimum = m_tuning.minimumEfficiency;
    // An archive has to pass all three tests to stay: it has a plan, the plan holds moves, and its
    // efficiency reaches the minimum.
    auto worth = [minimum](const qelCompactionArchive& a) {
        return a.plan != nullptr && a.plan->HasWork() && a.efficiency >= minimum;
    };
    qelCompactionArchive* firstIdle = std::stable_partition(m_archives.begin(), m_archives.end(), worth);
    const uint64_t keep = uint64_t(firstIdle - m_archives.begin());
    for (uint64_t i = keep; i < m_archives.Size(); ++i) {
        // Must come before the plan is destroyed, as Truncate may take the new length from it.
        Truncate(m_archives[i]);
        qelCompactionInstructionsDestroy(m_archives[i].plan);
        m_archives[i].plan = nullptr;
    }
    while (m_archives.Size() > keep) m_archives.PopBack();
    m_timer.Stop();
    ReportTimer("dynamic.compaction.time.init", m_timer.Elapsed());
    m_progress.OnStart();
    return qelResult::Success;
}

// Asks the index twice: once with null arrays to learn the count, then again with arrays of that
// size. Afterwards m_keys and spans run in parallel, so entry j of one belongs to entry j of the
// other.
qelResult qelCompactor::GetAllKeyMappings(std::vector<qelContainerIndex::Span>& spans) {
    qelContainerIndex& index = m_container.index;
    uint32_t count = 0;
    qelResult r = m_incremental ? index.GetAllKeyMappings_Unlocked(nullptr, nullptr, 0, count)
                                : index.GetAllKeyMappings(nullptr, nullptr, 0, count);
    if (r != qelResult::Success) return r;
    m_keys.assign(count, qelKey128{});
    spans.assign(count, qelContainerIndex::Span{0, 0});
    uint32_t listed = 0;
    r = m_incremental ? index.GetAllKeyMappings_Unlocked(m_keys.data(), spans.data(), count, listed)
                      : index.GetAllKeyMappings(m_keys.data(), spans.data(), count, listed);
    if (r != qelResult::Success) return r;
    // Nothing can be added meanwhile; should the count differ all the same, only listed entries count.
    const uint32_t n = std::min(count, listed);
    m_keys.resize(n);
    spans.resize(n);
    return qelResult::Success;
}

// An archive file that is gone while the index still maps keys into it: a crash between deleting
// an emptied archive and removing its segment-header keys leaves exactly those keys. They are
// removed; anything else mapped there is data that is lost, which needs a repair.
qelResult qelCompactor::RemoveMissingArchiveHeaderKeys(uint32_t archive, const std::vector<uint32_t>& mappings,
                                                       const std::vector<qelContainerIndex::Span>& spans) {
    qelContainerIndex& index = m_container.index;
    // This first pass only checks. A single mapping that is not a segment header ends the call
    // before any key of this archive has been deleted.
    for (uint32_t j : mappings) {
        const qelContainerIndex::Span& s = spans[j];
        const uint64_t offset = s.offset & (kArchiveBytes - 1);
        bool header = s.size == kQelCompactionHeaderSpanSize && offset < kQelCompactionSegmentHeaderSize &&
                      offset % kQelCompactionHeaderSpanSize == 0;
        if (header) {
            // Size and position alone could also fit ordinary data. The key must also be found in
            // the segment header channel with exactly this offset and size.
            qelContainerIndex::Span found{0, 0};
            const qelKey72 key = qelKey72FromKey128(m_keys[j]);
            const qelResult r = m_incremental ? index.GetKeyMapping_Unlocked(key, qelIndexChannelSegmentHeader, found)
                                              : index.GetKeyMapping(key, qelIndexChannelSegmentHeader, found);
            header = r == qelResult::Success && found.offset == s.offset && found.size == s.size;
        }
        if (!header) {
            QEL_LOG_ERROR("Key %s is mapped into missing archive %u; repair needed.", KeyText(m_keys[j]).text,
                          archive);
            return qelResult::NeedsRepair;
        }
    }
    QEL_LOG_WARNING("Archive %u is missing; removing its %u segment header keys.", archive, unsigned(mappings.size()));
    for (uint32_t j : mappings) {
        const qelResult r =
            m_incremental ? index.DeleteKey_Unlocked(qelKey72FromKey128(m_keys[j]), qelIndexChannelSegmentHeader)
                          : index.DeleteKey(m_keys[j], qelIndexChannelSegmentHeader, nullptr);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to remove segment %u header keys. Error(%u) : %s", archive, unsigned(r),
                          qelResultToString(r));
            return r;
        }
    }
    return qelResult::Success;
}

// Builds m_archives from two sources, the files on disk and the spans in the index, and reconciles
// them. The index is validated first so that the rest works on a consistent listing.
qelResult qelCompactor::PopulateArchiveInfo() {
    qelContainerIndex& index = m_container.index;
    qelResult r = index.ValidateSpans(m_incremental);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Container failed validation before compaction. Error(%u): %s", unsigned(r),
                      qelResultToString(r));
        return r;
    }
    std::vector<qelContainerIndex::Span> spans;
    r = GetAllKeyMappings(spans);
    if (r != qelResult::Success) return r;

    bool present[kQelDynamicArchiveSlots];
    uint32_t presentCount = 0;
    if (!qel::DynamicStorage::CountDynamicArchives(m_container.storage->Directory(), *m_container.allocator, present,
                                                   presentCount)) {
        QEL_LOG_ERROR("Failed to iterate through archives in container.");
        return qelResult::IOError;
    }
    constexpr uint32_t kAbsent = 0xFFFFFFFFu;
    // Maps an archive number to its place in m_archives, which holds present archives only. With
    // archives 0 and 2 on disk, position[2] is 1 and position[1] is kAbsent.
    uint32_t position[kQelDynamicArchiveSlots];
    m_archives.Clear();
    m_archives._GrowToSize(presentCount);
    for (uint32_t n = 0; n < kQelDynamicArchiveSlots; ++n) {
        position[n] = kAbsent;
        if (!present[n]) continue;
        position[n] = uint32_t(m_archives.Size());
        qelCompactionArchive& a = m_archives.EmplaceBack(*m_container.allocator);
        a.archive = n;
        r = m_container.storage->GetSegmentFileSize(n, a.archiveFileSize);
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Failed to query file size of segment %u. Error(%u) : %s", n, unsigned(r),
                          qelResultToString(r));
            return qelResult::IOError;
        }
        // A file too short to hold its own segment header is treated as damage, so the run stops
        // instead of planning around it.
        if (a.archiveFileSize < kQelCompactionSegmentHeaderSize) {
            QEL_LOG_ERROR("Segment %u truncated below segment header; aborting compaction.", n);
            return qelResult::NeedsRepair;
        }
    }

    std::vector<std::vector<uint32_t>> missing;
    std::vector<uint32_t> missingArchives;
    for (uint32_t j = 0; j < spans.size(); ++j) {
        const qelContainerIndex::Span& s = spans[j];
        const uint64_t archive = s.offset >> 30;
        const uint64_t offset = s.offset & (kArchiveBytes - 1);
        // Archive numbers index a table of 1023 and offsets within one are 30 bits.
        if (archive >= kQelDynamicArchiveSlots || offset + s.size > kArchiveBytes) {
            QEL_LOG_ERROR("Key %s is mapped outside the archives (%llu, %u bytes); repair needed.",
                          KeyText(m_keys[j]).text, (unsigned long long)s.offset, s.size);
            return qelResult::NeedsRepair;
        }
        const uint32_t p = position[archive];
        if (p == kAbsent) {
            // Groups the spans of absent archives, with missingArchives and missing kept in step
            // by position. The iterator is taken again after push_back, which may have moved the
            // elements.
            auto at = std::find(missingArchives.begin(), missingArchives.end(), uint32_t(archive));
            if (at == missingArchives.end()) {
                missingArchives.push_back(uint32_t(archive));
                missing.emplace_back();
                at = missingArchives.end() - 1;
            }
            missing[size_t(at - missingArchives.begin())].push_back(j);
            continue;
        }
        qelCompactionArchive& a = m_archives[p];
        // The span remembers j, its index into m_keys, so the order of m_keys must not change from
        // here on.
        a.spans.EmplaceBack(qelCompactionFileSpan{uint32_t(offset), s.size, j});
        a.usedBytes += s.size;
    }
    // Waits until all spans have been sorted by archive, because the check needs the full list for
    // each missing one. Archives are handled one by one, so keys removed for an earlier archive
    // stay removed if a later one fails.
    for (size_t i = 0; i < missingArchives.size(); ++i) {
        r = RemoveMissingArchiveHeaderKeys(missingArchives[i], missing[i], spans);
        if (r != qelResult::Success) return r;
    }
    return FilterNonResidentAndTruncatedSpans();
}

qelResult qelCompactor::FilterNonResidentAndTruncatedSpans() {
    // Shared by all archives so that its storage can be reused from one call to the next.
    std::vector<qelFileSpanT<unsigned int>> scratch;
    for (qelCompactionArchive& a : m_archives) {
        if (a.spans.Empty()) continue;
        ocSort(a.spans.begin(), a.spans.end());
        // Writes go on beside a compaction: a file reserved and not yet written keeps its place.
        const qelResult r = qelCompactionFilterNonResidentAndTruncatedSpans(
            &m_container, m_incremental, {m_keys.data(), m_keys.size()}, a, &scratch, true);
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

// With a plan that reaches the minimum efficiency the file is cut to the plan's new end, otherwise
// to the end of its last span. The new end holds only once the plan's moves are finished, so this
// is called for idle archives or after the last move. A failed cut is logged and counted but does
// not change the result of the run.
void qelCompactor::Truncate(qelCompactionArchive& archive) {
    const uint64_t length = archive.plan && archive.efficiency >= m_tuning.minimumEfficiency
                                ? archive.plan->newEnd
                                : qelGetEndOffset({archive.spans.Data(), archive.spans.Size()});
    // Zero means there is no end to cut to, for instance in an archive without spans; such a file
    // keeps its length.
    if (length == 0 || length > kLongestArchive) return;
    const qelResult r = m_container.storage->Truncate(archive.archive, length);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to truncate Archive %u. Error(%u) : %s", archive.archive, unsigned(r),
                      qelResultToString(r));
        m_container.metrics.Report(qelMetricCounter, "dynamic.compaction.error.truncate_archive", 1, 1.0f);
    }
}

// Continues the chain begun in CompactAsync. On success the reclaimed bytes are booked and
// compaction starts on this thread. Otherwise no archive is compacted and the run ends here, with
// a cancellation recorded only if no earlier failure is.
void qelCompactor::OnMergeComplete(void* context, qelResult result) {
    qelCompactor& self = *static_cast<qelCompactor*>(context);
    QEL_LOG_INFO("Archive Merge Completed");
    if (result == qelResult::Success) {
        self.m_progress.OnBytesReclaimed(self.m_merger.bytesReclaimed);
        self.StartCompaction();
        return;
    }
    std::unique_lock<std::mutex> hold(self.m_mutex);
    if (result == qelResult::Canceled) {
        if (self.m_result == qelResult::Success) self.m_result = qelResult::Canceled;
    } else {
        QEL_LOG_ERROR("Archive merging failed. Error(%u) : %s", unsigned(result), qelResultToString(result));
        self.m_result = Combine(self.m_result, result);
    }
    self.SignalCompactionCompletion(hold);
}

void qelCompactor::OnMergeProgress(void* context, uint32_t bytes) {
    qelCompactor& self = *static_cast<qelCompactor*>(context);
    // A false answer from the progress callback is a request to stop the run.
    if (!self.m_progress.OnBytesMoved(bytes)) self.StopAndCancel();
}

// Only while a move or the merge is still counted, so the compactor cannot finish meanwhile.
void qelCompactor::StopAndCancel() {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_stop = m_cancelled = true;
    }
    // m_mutex has been released by now. If either call led to one of this class's completion
    // callbacks on this thread, that callback would need to lock it.
    m_merger.OnCancel();
    m_mover.OnCancel();
}

void qelCompactor::Cancel() {
    StopAndCancel();
}

void qelCompactor::StartCompaction() {
    QEL_LOG_INFO("Starting Compaction");
    m_timer.Start();
    std::unique_lock<std::mutex> hold(m_mutex);
    // Nothing to move counts as a completed run. The page cache has not been touched yet, so
    // SignalDone is called directly, after the lock is released as it requires.
    if (m_archives.Empty()) {
        m_completed = true;
        m_timer.Stop();
        hold.unlock();
        SignalDone();
        return;
    }
    m_waiting.clear();
    // These are pointers into m_archives, so that array must not grow or shrink until the run has
    // ended.
    for (qelCompactionArchive& a : m_archives) m_waiting.push_back(&a);
    // Moved data must never be served from pages cached before the move.
    qel::ArchiveFileAccessor& accessor = m_container.storage->Accessor();
    // Remembers whether caching was on, so that the end of the run does not enable it for a
    // container that had it off.
    m_pageCache = accessor.IsPageCacheEnabled();
    accessor.DisableCachePages();
    // QueueWaitingTasks locks m_mutex itself, so it must be free by then.
    hold.unlock();
    QueueWaitingTasks(nullptr);
}

// Call with m_mutex held. A move that was refused earlier goes first; otherwise the archive at the
// back of the list supplies the next one. Null means there is nothing to hand out now, though
// archives may come back when their phase ends.
qelCompactor::MoveContext* qelCompactor::GetNextMove() {
    if (m_delayed) {
        MoveContext* c = m_delayed;
        m_delayed = nullptr;
        return c;
    }
    while (!m_waiting.empty()) {
        qelCompactionArchive* a = m_waiting.back();
        bool phaseHandedOut = false;
        const qelFilesToMove* move = a->plan ? a->plan->GetNextFilesToMove(phaseHandedOut) : nullptr;
        if (move) {
            // The phase has no more moves to give, so the archive leaves the list.
            // CompleteSpanListMove puts it back for the next phase once the moves of this one have
            // finished.
            if (phaseHandedOut) m_waiting.pop_back();
            return NewContext(a, move);
        }
        QEL_LOG_ERROR("Segment '%d', has zero work, skipping.", int(a->archive));
        m_waiting.pop_back();
    }
    return nullptr;
}

// Drives the run: called once with null to start, then by each successful move with its own
// context. It retires that move, queues as many new ones as the mover takes, and signals the end
// when none are left. After signalling, the compactor may be gone, so no member may be touched.
void qelCompactor::QueueWaitingTasks(MoveContext* finished) {
    std::unique_lock<std::mutex> hold(m_mutex);
    if (finished) {
        FreeContext(finished);
        --m_movesInFlight;
    }
    if (m_stop) {
        // Moves already queued are left to end by themselves, and the last one to do so signals.
        if (m_movesInFlight == 0) SignalCompactionCompletion(hold);
        return;
    }
    for (;;) {
        MoveContext* c = GetNextMove();
        if (c == nullptr) break;
        qelCompactionArchive& a = *c->archive;
        ++m_movesInFlight;
        // m_mutex is held during this call and OnMoveComplete locks it, so the callback must not
        // run inside the call. The destination is turned into an index offset: archive 2 with
        // destination 4096 becomes 2147483648 + 4096 = 2147487744.
        qelResult r = m_mover.TryQueueMove(a.archive, c->move->spans.Data(), uint32_t(c->move->spans.Size()),
                                           (uint64_t(a.archive) << 30) + c->move->destination, &OnMoveComplete, c,
                                           nullptr, nullptr);
        if (r == qelResult::Success) continue;
        --m_movesInFlight;
        if (r == qelResult::Canceled && m_movesInFlight > 0) {
            // Every task is busy: the next completion queues it first.
            m_delayed = c;
            break;
        }
        // With no move in flight there is no completion left to retry this one, and waiting would
        // hang the run. It is turned into an error instead.
        if (r == qelResult::Canceled) {
            QEL_LOG_ERROR("Failed to queue delayed move with none in flight.");
            r = qelResult::UnspecifiedError;
        }
        QEL_LOG_ERROR("Failed to compact Archive %u. Error(%u) : %s", a.archive, unsigned(r), qelResultToString(r));
        // Stops further queuing. If other moves are still in flight, the last of them signals the
        // end; otherwise the check after the loop does.
        m_stop = true;
        a.result = Combine(a.result, r);
        FreeContext(c);
        break;
    }
    // A delayed move or one in flight means more is to come. m_completed is set only if the run
    // got here without being stopped.
    if (m_delayed == nullptr && m_movesInFlight == 0) {
        if (!m_stop) m_completed = true;
        SignalCompactionCompletion(hold);
    }
}

// Books one finished move and advances the archive's plan when its phase is over. Returns the
// bytes to report as reclaimed, and sets done when the whole plan has finished and the file can be
// cut.
uint64_t qelCompactor::CompleteSpanListMove(MoveContext* context, bool& done) {
    std::lock_guard<std::mutex> hold(m_mutex);
    qelCompactionArchive& a = *context->archive;
    qelCompactionInstructions& plan = *a.plan;
    uint64_t reclaimed = context->move->GetReclaimedSize(plan.newEnd);
    a.bytesReclaimed += uint32_t(reclaimed);
    done = false;
    // Going by its use here, true means the phase still has moves outstanding.
    if (plan.SpanListMoveComplete()) return reclaimed;
    // The phase is over: the next one (skipping any without moves) may start.
    bool next = plan.AdvanceToNextPhase();
    while (next && plan.phases[plan.currentPhase].moveCount == 0) next = plan.AdvanceToNextPhase();
    if (next) {
        // Pushed to the back, where GetNextMove looks first, so this archive's next phase comes
        // before archives still waiting.
        m_waiting.push_back(&a);
        return reclaimed;
    }
    done = true;
    // Tops up the last report to the planned total. If the plan promises 100 bytes and the
    // archive's tally is 70 after a final move of 30, the call returns 30 + 30 = 60. A tally
    // already at the plan's total adds nothing.
    if (plan.reclaimedBytes > a.bytesReclaimed) reclaimed += plan.reclaimedBytes - a.bytesReclaimed;
    return reclaimed;
}

void qelCompactor::OnMoveComplete(void* context, qelResult result, uint32_t bytes) {
    MoveContext* c = static_cast<MoveContext*>(context);
    qelCompactor& self = *c->compactor;
    if (result != qelResult::Success) {
        self.HandleMoveFailure(c, result);
        return;
    }
    bool done = false;
    const uint64_t reclaimed = self.CompleteSpanListMove(c, done);
    // Truncation and reporting come before QueueWaitingTasks, as this move still counts as in
    // flight until then, which keeps the compactor and the context alive.
    if (done) self.Truncate(*c->archive);
    self.m_progress.OnBytesReclaimed(reclaimed);
    if (!self.m_progress.OnBytesMoved(bytes)) self.StopAndCancel();
    self.QueueWaitingTasks(c);
}

void qelCompactor::HandleMoveFailure(MoveContext* context, qelResult result) {
    qelCompactionArchive& a = *context->archive;
    if (result != qelResult::Canceled)
        QEL_LOG_ERROR("Failed to compact Archive %u. Error(%u) : %s", a.archive, unsigned(result),
                      qelResultToString(result));
    // Told before the move stops counting: once none is counted the compactor may be gone.
    m_mover.OnCancel();
    std::unique_lock<std::mutex> hold(m_mutex);
    // m_cancelled is not set, which lets GetResult tell a failed move from a run stopped by Cancel
    // or by a progress callback.
    m_stop = true;
    a.result = Combine(a.result, result);
    --m_movesInFlight;
    FreeContext(context);
    if (m_movesInFlight == 0) SignalCompactionCompletion(hold);
}

// Expects the lock held and returns with it released. Call it when no move is in flight; by then
// nothing else is using the page cache setting or the delayed context.
void qelCompactor::SignalCompactionCompletion(std::unique_lock<std::mutex>& hold) {
    QEL_LOG_INFO("Compaction Completed");
    if (m_delayed) {
        FreeContext(m_delayed);
        m_delayed = nullptr;
    }
    if (m_pageCache) {
        m_container.storage->Accessor().EnableCachePages();
        m_pageCache = false;
    }
    m_timer.Stop();
    // SignalDone rebuilds the free-space table and runs the caller's callback, and a waiter goes
    // on to GetResult, which locks this mutex.
    hold.unlock();
    SignalDone();
}

// The last thing done on a completion thread: a waiter may destroy the compactor as soon as the
// event is set.
void qelCompactor::SignalDone() {
    // Copied to locals because the members may be destroyed once the event is set, before the
    // callback is called.
    const CompletionFunc completion = m_completion;
    void* context = m_completionContext;
    void* container = &m_container;
    if (!m_incremental) {
        // Writes wait in the gate while files move; they go on once the free-space table again
        // describes the archives, before the result is collected.
        m_refreshResult = RefreshFreeSpaceTable();
        // Both refresh fields are written before the event is set, so GetResult can read them
        // after Wait. An incremental run leaves them alone and refreshes the table in GetResult.
        m_refreshed = true;
        qelDynamicWriteGateOpen(m_container.writeGate);
    }
    ocSetSyncEvent(m_done);
    // Comes after the event, so a callback that collects the result does not block in Wait.
    if (completion) completion(context, container);
}

void qelCompactor::Wait() {
    // Without a successful start there is nobody to set the event, so waiting would not end.
    if (m_started) ocWaitForSyncEvent(m_done);
}

qelResult qelCompactor::RefreshFreeSpaceTable() {
    qelContainerIndex& index = m_container.index;
    return m_incremental ? index.RefreshFreeSpaceTable_Unlocked_Unchecked() : index.RefreshFreeSpaceTable();
}

// Blocks until the run has ended, then merges the overall result with that of each archive.
// Validation and the refresh check follow even after a failure or cancellation, since files may
// have been moved by then.
qelCompactionSummary qelCompactor::GetResult(bool* completed) {
    Wait();
    qelResult result;
    bool cancelled, done;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        cancelled = m_cancelled;
        done = m_completed;
        result = m_result;
        for (const qelCompactionArchive& a : m_archives)
            if (a.result != qelResult::Success) result = Combine(result, a.result);
    }
    qelCompactionSummary summary = m_progress.GetSummary();
    qelResult r = m_container.index.ValidateSpans(m_incremental);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Container failed validation after compaction. Error(%u): %s", unsigned(r), qelResultToString(r));
        // Overrides whatever was recorded, including a cancellation: a container that fails
        // validation is reported as needing repair.
        result = qelResult::NeedsRepair;
    }
    r = m_refreshed ? m_refreshResult : RefreshFreeSpaceTable();
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to refresh the free space table after compaction. Error(%u): %s", unsigned(r),
                      qelResultToString(r));
        result = Combine(result, r);
    }
    // A run that failed without being cancelled reports neither timer.
    if (cancelled)
        ReportTimer("dynamic.compaction.time.data_transfer_cancel", m_timer.Elapsed());
    else if (result == qelResult::Success)
        ReportTimer("dynamic.compaction.time.data_transfer_success", m_timer.Elapsed());
    // A cancelled run reports Canceled only if nothing worse was recorded, so a real failure is
    // not hidden.
    if (cancelled && result == qelResult::Success) result = qelResult::Canceled;
    if (completed) *completed = done;
    summary.result = result;
    return summary;
}

// The full-compaction entry points of a dynamic container.

qelResult qelDynamicCompactAsync(qelDynamicContainer* c, const qelCompactionConfig& config,
                                 void (*completion)(void* context, void* container), void* context) {
    // All refusals come before the write gate is closed, so these early returns have nothing to
    // undo.
    if (!qelDynamicIsOpen(c)) {
        QEL_LOG_ERROR("Container to compact is not open.");
        return qelResult::NotOpened;
    }
    if (c->pipeline) {
        QEL_LOG_ERROR("Cannot run compaction with pipeline enabled.");
        return qelResult::Unsupported;
    }
    if (c->mode != qelDynamicOpenReadWriteExclusive) {
        QEL_LOG_ERROR("Container to compact was not opened with qelDynamicOpenMode::ReadWriteExclusive.");
        return qelResult::InvalidParam;
    }
    // Two compactions would move the same files at once.
    if (c->compactor != nullptr || (c->lru && c->lru->busy.load() != 0)) {
        QEL_LOG_ERROR("Container is already being compacted; collect the result of the running compaction first.");
        return qelResult::InvalidParam;
    }
    // From inside a write (a batch's callback) the close below would wait for itself.
    if (qelDynamicWriteGateHeldByThisThread(c->writeGate)) {
        QEL_LOG_ERROR("Cannot start compaction from inside a write to the same container.");
        return qelResult::InvalidParam;
    }
    // Writes already under way finish first; later ones wait until the compaction has ended and
    // rebuilt the free-space table.
    qelDynamicWriteGateClose(c->writeGate);
    c->index.SetReclamation(false);
    qelCompactor* compactor = qelCompactorCreate(*c);
    // Published before the start because the completion callback may run before CompactAsync
    // returns, and qelDynamicCompactGetResult looks here. After a successful start the local
    // pointer may already be stale, so it is used below only on failure.
    c->compactor = compactor;
    const qelResult r = compactor->CompactAsync(config, completion, context);
    // Nothing is running after a failed start, so the compactor can be destroyed without waiting.
    // The gate must be reopened here, as no completion will do it.
    if (r != qelResult::Success) {
        c->compactor = nullptr;
        qelCompactorDestroy(compactor);
        qelDynamicWriteGateOpen(c->writeGate);
    }
    return r;
}

// Asks the run to stop and returns without waiting. The compactor stays in place, so the result
// must still be collected before another compaction can start.
void qelDynamicCompactCancel(qelDynamicContainer* c) {
    if (c && c->compactor) c->compactor->Cancel();
}

// Waits for the end, so the compactor is idle when it is destroyed. Clearing the pointer allows
// the next compaction; a second call without a new run gets InvalidParam.
qelCompactionSummary qelDynamicCompactGetResult(qelDynamicContainer* c) {
    qelCompactionSummary summary;
    if (c == nullptr || c->compactor == nullptr) {
        summary.result = qelResult::InvalidParam;
        return summary;
    }
    summary = c->compactor->GetResult(nullptr);
    qelCompactorDestroy(c->compactor);
    c->compactor = nullptr;
    qelDynamicWriteGateOpen(c->writeGate);
    return summary;
}
