// Compaction plans and the two algorithms that make them.
#include <qelt/compaction.h>
#include <qelt/log.h>

#include <oc/sort.h>

#include <new>

namespace {

// Planned data never starts below this offset.
constexpr uint32_t kHeaderEnd = kQelCompactionSegmentHeaderSize;

// Skips the segment header keys at the archive's front. Returns the index of the first span left
// to plan and sets the position where data may start.
size_t SkipSegmentHeader(ocSpan<const qelCompactionFileSpan> spans, uint32_t& writePosition) {
    writePosition = kHeaderEnd;
    size_t i = 0;
    for (; i < spans.Size() && spans[i].offset < kHeaderEnd; ++i) {
        if (spans[i].size == kQelCompactionHeaderSpanSize) continue;
        QEL_LOG_WARNING("Found invalid file in segment header.");
        if (spans[i].End() > kHeaderEnd) {
            // Left in place; data continues after it.
            writePosition = spans[i].End();
            return i + 1;
        }
    }
    return i;
}

// The last span of the run starting at first whose spans are not taken, adjacent and fit in space.
size_t LastAdjacentFree(const ocVector<qelCompactionFileSpan>& list, const ocVector<uint8_t>& taken, size_t first,
                        uint64_t space) {
    uint64_t total = list[first].size;
    size_t last = first;
    while (last + 1 < list.Size() && !taken[last + 1] && list[last + 1].offset == list[last].End() &&
           total + list[last + 1].size <= space) {
        total += list[last + 1].size;
        ++last;
    }
    return last;
}

}  // namespace

// Counts the part of the run's old range that lies at or behind newEnd. For a run from 100 to 400,
// newEnd 250 gives 150, newEnd 100 gives 300 and newEnd 400 gives 0.
uint32_t qelFilesToMove::GetReclaimedSize(uint32_t newEnd) const {
    if (spans.Empty()) return 0;
    const uint32_t first = spans[0].offset;
    const uint32_t end = spans.Back().End();
    if (first >= newEnd) return end - first;
    if (end < newEnd) return 0;
    return end - newEnd;
}

void qelCompactionInstructions::Reset() {
    phases.Clear();
    moves.Clear();
    bytesToMove = filesToMove = freeBytes = reclaimedBytes = newEnd = 0;
    currentPhase = nextMove = movesCompleted = 0;
}

// A phase groups moves that do not depend on each other; a later phase may write where an earlier
// one has moved data away. An empty last phase is reused, so calling this twice adds just one.
void qelCompactionInstructions::MarkNewPhase() {
    if (phases.Empty() || phases.Back().moveCount != 0) phases.EmplaceBack();
}

// first and last are both included and must bound an adjacent run in one array, since the byte
// count is taken from its two ends. The spans are copied, so the caller may change its list
// afterwards.
void qelCompactionInstructions::AddMove(const qelCompactionFileSpan* first, const qelCompactionFileSpan* last,
                                        uint32_t destination) {
    bytesToMove += last->End() - first->offset;
    filesToMove += static_cast<uint32_t>(last - first + 1);
    qelFilesToMove& move = moves.EmplaceBack(*allocator);
    move.spans.Resize(static_cast<uint64_t>(last - first + 1), ocDefaultInit);
    for (const qelCompactionFileSpan* s = first; s <= last; ++s) move.spans[s - first] = *s;
    move.destination = destination;
    if (phases.Empty()) phases.EmplaceBack();
    qelCompactionPhase& phase = phases.Back();
    // Kept as an index, because moves can relocate its elements when it grows.
    if (phase.moveCount == 0) phase.firstMove = moves.Size() - 1;
    ++phase.moveCount;
}

// With movedBytesWeight and freeSpaceWeight at 1 and sizeWeight at 0, reclaiming 100 of 200 free
// bytes by moving 400 scores 100 / 400 + 100 / 200 = 0.75. The last term measures reclaimed bytes
// against 1 GiB. The early return avoids dividing by zero.
double qelCompactionInstructions::CalculateEfficiency(const qelCompactionCommonConfig& config) const {
    if (freeBytes == 0 || bytesToMove == 0) return 0.0;
    const double x = reclaimedBytes;
    return config.movedBytesWeight * x / bytesToMove + config.freeSpaceWeight * x / freeBytes +
           config.sizeWeight * x / 1073741824.0;
}

