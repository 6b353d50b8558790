// Compaction planning: an archive's stored files as spans, plans of moves grouped into phases, the
// two algorithms that make plans (defragmentation and hole filling) and the choice between them.
// Planning works on in-memory span lists only.
#pragma once

#include <qelt/maintenance.h>
#include <qelt/result.h>

#include <oc/allocator.h>
#include <oc/vector.h>

#include <cstdint>
#include <utility>

// Every archive starts with sixteen 30-byte reconstruction headers; files start at 480 or later.
constexpr uint32_t kQelCompactionSegmentHeaderSize = 480;
constexpr uint32_t kQelCompactionHeaderSpanSize = 30;

// A stored file in an archive (header and data); keyIndex names its key in the compactor's key list.
struct qelCompactionFileSpan {
    uint32_t offset;
    uint32_t size;
    uint32_t keyIndex;

    uint32_t End() const { return offset + size; }
    bool operator<(const qelCompactionFileSpan& o) const {
        return offset != o.offset ? offset < o.offset : size < o.size;
    }
};

// A gap between files.
struct qelFreeSpaceSpan {
    uint32_t offset;
    uint32_t size;
};

// One move: a contiguous run of files, in archive order, and where its first byte goes.
struct qelFilesToMove {
    explicit qelFilesToMove(ocMemoryAllocator& allocator) : spans(allocator) {}

    ocVector<qelCompactionFileSpan> spans;
    uint32_t destination = 0;

    uint32_t GetTotalFileSize() const { return spans.Empty() ? 0 : spans.Back().End() - spans[0].offset; }
    // The part of the vacated source at or beyond the archive's new end.
    uint32_t GetReclaimedSize(uint32_t newEnd) const;
};

struct qelCompactionPhase {
    uint32_t firstMove = 0;
    uint32_t moveCount = 0;
};

// A plan: moves grouped into phases that run one after the other; the moves of one phase may run
// at once.
class qelCompactionInstructions {
public:
    explicit qelCompactionInstructions(ocMemoryAllocator& allocator)
        : allocator(&allocator), phases(allocator), moves(allocator) {}

    void Reset();
    void MarkNewPhase();
    void AddMove(const qelCompactionFileSpan* first, const qelCompactionFileSpan* last, uint32_t destination);
    double CalculateEfficiency(const qelCompactionCommonConfig& config) const;
    bool HasWork() const { return !phases.Empty() && filesToMove != 0; }

    // Progress while a compactor carries the plan out.
    const qelFilesToMove* GetNextFilesToMove(bool& phaseHandedOut);
    bool SpanListMoveComplete();
    bool AdvanceToNextPhase();
    uint32_t GetUnmovedBytes() const;

    ocMemoryAllocator* allocator;
    ocVector<qelCompactionPhase> phases;
    ocVector<qelFilesToMove> moves;
    uint32_t bytesToMove = 0;
    uint32_t filesToMove = 0;
    uint32_t freeBytes = 0;
    uint32_t reclaimedBytes = 0;
    uint32_t newEnd = 0;
    uint32_t currentPhase = 0;
    uint32_t nextMove = 0;
    uint32_t movesCompleted = 0;
};

// Made and freed on the given allocator; Destroy takes null.
qelCompactionInstructions* qelCompactionInstructionsCreate(ocMemoryAllocator& allocator);
void qelCompactionInstructionsDestroy(qelCompactionInstructions* plan);

enum class qelCompactionAlgorithmType : uint8_t {
    Defrag = 0,
    FillHoles = 1,
};
const char* qelCompactionAlgorithmTypeToString(qelCompactionAlgorithmType type);

// The compactor's record of one archive.
struct qelCompactionArchive {
    explicit qelCompactionArchive(ocMemoryAllocator& allocator) : spans(allocator) {}
    ~qelCompactionArchive() { qelCompactionInstructionsDestroy(plan); }
    qelCompactionArchive(const qelCompactionArchive&) = delete;
    qelCompactionArchive& operator=(const qelCompactionArchive&) = delete;
    // Moves keep the plan with its archive so that records can live in vectors.
    qelCompactionArchive(qelCompactionArchive&& o) noexcept : spans(std::move(o.spans)) { Take(o); }
    qelCompactionArchive& operator=(qelCompactionArchive&& o) noexcept {
        if (this != &o) {
            qelCompactionInstructionsDestroy(plan);
            plan = nullptr;
            spans = std::move(o.spans);
            Take(o);
        }
        return *this;
    }

