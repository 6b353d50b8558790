// Archive layouts from the input: sixteen header keys (optionally a straddling invalid file), then
// files of (gap, size) pairs up to the 1 GiB end. Both algorithms' plans are carried out phase by
// phase over the layout's places: every move names a file where it is, no destination lies in the
// segment header or past 2^30, a phase writes only over its own sources or free space, nothing
// overlaps afterwards and the archive ends at the plan's new end.
#include <qelt/compaction.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool Overlaps(uint64_t a, uint64_t al, uint64_t b, uint64_t bl) { return a < b + bl && b < a + al; }

void Check(const std::vector<qelCompactionFileSpan>& spans, const qelCompactionInstructions& plan) {
    std::vector<qelCompactionFileSpan> at(spans.size());
    for (const auto& s : spans) at[s.keyIndex] = s;
    uint32_t oldEnd = 480;
    for (const auto& s : spans) oldEnd = std::max(oldEnd, s.End());
    uint32_t files = 0;
    for (uint32_t p = 0; p < plan.phases.Size(); ++p) {
        const qelCompactionPhase& phase = plan.phases[p];
        std::vector<uint8_t> inPhase(spans.size(), 0);
        for (uint32_t m = 0; m < phase.moveCount; ++m) {
            const qelFilesToMove& move = plan.moves[phase.firstMove + m];
            if (move.spans.Empty()) abort();
            for (uint32_t k = 0; k < move.spans.Size(); ++k) {
                const qelCompactionFileSpan& s = move.spans[k];
                if (s.keyIndex >= at.size() || at[s.keyIndex].offset != s.offset || inPhase[s.keyIndex]) abort();
                if (k && s.offset != move.spans[k - 1].End()) abort();
                inPhase[s.keyIndex] = 1;
            }
            const uint32_t len = move.GetTotalFileSize();
            if (move.destination < 480 || uint64_t(move.destination) + len > (1u << 30)) abort();
            if (Overlaps(move.spans[0].offset, len, move.destination, len) && move.destination >= move.spans[0].offset)
                abort();
            files += move.spans.Size();
        }
        for (uint32_t m = 0; m < phase.moveCount; ++m) {
            const qelFilesToMove& move = plan.moves[phase.firstMove + m];
            const uint32_t len = move.GetTotalFileSize();
            for (const auto& s : at) {
                bool own = false;
                for (const auto& ms : move.spans) own |= ms.keyIndex == s.keyIndex;
                if (!own && Overlaps(move.destination, len, s.offset, s.size)) abort();
            }
            for (uint32_t o = 0; o < m; ++o) {
                const qelFilesToMove& other = plan.moves[phase.firstMove + o];
                if (Overlaps(move.destination, len, other.destination, other.GetTotalFileSize())) abort();
            }
        }
        for (uint32_t m = 0; m < phase.moveCount; ++m) {
            const qelFilesToMove& move = plan.moves[phase.firstMove + m];
            for (const auto& ms : move.spans)
                at[ms.keyIndex].offset = move.destination + (ms.offset - move.spans[0].offset);
        }
    }
    if (files != plan.filesToMove) abort();
    std::sort(at.begin(), at.end());
    uint32_t end = 480;
    for (size_t i = 0; i < at.size(); ++i) {
        if (i && at[i - 1].End() > at[i].offset) abort();
        end = std::max(end, at[i].End());
    }
    if (plan.newEnd != end || plan.newEnd > oldEnd || plan.reclaimedBytes > plan.freeBytes) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::vector<qelCompactionFileSpan> spans;
    uint32_t key = 0;
    const bool invalid = data[0] & 1;
    // Units scale the layout from a few bytes up to the top of the archive.
    const uint32_t unit = 1u << (data[1] % 21);
    for (uint32_t i = 0; i < (invalid ? 15u : 16u); ++i) spans.push_back({i * 30, 30, key++});
    uint64_t pos = 480;
    if (invalid) {
        spans.push_back({470, 40, key++});
        pos = 510;
    }
    for (size_t i = 2; i + 1 < size && spans.size() < 400; i += 2) {
        const uint64_t gap = uint64_t(data[i] & 0x7F) * unit * ((data[i] & 0x80) ? 16 : 1);
        const uint64_t length = (uint64_t(data[i + 1]) + 1) * unit;
        if (pos + gap + length > (1u << 30)) break;
        pos += gap;
        spans.push_back({uint32_t(pos), uint32_t(length), key++});
        pos += length;
    }
    ocMemoryAllocator& a = ocGetDefaultAllocator();
    qelDefrag defrag;
    qelFillHoles holes(a);
    qelCompactionAlgorithm* algorithms[] = {&defrag, &holes};
    for (qelCompactionAlgorithm* algorithm : algorithms) {
        qelCompactionInstructions plan(a);
        algorithm->GenerateInstructions({spans.data(), spans.size()}, plan);
        Check(spans, plan);
    }
    qelCompactionArchive archive(a);
    for (const auto& s : spans) archive.spans.EmplaceBack(s);
    qelCompactionChooseBestAlgorithm(a, qelCompactionCommonConfig{}, algorithms, 2, archive);
    if (archive.plan == nullptr) abort();
    return 0;
}