// Stays within the current phase until AdvanceToNextPhase is called. For two moves the flag is
// false with the first and true with the second; a third call gives null and true, as does an
// empty phase. The pointer is good until the plan is reset or gains moves.
const qelFilesToMove* qelCompactionInstructions::GetNextFilesToMove(bool& phaseHandedOut) {
    phaseHandedOut = false;
    if (currentPhase >= phases.Size()) {
        phaseHandedOut = true;
        return nullptr;
    }
    const qelCompactionPhase& phase = phases[currentPhase];
    if (nextMove >= phase.moveCount) {
        phaseHandedOut = true;
        return nullptr;
    }
    const qelFilesToMove* move = &moves[phase.firstMove + nextMove];
    ++nextMove;
    phaseHandedOut = nextMove == phase.moveCount;
    return move;
}

// Returns true while moves of the current phase are still to complete: three moves give true,
// true, false.
bool qelCompactionInstructions::SpanListMoveComplete() {
    ++movesCompleted;
    return currentPhase < phases.Size() && movesCompleted < phases[currentPhase].moveCount;
}

// Call it once the phase's moves are complete, because both counters restart at zero. Past the
// last phase it keeps returning false.
bool qelCompactionInstructions::AdvanceToNextPhase() {
    if (currentPhase < phases.Size()) ++currentPhase;
    if (currentPhase >= phases.Size()) return false;
    nextMove = movesCompleted = 0;
    return true;
}

// Counts moves not yet handed out. One that was handed out is left out even if it is still
// running.
uint32_t qelCompactionInstructions::GetUnmovedBytes() const {
    uint32_t total = 0;
    for (uint32_t p = currentPhase; p < phases.Size(); ++p) {
        const uint32_t from = p == currentPhase ? nextMove : 0;
        for (uint32_t m = from; m < phases[p].moveCount; ++m)
            total += moves[phases[p].firstMove + m].GetTotalFileSize();
    }
    return total;
}

qelCompactionInstructions* qelCompactionInstructionsCreate(ocMemoryAllocator& allocator) {
    void* block = allocator.Alloc(sizeof(qelCompactionInstructions), alignof(qelCompactionInstructions));
    if (block == nullptr) _ocOutOfMemory(sizeof(qelCompactionInstructions));
    return ::new (block) qelCompactionInstructions(allocator);
}

// The allocator pointer lives inside the plan, so it is read before the destructor runs. Null is
// accepted, which qelCompactionChooseBestAlgorithm relies on for an archive without a plan.
void qelCompactionInstructionsDestroy(qelCompactionInstructions* plan) {
    if (plan == nullptr) return;
    ocMemoryAllocator* allocator = plan->allocator;
    plan->~qelCompactionInstructions();
    allocator->Free(plan);
}

const char* qelCompactionAlgorithmTypeToString(qelCompactionAlgorithmType type) {
    switch (type) {
        case qelCompactionAlgorithmType::Defrag: return "Defrag";
        case qelCompactionAlgorithmType::FillHoles: return "FillHoles";
    }
    return "Unknown";
}

// Looks at the last element alone, so the spans must be in offset order.
uint32_t qelGetEndOffset(ocSpan<const qelCompactionFileSpan> spans) {
    return spans.Empty() ? 0 : spans[spans.Size() - 1].End();
}

// end is exclusive and first must lie before it. The first span is returned even if it exceeds
// space. The 64-bit total cannot wrap when space is the largest 32-bit value.
const qelCompactionFileSpan* qelCompactionGetLastAdjacentSpan(const qelCompactionFileSpan* first,
                                                              const qelCompactionFileSpan* end, uint32_t space) {
    uint64_t total = first->size;
    const qelCompactionFileSpan* last = first;
    while (last + 1 < end && last[1].offset == last->End() && total + last[1].size <= space) {
        total += last[1].size;
        ++last;
    }
    return last;
}

// Reports gaps between neighbours, not the space before the first span or after the last: an end
// at 500 followed by a file at 800 gives {500, 300}. Gaps that begin inside the segment header are
// left out.
ocVector<qelFreeSpaceSpan> GetFreeSpacesBetweenSpans(ocMemoryAllocator& allocator,
                                                     ocSpan<const qelCompactionFileSpan> spans) {
    ocVector<qelFreeSpaceSpan> out(allocator);
    for (size_t i = 1; i < spans.Size(); ++i) {
        const uint32_t previousEnd = spans[i - 1].End();
        // The last test skips overlapping spans, for which the unsigned subtraction would wrap.
        if (previousEnd != spans[i].offset && previousEnd >= kHeaderEnd && spans[i].offset > previousEnd)
            out.EmplaceBack(qelFreeSpaceSpan{previousEnd, spans[i].offset - previousEnd});
    }
    return out;
}

