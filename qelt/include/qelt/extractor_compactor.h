// Compacts the archives an extraction has finished with, one archive's moves at a time: empty
// archives are deleted, packed ones truncated, the others defragmented through the file mover.
#pragma once

#include <qelt/compaction.h>
#include <qelt/compaction_mover.h>
#include <qelt/dynamic_container.h>

#include <cstdint>
#include <mutex>
#include <vector>

// Drops, from the end of the archive's sorted spans, the files that reach past the archive file
// and hold no resident data (removing their keys); NeedsRepair when resident data runs past it.
// keepReserved: a file whose header is on disk and nothing else stays, as a reservation a writer
// may still fill.
qelResult qelCompactionFilterNonResidentAndTruncatedSpans(qelDynamicContainer* container, bool unlocked,
                                                          ocSpan<const qelKey128> keys, qelCompactionArchive& archive,
                                                          std::vector<qelFileSpanT<unsigned int>>* scratch,
                                                          bool keepReserved = false);

class qelExtractorCompactor {
public:
    // Called once per archive that QueueArchive accepted, without the compactor's lock.
    using ArchiveCompleteFunc = void (*)(void* context, qelCompactionArchive* archive);

    qelExtractorCompactor(qelDynamicContainer* container, ArchiveCompleteFunc completion, void* context);
    ~qelExtractorCompactor();
    qelExtractorCompactor(const qelExtractorCompactor&) = delete;
    qelExtractorCompactor& operator=(const qelExtractorCompactor&) = delete;

    qelResult Initialize(const qelCompactionCommonConfig* settings, ocSpan<const qelKey128> keys,
                         const qelCompactionAlgorithmType* types, uint32_t typeCount, uint64_t memoryLimit);
    // Success: reported later through the callback. NoWork: deleted or truncated at once. Anything
    // else: a failure, not reported.
    qelResult QueueArchive(qelCompactionArchive* archive);
    void Cancel();

private:
    struct MoveContext {
        qelExtractorCompactor* compactor;
        const qelFilesToMove* files;
    };
    static void OnMoveComplete(void* context, qelResult result, uint32_t bytesMoved);
    void QueueMoves();
    void FinishFront();
    void ReportCompletions(std::unique_lock<std::mutex>& hold);
    MoveContext* NewContext(const qelFilesToMove* files);
    void FreeContext(MoveContext* context);
    qelResult DeleteEmptyArchive(qelCompactionArchive& archive);
    qelResult DeleteHeaderKeys(qelCompactionArchive& archive, uint32_t count);

    std::mutex m_mutex;
    qelDynamicContainer* m_container;
    ArchiveCompleteFunc m_completion;
    void* m_completionContext;
    qelCompactionFileMover m_mover;
    const qelCompactionCommonConfig* m_settings = nullptr;
    ocSpan<const qelKey128> m_keys;
    std::vector<qelCompactionAlgorithm*> m_algorithms;
    bool m_cancelled = false;
    std::vector<qelCompactionArchive*> m_queued;
    uint32_t m_movesInFlight = 0;
    MoveContext* m_held = nullptr;
    std::vector<MoveContext*> m_pool;
    std::vector<qelCompactionArchive*> m_completed;
};
