// The first stage of a full compaction: the files of the highest-numbered nearly empty archives
// move to the end of the lowest-numbered ones, then the emptied archives and their segment-header
// keys are deleted and the one partly emptied source is truncated.
#pragma once

#include <qelt/compaction.h>
#include <qelt/compaction_mover.h>
#include <qelt/dynamic_container.h>

#include <oc/vector.h>

#include <cstdint>
#include <mutex>

class qelArchiveMerger {
public:
    using CompletionFunc = void (*)(void* context, qelResult result);
    using ProgressFunc = void (*)(void* context, uint32_t bytes);
    // Marks the absence of an archive; zero cannot serve because it is a valid archive number.
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    // Archive n covers container offsets from n << 30, so a position inside one archive fits in 32
    // bits, as Move stores it.
    static constexpr uint64_t kArchiveSpan = 1ull << 30;

    // Files are named by a first index and a count instead of by pointers, so a move owns no span
    // memory.
    struct Move {
        uint32_t destination;
        uint32_t destinationOffset;
        uint32_t source;
        uint32_t firstSpan;
        uint32_t spanCount;
    };

    qelArchiveMerger(qelDynamicContainer* container, qelCompactionFileMover* mover);
    qelArchiveMerger(const qelArchiveMerger&) = delete;
    qelArchiveMerger& operator=(const qelArchiveMerger&) = delete;

    // The list is taken by non-const reference because archive records cannot be copied, only
    // moved.
    void FilterMergeableArchives(double threshold, ocVector<qelCompactionArchive>& archives);
    void Start(CompletionFunc completion, void* completionContext, ProgressFunc progress, void* progressContext);
    void OnCancel();
    static qelResult PrioritizeResult(qelResult recorded, qelResult incoming);
    // One key for each of the sixteen headers at an archive's start. The array parameter is really
    // a pointer, so the compiler does not check that the caller provides room for sixteen.
    uint32_t GetSegmentHeaderKeys(uint32_t archive, qelKey128 keys[16]);

    // Read by the compaction progress.
    uint64_t dataExtent = 0;
    // Totals over several archives need 64 bits: four full archives already make 1 << 32 bytes.
    uint64_t freeBytes = 0;
    uint64_t bytesReclaimed = 0;
    uint64_t bytesToMove = 0;
    uint32_t filesToMove = 0;

    const ocVector<qelCompactionArchive>& Candidates() const { return m_candidates; }
    const ocVector<Move>& Moves() const { return m_moves; }
    const ocVector<uint32_t>& EmptiedArchives() const { return m_emptied; }
    // Holds kNone until a source is chosen for truncation, so test it before using TruncateLength,
    // whose initial zero is not a marker.
    uint32_t TruncateArchive() const { return m_truncateArchive; }
    uint64_t TruncateLength() const { return m_truncateLength; }

private:
    void StripSegmentHeaderSpans();
    void GenerateMoveOperations();
    // The source position and span index are passed by reference, so a call can leave them where
    // the next destination has to continue. The index is signed and can therefore hold -1.
    void GenerateMovesToDestinationArchive(uint32_t destination, uint32_t& source, int32_t& sourceSpan, bool& full);
    void EmitRun(uint32_t destination, uint32_t& writePosition, uint32_t source, int32_t first, int32_t last);
    void QueueMoves(bool oneCompleted);
    // Static so that it can be passed as a plain function pointer; the object has to be recovered
    // from context.
    static void OnMoveComplete(void* context, qelResult result, uint32_t bytes);
    void Finish();
    void DeleteEmptyArchives();
    void TruncatePartialArchive();

    qelDynamicContainer* m_container;
    qelCompactionFileMover* m_mover;
    ocVector<qelCompactionArchive> m_candidates;
    ocVector<Move> m_moves;
    ocVector<uint32_t> m_emptied;
    uint32_t m_truncateArchive = kNone;
    uint64_t m_truncateLength = 0;
    CompletionFunc m_completion = nullptr;
    void* m_completionContext = nullptr;
    ProgressFunc m_progress = nullptr;
    void* m_progressContext = nullptr;
    std::mutex m_mutex;
    uint32_t m_nextMove = 0;
    uint32_t m_inFlight = 0;
    // Starts as Success, the neutral value before any move has reported a failure.
    qelResult m_result = qelResult::Success;
};