// Slides each run down to the write position. From position 1000, files at 1000-1200, 1500-1900
// and 2500-2600 keep the first, move the second to 1200 and the third to 1600. That gives 300 +
// 600 = 900 reclaimed bytes and newEnd 1700.
void qelDefrag::GenerateInstructions(ocSpan<const qelCompactionFileSpan> spans, qelCompactionInstructions& out) {
    out.Reset();
    uint32_t writePosition;
    size_t i = SkipSegmentHeader(spans, writePosition);
    // Tracks the end of the data in its old layout. After the first move writePosition lags behind
    // it, so gaps have to be measured from here.
    uint32_t sourceEnd = writePosition;
    uint32_t gaps = 0;
    const qelCompactionFileSpan* end = spans.end();
    while (i < spans.Size()) {
        const qelCompactionFileSpan& s = spans[i];
        if (s.offset <= writePosition) {
            // In place (an overlap cannot be planned around; it is left where it is).
            if (s.End() > writePosition) writePosition = s.End();
            if (s.End() > sourceEnd) sourceEnd = s.End();
            ++i;
            continue;
        }
        const qelCompactionFileSpan* last = qelCompactionGetLastAdjacentSpan(&s, end, ~0u);
        // Each run needs its own phase, as its destination may lie where the run before it came
        // from. In the example above, 1600-1700 is part of the old 1500-1900.
        out.MarkNewPhase();
        out.AddMove(&s, last, writePosition);
        if (s.offset > sourceEnd) gaps += s.offset - sourceEnd;
        writePosition += last->End() - s.offset;
        sourceEnd = last->End();
        i = static_cast<size_t>(last - spans.begin()) + 1;
    }
    out.freeBytes = out.reclaimedBytes = gaps;
    out.newEnd = writePosition;
}

// Works in two stages: FillHoles puts files from the back into gaps of the front, then
// PackLargeSpans closes up what found no hole. The member lists are cleared first, so one object
// can plan several archives.
void qelFillHoles::GenerateInstructions(ocSpan<const qelCompactionFileSpan> spans, qelCompactionInstructions& out) {
    out.Reset();
    m_packed.Clear();
    m_unpacked.Clear();
    m_large.Clear();

    uint32_t writePosition;
    const size_t first = SkipSegmentHeader(spans, writePosition);
    const size_t n = spans.Size();
    uint32_t gaps = 0, largestGap = 0;
    uint32_t previousEnd = writePosition;
    for (size_t i = first; i < n; ++i) {
        if (spans[i].offset > previousEnd) {
            const uint32_t gap = spans[i].offset - previousEnd;
            gaps += gap;
            if (gap > largestGap) largestGap = gap;
        }
        if (spans[i].End() > previousEnd) previousEnd = spans[i].End();
    }
    if (first == n || gaps == 0) {
        // Nothing to fill: the data ends where the last file ends, never inside it.
        out.newEnd = previousEnd;
        return;
    }
    out.freeBytes = gaps;

    // Categorise: the front stays, the trailing files larger than every gap are packed at the end,
    // and the files from the split point on are moved into the front's holes.
    for (size_t i = 0; i < first; ++i) m_packed.EmplaceBack(spans[i]);
    // The loop below leaves at least one file in the middle group, even if that file is larger
    // than the largest gap.
    size_t largeFrom = n;
    while (largeFrom - 1 > first && spans[largeFrom - 1].size > largestGap) --largeFrom;
    // The split compares file ends with the sum of the middle files' sizes. Files at 1000-1400,
    // 1600-2000, 2400-2800 and 3000-3400 sum to 1600, so the first stays and the other three may
    // move.
    uint64_t middleBytes = 0;
    for (size_t i = first; i < largeFrom; ++i) middleBytes += spans[i].size;
    size_t split = first;
    while (split < largeFrom && spans[split].End() < middleBytes) ++split;
    for (size_t i = first; i < split; ++i) m_packed.EmplaceBack(spans[i]);
    for (size_t i = split; i < largeFrom; ++i) m_unpacked.EmplaceBack(spans[i]);
    for (size_t i = largeFrom; i < n; ++i) m_large.EmplaceBack(spans[i]);

    // Must run before PackLargeSpans, since it adds the files that fit no hole to m_large.
    const uint32_t unfilled = FillHoles(out);
    out.reclaimedBytes = gaps - unfilled;

    // Without any file in front (no segment header keys) packing still starts after the header.
    uint32_t packStart = writePosition;
    // Packing starts behind the front's last file, so it cannot touch the holes just filled.
    if (!m_packed.Empty() && m_packed.Back().End() > packStart) packStart = m_packed.Back().End();
    out.newEnd = PackLargeSpans(out, packStart);
}

