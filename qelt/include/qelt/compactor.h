// One compaction of a dynamic container and its progress. A full compaction first merges nearly
// empty archives, then compacts every other archive with the better of defragmentation and hole
// filling; an incremental one only defragments, within a time budget, while its caller holds the
// index still. Both run on asynchronous I/O completion threads; GetResult waits for the end.
#pragma once

#include <qelt/archive_merger.h>
#include <qelt/compaction.h>
#include <qelt/compaction_mover.h>
#include <qelt/dynamic_container.h>
#include <qelt/maintenance.h>
#include <qelt/metrics.h>
#include <qelt/result.h>

#include <oc/clock.h>
#include <oc/sync.h>
#include <oc/vector.h>

#include <cstdint>
#include <mutex>
#include <vector>

// Estimates a compaction before it moves anything, counts what it moves and reclaims, and asks the
// caller's callback whether to go on.
class qelCompactionProgress {
public:
    using ByteFunc = bool (*)(void* context, uint64_t bytesMoved, uint64_t bytesMovable);
    using TimeFunc = bool (*)(void* context, const ocDuration& elapsed, const ocDuration& budget);

    void Initialize(double minimumEfficiency, ByteFunc callback, void* context);
    void Initialize(double minimumEfficiency, const ocDuration& budget, TimeFunc callback, void* context);
    void TrackMergeEstimate(const qelArchiveMerger& merger);
    void TrackArchiveEstimate(const qelCompactionArchive& archive);
    void LogEstimatedArchiveWork(const qelCompactionArchive& archive) const;
    void LogInitialEstimates(const qelMetrics& metrics, double movedBytesWeight, double freeSpaceWeight,
                             double sizeWeight) const;
    void OnStart();
    // False: stop.
    bool OnBytesMoved(uint64_t bytes);
    void OnBytesReclaimed(uint64_t bytes);
    qelCompactionSummary GetSummary();
    bool ReportProgress(uint64_t bytes) const;
    bool ReportProgressIncremental(ocDuration elapsed) const;

private:
    bool TimeRule(ocDuration elapsed) const;

    std::mutex m_mutex;
    std::mutex m_reportMutex;  // held across a byte report and its callback
    double m_minimumEfficiency = 1.0;
    ByteFunc m_byteCallback = nullptr;
    TimeFunc m_timeCallback = nullptr;
    void* m_context = nullptr;
    bool m_timeBased = false;
    ocDuration m_budget;
    int64_t m_start = 0;
    qelCompactionResults m_results;
    uint64_t m_initialFreeBytes = 0;
    uint64_t m_bytesMovable = 0;
    uint32_t m_filesToMove = 0;
};

class qelCompactor {
public:
    using CompletionFunc = void (*)(void* context, void* container);
    static constexpr uint32_t kReadyContexts = 16;

    explicit qelCompactor(qelDynamicContainer& container);
    ~qelCompactor();
    qelCompactor(const qelCompactor&) = delete;
    qelCompactor& operator=(const qelCompactor&) = delete;

    // A failure leaves nothing running and calls nothing back.
    qelResult CompactAsync(const qelCompactionConfig& config, CompletionFunc completion, void* context);
    qelResult IncrementalCompactAsync(const qelCompactionCommonConfig& tuning, const ocDuration& budget,
                                      qelCompactionProgress::TimeFunc callback, void* context);
    void Cancel();
    // Waits for the end; once per started compaction.
    qelCompactionSummary GetResult(bool* completed);
    // Waits for the end without collecting anything.
    void Wait();
    bool Started() const { return m_started; }
    ocMemoryAllocator& Allocator() const { return *m_container.allocator; }

    // Read by tests and the benchmark.
    const ocVector<qelCompactionArchive>& Archives() const { return m_archives; }

private:
    struct MoveContext {
        qelCompactor* compactor;
        qelCompactionArchive* archive;
        const qelFilesToMove* move;
    };

    qelResult Initialize();
    qelResult PopulateArchiveInfo();
    qelResult GetAllKeyMappings(std::vector<qelContainerIndex::Span>& spans);
    qelResult RemoveMissingArchiveHeaderKeys(uint32_t archive, const std::vector<uint32_t>& mappings,
                                             const std::vector<qelContainerIndex::Span>& spans);
    qelResult FilterNonResidentAndTruncatedSpans();
    void Truncate(qelCompactionArchive& archive);
    static void OnMergeComplete(void* context, qelResult result);
    static void OnMergeProgress(void* context, uint32_t bytes);
    void StartCompaction();
    void QueueWaitingTasks(MoveContext* finished);
    MoveContext* GetNextMove();
    static void OnMoveComplete(void* context, qelResult result, uint32_t bytes);
    void HandleMoveFailure(MoveContext* context, qelResult result);
    uint64_t CompleteSpanListMove(MoveContext* context, bool& done);
    void SignalCompactionCompletion(std::unique_lock<std::mutex>& hold);
    void SignalDone();
    qelResult RefreshFreeSpaceTable();
    void StopAndCancel();
    MoveContext* NewContext(qelCompactionArchive* archive, const qelFilesToMove* move);
    void FreeContext(MoveContext* context);
    void ReportTimer(const char* name, int64_t nanoseconds) const;

    qelDynamicContainer& m_container;
    qelCompactionProgress m_progress;
    qelCompactionFileMover m_mover;
    qelArchiveMerger m_merger;
    qelCompactionCommonConfig m_tuning;
    std::mutex m_mutex;
    uint32_t m_movesInFlight = 0;
    MoveContext* m_delayed = nullptr;
    std::vector<MoveContext*> m_pool;
    ocSyncEvent m_done;
    qelDefrag m_defrag;
    qelFillHoles m_fillHoles;
    qelCompactionAlgorithm* m_algorithms[2] = {nullptr, nullptr};
    uint32_t m_algorithmCount = 0;
    std::vector<qelKey128> m_keys;
    ocVector<qelCompactionArchive> m_archives;
    std::vector<qelCompactionArchive*> m_waiting;
    qelStatsdTimer m_timer;
    bool m_incremental = false;
    bool m_completed = false;
    bool m_stop = false;
    bool m_cancelled = false;
    bool m_started = false;
    bool m_pageCache = false;
    // A full compaction rebuilds the free-space table as it ends, before writes may go on.
    bool m_refreshed = false;
    qelResult m_refreshResult = qelResult::Success;
    qelResult m_result = qelResult::Success;
    CompletionFunc m_completion = nullptr;
    void* m_completionContext = nullptr;
};

// Made and freed on the container's allocator; Destroy takes null.
qelCompactor* qelCompactorCreate(qelDynamicContainer& container);
void qelCompactorDestroy(qelCompactor* compactor);