    ocVector<qelCompactionFileSpan> spans;
    uint32_t usedBytes = 0;
    uint32_t freeBytes = 0;
    uint32_t archive = 0;
    uint64_t archiveFileSize = 0;
    qelCompactionAlgorithmType algorithmType = qelCompactionAlgorithmType::Defrag;
    qelCompactionInstructions* plan = nullptr;
    double efficiency = 0.0;
    qelResult result = qelResult::Success;
    uint32_t bytesReclaimed = 0;

private:
    void Take(qelCompactionArchive& o) {
        usedBytes = o.usedBytes;
        freeBytes = o.freeBytes;
        archive = o.archive;
        archiveFileSize = o.archiveFileSize;
        algorithmType = o.algorithmType;
        plan = o.plan;
        o.plan = nullptr;
        efficiency = o.efficiency;
        result = o.result;
        bytesReclaimed = o.bytesReclaimed;
    }
};

class qelCompactionAlgorithm {
public:
    virtual ~qelCompactionAlgorithm() = default;
    // spans sorted by offset and not overlapping; out is reset first.
    virtual void GenerateInstructions(ocSpan<const qelCompactionFileSpan> spans, qelCompactionInstructions& out) = 0;
    virtual qelCompactionAlgorithmType GetAlgorithmType() const = 0;
};

// Moves every run that follows a gap down to where the data before it ends, one phase per run.
class qelDefrag final : public qelCompactionAlgorithm {
public:
    void GenerateInstructions(ocSpan<const qelCompactionFileSpan> spans, qelCompactionInstructions& out) override;
    qelCompactionAlgorithmType GetAlgorithmType() const override { return qelCompactionAlgorithmType::Defrag; }
};

// Moves files from the archive's end into the holes of its front (best fit), then packs what does
// not fit after the front.
class qelFillHoles final : public qelCompactionAlgorithm {
public:
    explicit qelFillHoles(ocMemoryAllocator& allocator)
        : m_packed(allocator), m_unpacked(allocator), m_large(allocator) {}

    void GenerateInstructions(ocSpan<const qelCompactionFileSpan> spans, qelCompactionInstructions& out) override;
    qelCompactionAlgorithmType GetAlgorithmType() const override { return qelCompactionAlgorithmType::FillHoles; }

private:
    uint32_t FillHoles(qelCompactionInstructions& out);
    uint32_t PackLargeSpans(qelCompactionInstructions& out, uint32_t start);

    ocVector<qelCompactionFileSpan> m_packed;
    ocVector<qelCompactionFileSpan> m_unpacked;
    ocVector<qelCompactionFileSpan> m_large;
};

// Offset + size of the last span; 0 for none.
uint32_t qelGetEndOffset(ocSpan<const qelCompactionFileSpan> spans);
// The last span of the contiguous run starting at first whose total size stays within space;
// first is always included.
const qelCompactionFileSpan* qelCompactionGetLastAdjacentSpan(const qelCompactionFileSpan* first,
                                                              const qelCompactionFileSpan* end, uint32_t space);
// The gaps between neighbours of sorted spans that start at 480 or later; none before the first
// span or after the last.
ocVector<qelFreeSpaceSpan> GetFreeSpacesBetweenSpans(ocMemoryAllocator& allocator,
                                                     ocSpan<const qelCompactionFileSpan> spans);

// Generates a plan per algorithm from the archive's spans and keeps the best-scoring one (the
// earlier one on ties) in the archive.
void qelCompactionChooseBestAlgorithm(ocMemoryAllocator& allocator, const qelCompactionCommonConfig& config,
                                      qelCompactionAlgorithm* const* algorithms, uint32_t count,
                                      qelCompactionArchive& archive);

// The more severe of two compaction results.
qelResult qelCompactionPrioritizeError(const qelResult& a, const qelResult& b);