uint32_t qelFillHoles::FillHoles(qelCompactionInstructions& out) {
    if (m_unpacked.Empty()) return 0;
    ocMemoryAllocator& allocator = *out.allocator;
    ocVector<qelFreeSpaceSpan> holes = GetFreeSpacesBetweenSpans(
        allocator, ocSpan<const qelCompactionFileSpan>(m_packed.Data(), m_packed.Size()));
    // In ascending order the first hole that fits is also the smallest that fits, which saves
    // larger ones for other files.
    ocSort(holes.begin(), holes.end(),
           [](const qelFreeSpaceSpan& a, const qelFreeSpaceSpan& b) { return a.size < b.size; });

    const uint32_t count = m_unpacked.Size();
    ocVector<uint32_t> order(allocator);
    order.Resize(count, ocDefaultInit);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    const qelCompactionFileSpan* unpacked = m_unpacked.Data();
    // Large files choose first, as fewer holes can take them. Equal sizes keep their list order,
    // which makes the plan repeatable.
    ocSort(order.begin(), order.end(), [unpacked](uint32_t a, uint32_t b) {
        return unpacked[a].size != unpacked[b].size ? unpacked[a].size > unpacked[b].size : a < b;
    });
    ocVector<uint8_t> moved(allocator);
    moved.Resize(count, uint8_t{0});

    // One phase is enough: the holes lie between files of the front and the sources lie behind it,
    // so no move writes over another's source.
    out.MarkNewPhase();
    for (uint32_t idx : order) {
        if (moved[idx]) continue;
        uint32_t h = 0;
        while (h < holes.Size() && holes[h].size < unpacked[idx].size) ++h;
        if (h == holes.Size()) {
            // Marked as moved too, so that a neighbour's run does not pick the file up a second
            // time.
            m_large.EmplaceBack(unpacked[idx]);
            moved[idx] = 1;
            continue;
        }
        const qelFreeSpaceSpan hole = holes[h];
        // Shifting instead of swapping with the last hole keeps the list sorted.
        for (uint32_t k = h; k + 1 < holes.Size(); ++k) holes[k] = holes[k + 1];
        holes.PopBack();

        uint32_t lo = idx, hi = idx;
        // The run grows on either side with adjacent files that still fit, so they travel in one
        // move. In a hole of 100, a file of 50 with neighbours of 30 before and 40 after takes the
        // 40, and the 10 bytes left cannot take the 30.
        uint32_t remaining = hole.size - unpacked[idx].size;
        for (;;) {
            const bool before = lo > 0 && !moved[lo - 1] && unpacked[lo - 1].End() == unpacked[lo].offset &&
                                unpacked[lo - 1].size <= remaining;
            const bool after = hi + 1 < count && !moved[hi + 1] && unpacked[hi + 1].offset == unpacked[hi].End() &&
                               unpacked[hi + 1].size <= remaining;
            if (!before && !after) break;
            if (after && (!before || unpacked[hi + 1].size >= unpacked[lo - 1].size)) {
                ++hi;
                remaining -= unpacked[hi].size;
            } else {
                --lo;
                remaining -= unpacked[lo].size;
            }
        }
        out.AddMove(&unpacked[lo], &unpacked[hi], hole.offset);
        for (uint32_t k = lo; k <= hi; ++k) moved[k] = 1;
        if (remaining > 0) {
            // The unused tail becomes a smaller hole: {1000, 100} with 90 bytes used leaves {1090,
            // 10}. It is inserted by size, because the search above needs sorted holes.
            const qelFreeSpaceSpan rest{hole.offset + (hole.size - remaining), remaining};
            uint32_t at = 0;
            while (at < holes.Size() && holes[at].size <= rest.size) ++at;
            // Makes room for the shift below; the value stored here is overwritten.
            holes.EmplaceBack(rest);
            for (uint32_t k = holes.Size() - 1; k > at; --k) holes[k] = holes[k - 1];
            holes[at] = rest;
        }
    }
    m_unpacked.Clear();
    uint32_t unfilled = 0;
    for (const qelFreeSpaceSpan& hole : holes) unfilled += hole.size;
    return unfilled;
}

uint32_t qelFillHoles::PackLargeSpans(qelCompactionInstructions& out, uint32_t writePosition) {
    if (m_large.Empty()) return writePosition;
    // FillHoles appends files in order of size, while the adjacency test needs them in offset
    // order.
    ocSort(m_large.begin(), m_large.end());
    const size_t n = m_large.Size();
    ocVector<uint8_t> taken(*out.allocator);
    taken.Resize(n, uint8_t{0});
    size_t front = 0;
    for (;;) {
        while (front < n && taken[front]) ++front;
        if (front == n) break;
        const size_t last = LastAdjacentFree(m_large, taken, front, ~uint64_t{0});
        const uint32_t start = m_large[front].offset;
        const uint32_t length = m_large[last].End() - start;
        for (size_t k = front; k <= last; ++k) taken[k] = 1;
        // Already where it belongs, so it costs no move.
        if (start == writePosition) {
            writePosition += length;
            continue;
        }
        out.MarkNewPhase();
        out.AddMove(&m_large[front], &m_large[last], writePosition);
        const uint32_t gap = start - writePosition;
        writePosition += length;
        // No space is left between the run's new end and its old start, so the next run needs a
        // new phase.
        if (length >= gap) continue;
        // Fill the space between the run's new end and its old start within the same phase.
        uint32_t space = gap - length;
        for (bool placed = true; placed && space > 0;) {
            placed = false;
            for (size_t k = front; k < n; ++k) {
                // The size is tested here because LastAdjacentFree accepts its first span
                // unchecked.
                if (taken[k] || m_large[k].size > space) continue;
                const size_t l = LastAdjacentFree(m_large, taken, k, space);
                const uint32_t runLength = m_large[l].End() - m_large[k].offset;
                out.AddMove(&m_large[k], &m_large[l], writePosition);
                for (size_t t = k; t <= l; ++t) taken[t] = 1;
                writePosition += runLength;
                space -= runLength;
                placed = true;
                // Starts the search again from the front with the reduced space. The outer loop
                // ends once nothing fits.
                break;
            }
        }
    }
    return writePosition;
}

// The archive owns the plan it keeps, and a losing or replaced plan is destroyed here. A plan
// already in the archive takes part with its stored score.
void qelCompactionChooseBestAlgorithm(ocMemoryAllocator& allocator, const qelCompactionCommonConfig& config,
                                      qelCompactionAlgorithm* const* algorithms, uint32_t count,
                                      qelCompactionArchive& archive) {
    const ocSpan<const qelCompactionFileSpan> spans(archive.spans.Data(), archive.spans.Size());
    for (uint32_t i = 0; i < count; ++i) {
        if (algorithms[i] == nullptr) continue;
        qelCompactionInstructions* plan = qelCompactionInstructionsCreate(allocator);
        algorithms[i]->GenerateInstructions(spans, *plan);
        const double score = plan->CalculateEfficiency(config);
        // An archive without a plan takes the first one even at score 0. On a tie the earlier plan
        // stays.
        if (archive.plan == nullptr || score > archive.efficiency) {
            qelCompactionInstructionsDestroy(archive.plan);
            archive.plan = plan;
            archive.algorithmType = algorithms[i]->GetAlgorithmType();
            archive.freeBytes = plan->freeBytes;
            archive.efficiency = score;
        } else {
            qelCompactionInstructionsDestroy(plan);
        }
    }
}

qelResult qelCompactionPrioritizeError(const qelResult& a, const qelResult& b) {
    // The list order sets the rank, whichever argument holds the code: IOError and DiskFull give
    // IOError both ways round.
    for (qelResult r : {qelResult::NeedsRepair, qelResult::IOError, qelResult::DiskFull, qelResult::QeltFull,
                        qelResult::PermissionDenied})
        if (a == r || b == r) return r;
    if (a == qelResult::Canceled) return a;
    return b;
}
