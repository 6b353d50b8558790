// Compaction plans: the worked layouts, plan stepping, result priority, and random layouts whose
// plans are carried out phase by phase over a byte model of the archive.
#include <qelt/compaction.h>

#include <testlog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <random>
#include <vector>

namespace {

using Spans = std::vector<qelCompactionFileSpan>;

// Sixteen 30-byte spans fill the 480-byte segment header with keys 0 to 15, and the files get keys
// from 16 on. List files in ascending offset order from 480 upwards.
Spans WithHeader(std::initializer_list<std::pair<uint32_t, uint32_t>> files) {
    Spans s;
    uint32_t key = 0;
    for (uint32_t i = 0; i < 16; ++i) s.push_back({i * 30, 30, key++});
    for (auto [offset, size] : files) s.push_back({offset, size, key++});
    return s;
}

// Leaves out the segment-header spans, for layouts that start with a gap or with a file reaching
// into the header. Keys start at 100.
Spans Bare(std::initializer_list<std::pair<uint32_t, uint32_t>> files) {
    Spans s;
    uint32_t key = 100;
    for (auto [offset, size] : files) s.push_back({offset, size, key++});
    return s;
}

// Points into s without copying, so s must outlive the view.
ocSpan<const qelCompactionFileSpan> View(const Spans& s) { return {s.data(), s.size()}; }

// One planned move flattened to plain numbers. The defaulted comparison lets a whole plan be
// checked against a literal list.
struct Move {
    uint32_t phase, from, to, length;
    bool operator==(const Move&) const = default;
};

// Yields one entry per contiguous run, however many files it holds: files at 1000 (50 bytes) and
// 1050 (20 bytes) moved to 580 give {0, 1000, 580, 70}.
std::vector<Move> Moves(const qelCompactionInstructions& plan) {
    std::vector<Move> out;
    for (uint32_t p = 0; p < plan.phases.Size(); ++p)
        for (uint32_t m = 0; m < plan.phases[p].moveCount; ++m) {
            // All phases share one moves array; a phase is the slice of moveCount entries that
            // begins at firstMove.
            const qelFilesToMove& move = plan.moves[plan.phases[p].firstMove + m];
            out.push_back({p, move.spans[0].offset, move.destination, move.GetTotalFileSize()});
        }
    return out;
}

// Lets the test framework print moves readably when two lists differ.
std::ostream& operator<<(std::ostream& os, const Move& m) {
    return os << "{phase " << m.phase << " " << m.from << "->" << m.to << " len " << m.length << "}";
}

struct Worked {
    const char* name;
    Spans spans;
    qelCompactionAlgorithmType type;
    std::vector<Move> moves;
    // freeBytes is the total of all gaps before the plan and reclaimed is how far the archive's
    // end drops. Their difference is what stays as holes: in the best fit case 100 + 200 + 720 =
    // 1020 free, 6090 - 5280 = 810 reclaimed, and 210 left.
    uint32_t freeBytes, reclaimed, newEnd;
};

const std::vector<Worked>& WorkedCases() {
    using T = qelCompactionAlgorithmType;
    static const std::vector<Worked> cases = {
        {"packed archive needs nothing", WithHeader({{480, 100}, {580, 40}}), T::Defrag, {}, 0, 0, 620},
        {"run after a gap moves down",
         Bare({{480, 100}, {1000, 50}, {1050, 20}}),
         T::Defrag,
         {{0, 1000, 580, 70}},
         420,
         420,
         650},
        {"each run its own phase",
         WithHeader({{500, 10}, {600, 10}, {610, 5}}),
         T::Defrag,
         {{0, 500, 480, 10}, {1, 600, 490, 15}},
         110,
         110,
         505},
        {"invalid header file sets the start",
         Bare({{470, 40}, {600, 10}}),
         T::Defrag,
         {{0, 600, 510, 10}},
         90,
         90,
         520},
        {"only the header", WithHeader({}), T::Defrag, {}, 0, 0, 480},
        {"holes without gaps", WithHeader({{480, 100}, {580, 40}}), T::FillHoles, {}, 0, 0, 620},
        {"holes of only the header", WithHeader({}), T::FillHoles, {}, 0, 0, 480},
        // The front keeps two holes (100 and 200 bytes); the 90-byte file takes the smaller, and
        // the 10 bytes left stay a hole with the 200 unfilled.
        {"best fit",
         WithHeader({{480, 1000}, {1580, 1000}, {2780, 1000}, {3780, 1500}, {6000, 90}}),
         T::FillHoles,
         {{0, 6000, 1480, 90}},
         1020,
         810,
         5280},
        // Nothing in front but the header: the lone file is packed right after it, never at 0.
        {"no front still packs after the header",
         Bare({{5000, 100}}),
         T::FillHoles,
         {{0, 5000, 480, 100}},
         4520,
         4520,
         580},
        // The file larger than every hole goes to the large list and is packed at the end.
        {"too large for any hole",
         WithHeader({{480, 1000}, {1500, 1000}, {2520, 500}, {3100, 60}}),
         T::FillHoles,
         {{0, 2520, 2500, 500}, {1, 3100, 3000, 60}},
         120,
         100,
         3060},
    };
    return cases;
}

TEST(CompactionPlan, WorkedLayouts) {
    ocMemoryAllocator& a = ocGetDefaultAllocator();
    qelDefrag defrag;
    qelFillHoles holes(a);
    // Both algorithm objects are reused for all cases, so state left over from one layout would
    // disturb the plan of a later one.
    for (const Worked& w : WorkedCases()) {
        SCOPED_TRACE(w.name);
        qelCompactionInstructions plan(a);
        qelCompactionAlgorithm& algorithm = w.type == qelCompactionAlgorithmType::Defrag
                                                ? static_cast<qelCompactionAlgorithm&>(defrag)
                                                : static_cast<qelCompactionAlgorithm&>(holes);
        algorithm.GenerateInstructions(View(w.spans), plan);
        EXPECT_EQ(Moves(plan), w.moves);
        EXPECT_EQ(plan.freeBytes, w.freeBytes);
        EXPECT_EQ(plan.reclaimedBytes, w.reclaimed);
        EXPECT_EQ(plan.newEnd, w.newEnd);
        EXPECT_EQ(plan.HasWork(), !w.moves.empty());
        if (w.moves.empty()) {
            // A plan that moves nothing scores exactly zero instead of dividing by zero moved
            // bytes.
            EXPECT_EQ(plan.CalculateEfficiency(qelCompactionCommonConfig{}), 0.0);
        }
    }
}

TEST(CompactionPlan, InvalidHeaderFileIsReported) {
    testlog::Clear();
    qelDefrag defrag;
    qelCompactionInstructions plan(ocGetDefaultAllocator());
    // The second span covers 470 to 510 and so crosses the header's end at 480.
    Spans s = Bare({{0, 30}, {470, 40}, {600, 10}});
    defrag.GenerateInstructions(View(s), plan);
    EXPECT_TRUE(testlog::Contains("qelt|3|Found invalid file in segment header."));
    // Packing starts behind the straddling file, at 470 + 40 = 510, not at 480 where it would
    // overwrite that file's tail.
    EXPECT_EQ(plan.moves[0].destination, 510u);
}

TEST(CompactionPlan, ChoiceKeepsTheEarlierOnTiesAndTheBetterOtherwise) {
    ocMemoryAllocator& a = ocGetDefaultAllocator();
    qelDefrag defrag;
    qelFillHoles holes(a);
    qelCompactionCommonConfig config;
    struct Case {
        Spans spans;
        std::vector<qelCompactionAlgorithm*> order;
        qelCompactionAlgorithmType expected;
    };
    // A small file at the end fills a hole with one move; defragmentation moves everything after the hole.
    const Spans holeAtFront = WithHeader({{480, 100}, {680, 5000}, {5680, 5000}, {10680, 100}});
    // The first two rows have no gap, so both plans score zero and the algorithm listed first is
    // kept. The last two swap the order to show that a better score wins from either position.
    const Case cases[] = {
        {WithHeader({{480, 100}}), {&defrag, &holes}, qelCompactionAlgorithmType::Defrag},
        {WithHeader({{480, 100}}), {&holes, &defrag}, qelCompactionAlgorithmType::FillHoles},
        {holeAtFront, {&defrag, &holes}, qelCompactionAlgorithmType::FillHoles},
        {holeAtFront, {&holes, &defrag}, qelCompactionAlgorithmType::FillHoles},
    };
    for (const Case& c : cases) {
        qelCompactionArchive archive(a);
        for (const auto& s : c.spans) archive.spans.EmplaceBack(s);
        qelCompactionChooseBestAlgorithm(a, config, c.order.data(), uint32_t(c.order.size()), archive);
        ASSERT_NE(archive.plan, nullptr);
        EXPECT_EQ(archive.algorithmType, c.expected);
        // The archive must carry the winner's own plan and figures, not those of the candidate
        // tried last.
        EXPECT_EQ(archive.efficiency, archive.plan->CalculateEfficiency(config));
        EXPECT_EQ(archive.freeBytes, archive.plan->freeBytes);
    }
}

TEST(CompactionPlan, EfficiencyWeighsReclaimedBytes) {
    qelCompactionInstructions plan(ocGetDefaultAllocator());
    plan.bytesToMove = 200;
    plan.freeBytes = 400;
    plan.reclaimedBytes = 100;
    qelCompactionCommonConfig config;
    config.movedBytesWeight = 2.0;
    config.freeSpaceWeight = 4.0;
    config.sizeWeight = 1073741824.0;
    // The terms are reclaimed over moved bytes (100 / 200), reclaimed over free bytes (100 / 400)
    // and reclaimed bytes in GiB. A size weight of 1 GiB turns the last into 100, so the sum is 1
    // + 1 + 100 = 102.
    EXPECT_DOUBLE_EQ(plan.CalculateEfficiency(config), 2.0 * 0.5 + 4.0 * 0.25 + 100.0);
    plan.bytesToMove = 0;
    EXPECT_EQ(plan.CalculateEfficiency(config), 0.0);
}

TEST(CompactionPlan, SteppingHandsOutMovesPhaseByPhase) {
    ocMemoryAllocator& a = ocGetDefaultAllocator();
    qelCompactionInstructions plan(a);
    Spans s = Bare({{1000, 10}, {2000, 20}, {3000, 30}});
    plan.MarkNewPhase();
    plan.MarkNewPhase();  // still empty: no second phase
    // The two pointers are the first and last span of the run, both inclusive, so passing the same
    // one twice moves a single file.
    plan.AddMove(&s[0], &s[0], 480);
    plan.AddMove(&s[1], &s[1], 490);
    plan.MarkNewPhase();
    plan.AddMove(&s[2], &s[2], 510);
    ASSERT_EQ(plan.phases.Size(), 2u);
    EXPECT_EQ(plan.bytesToMove, 60u);
    EXPECT_EQ(plan.filesToMove, 3u);
    EXPECT_EQ(plan.GetUnmovedBytes(), 60u);

    // Starts as true so that the check after the first call proves the call wrote false.
    bool handedOut = true;
    const qelFilesToMove* m = plan.GetNextFilesToMove(handedOut);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->destination, 480u);
    EXPECT_FALSE(handedOut);
    m = plan.GetNextFilesToMove(handedOut);
    EXPECT_EQ(m->destination, 490u);
    // The flag turns true together with the last move of the phase, not one call later.
    EXPECT_TRUE(handedOut);
    EXPECT_EQ(plan.GetUnmovedBytes(), 30u);
    // The second phase stays closed until AdvanceToNextPhase(), because its destinations may be
    // space that the first phase's moves have yet to vacate.
    EXPECT_EQ(plan.GetNextFilesToMove(handedOut), nullptr);
    EXPECT_TRUE(handedOut);
    // Returns whether moves of the phase are still outstanding: with two handed out, the first
    // completion leaves one and the second leaves none.
    EXPECT_TRUE(plan.SpanListMoveComplete());
    EXPECT_FALSE(plan.SpanListMoveComplete());
    EXPECT_TRUE(plan.AdvanceToNextPhase());
    m = plan.GetNextFilesToMove(handedOut);
    EXPECT_EQ(m->destination, 510u);
    EXPECT_TRUE(handedOut);
    // The second phase holds a single move, so its first completion is already the last.
    EXPECT_FALSE(plan.SpanListMoveComplete());
    EXPECT_FALSE(plan.AdvanceToNextPhase());
    EXPECT_EQ(plan.GetNextFilesToMove(handedOut), nullptr);
}

TEST(CompactionPlan, SpanUtilities) {
    ocMemoryAllocator& a = ocGetDefaultAllocator();
    Spans s = WithHeader({{500, 10}, {510, 10}, {520, 100}, {700, 5}});
    EXPECT_EQ(qelGetEndOffset(View(s)), 705u);
    EXPECT_EQ(qelGetEndOffset({}), 0u);
    // Skips the sixteen header spans; begin is the file at 500.
    const qelCompactionFileSpan* begin = s.data() + 16;
    EXPECT_EQ(qelCompactionGetLastAdjacentSpan(begin, s.data() + s.size(), ~0u), begin + 2);
    // The limit caps the run's total size: 10 + 10 fits into 25, while the next 100 bytes do not.
    EXPECT_EQ(qelCompactionGetLastAdjacentSpan(begin, s.data() + s.size(), 25), begin + 1);
    // The first span is returned even when it alone exceeds the limit.
    EXPECT_EQ(qelCompactionGetLastAdjacentSpan(begin, s.data() + s.size(), 1), begin);

    // The gaps are 480 to 500 and 620 to 700. Touching spans yield none, and neither does the
    // space after the last file.
    ocVector<qelFreeSpaceSpan> gaps = GetFreeSpacesBetweenSpans(a, View(s));
    ASSERT_EQ(gaps.Size(), 2u);
    EXPECT_EQ(gaps[0].offset, 480u);
    EXPECT_EQ(gaps[0].size, 20u);
    EXPECT_EQ(gaps[1].offset, 620u);
    EXPECT_EQ(gaps[1].size, 80u);

    struct R {
        uint32_t first, end, newEnd, reclaimed;
    };
    // Reclaimed is the part of the run's old range that lies above the new end: 1100 - 1050 = 50.
    // It is capped at the run's own 100 bytes when the end drops below 1000, and is zero from 1100
    // up.
    for (R r : {R{1000, 1100, 900, 100}, R{1000, 1100, 1000, 100}, R{1000, 1100, 1050, 50}, R{1000, 1100, 1100, 0},
                R{1000, 1100, 2000, 0}}) {
        qelFilesToMove move(a);
        // Two adjacent spans make the run's end come from its last file, not its first.
        move.spans.EmplaceBack(qelCompactionFileSpan{r.first, r.end - r.first - 10, 0});
        move.spans.EmplaceBack(qelCompactionFileSpan{r.end - 10, 10, 1});
        EXPECT_EQ(move.GetTotalFileSize(), r.end - r.first);
        EXPECT_EQ(move.GetReclaimedSize(r.newEnd), r.reclaimed) << r.newEnd;
    }
}

TEST(CompactionPlan, PrioritizeError) {
    using R = qelResult;
    struct Case {
        R a, b, expected;
    };
    // Taken together the rows rank NeedsRepair, IOError, DiskFull, QeltFull, PermissionDenied,
    // Success, NoWork from strongest to weakest. Canceled loses to DiskFull but beats ArchiveFull
    // and Success, and the ArchiveFull pair is tried in both argument orders.
    const Case cases[] = {
        {R::Canceled, R::DiskFull, R::DiskFull},     {R::Canceled, R::ArchiveFull, R::Canceled},
        {R::ArchiveFull, R::Canceled, R::Canceled},  {R::IOError, R::NeedsRepair, R::NeedsRepair},
        {R::DiskFull, R::IOError, R::IOError},       {R::QeltFull, R::DiskFull, R::DiskFull},
        {R::PermissionDenied, R::QeltFull, R::QeltFull}, {R::Success, R::PermissionDenied, R::PermissionDenied},
        {R::Success, R::Canceled, R::Canceled},      {R::NoWork, R::Success, R::Success},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qelCompactionPrioritizeError(c.a, c.b), c.expected) << int(c.a) << "," << int(c.b);
}

// Carries a plan out over the layout: checks each phase's moves can run at once, copies bytes,
// then checks every file arrived whole and the archive ends at the plan's new end.
struct ModelOutcome {
    bool ok = true;
    std::string why;
};

// The fatal assertions in here leave only this helper, so the caller has to test HasFailure()
// afterwards. With bytes false, positions are still checked but no contents are modelled.
void CheckPlan(const Spans& spans, const qelCompactionInstructions& plan, bool bytes) {
    const uint32_t limit = 1u << 30;
    // Updated after each phase, so a later phase must name the places where earlier ones left the
    // files.
    std::map<uint32_t, qelCompactionFileSpan> at;  // key index -> current place
    for (const auto& s : spans) at[s.keyIndex] = s;
    uint32_t oldEnd = 0;
    for (const auto& s : spans) oldEnd = std::max(oldEnd, s.End());

    std::vector<uint8_t> archive;
    // Mixes key and position, so bytes from another file or shifted within the same one are
    // unlikely to match.
    auto pattern = [](uint32_t key, uint32_t i) { return uint8_t(key * 131 + i * 7 + (i >> 8)); };
    if (bytes) {
        archive.assign(oldEnd, 0xEE);
        for (const auto& s : spans)
            for (uint32_t i = 0; i < s.size; ++i) archive[s.offset + i] = pattern(s.keyIndex, i);
    }
    // Ranges are half open, so 480 to 580 and 580 to 620 do not overlap. The 64-bit arguments keep
    // the sums from wrapping.
    auto overlaps = [](uint64_t a, uint64_t al, uint64_t b, uint64_t bl) { return a < b + bl && b < a + al; };

    uint32_t total = 0;
    for (uint32_t p = 0; p < plan.phases.Size(); ++p) {
        const qelCompactionPhase& phase = plan.phases[p];
        std::set<uint32_t> movedHere;
        for (uint32_t m = 0; m < phase.moveCount; ++m) {
            const qelFilesToMove& move = plan.moves[phase.firstMove + m];
            ASSERT_FALSE(move.spans.Empty());
            for (uint32_t k = 0; k < move.spans.Size(); ++k) {
                const qelCompactionFileSpan& s = move.spans[k];
                ASSERT_TRUE(at.count(s.keyIndex));
                ASSERT_EQ(at[s.keyIndex].offset, s.offset) << "move names a stale place";
                if (k) {
                    ASSERT_EQ(s.offset, move.spans[k - 1].End()) << "run not contiguous";
                }
                // A file may move again in a later phase, but not twice within one, since
                // concurrent moves have no order.
                ASSERT_TRUE(movedHere.insert(s.keyIndex).second);
            }
            ASSERT_GE(move.destination, kQelCompactionSegmentHeaderSize) << "placed in the segment header";
            ASSERT_LE(uint64_t(move.destination) + move.GetTotalFileSize(), limit);
            const uint32_t src = move.spans[0].offset, len = move.GetTotalFileSize();
            // Sliding down over its own source is allowed, because a front-to-back copy reads each
            // byte before overwriting it.
            if (overlaps(src, len, move.destination, len)) {
                ASSERT_LT(move.destination, src) << "upward overlap";
            }
            total += uint32_t(move.spans.Size());
        }
        // Within a phase a destination may only cover its own source or free space.
        for (uint32_t m = 0; m < phase.moveCount; ++m) {
            const qelFilesToMove& move = plan.moves[phase.firstMove + m];
            const uint32_t len = move.GetTotalFileSize();
            // These are still the places from before the phase, so space that another move of the
            // same phase is about to vacate counts as occupied.
            for (const auto& [key, s] : at) {
                bool own = false;
                for (const auto& ms : move.spans) own |= ms.keyIndex == key;
                if (!own) {
                    ASSERT_FALSE(overlaps(move.destination, len, s.offset, s.size))
                        << "phase " << p << " writes over file " << key << " at " << s.offset;
                }
            }
            // Going up to m compares each pair of moves once; two moves may not share destination
            // bytes.
            for (uint32_t o = 0; o < m; ++o) {
                const qelFilesToMove& other = plan.moves[phase.firstMove + o];
                ASSERT_FALSE(overlaps(move.destination, len, other.destination, other.GetTotalFileSize()));
            }
        }
        // Run the phase: read every source first, as concurrent moves would.
        std::vector<std::vector<uint8_t>> copies;
        for (uint32_t m = 0; m < phase.moveCount && bytes; ++m) {
            const qelFilesToMove& move = plan.moves[phase.firstMove + m];
            copies.emplace_back(archive.begin() + move.spans[0].offset,
                                archive.begin() + move.spans[0].offset + move.GetTotalFileSize());
        }
        for (uint32_t m = 0; m < phase.moveCount; ++m) {
            const qelFilesToMove& move = plan.moves[phase.firstMove + m];
            if (bytes) {
                if (archive.size() < move.destination + copies[m].size())
                    archive.resize(move.destination + copies[m].size());
                std::copy(copies[m].begin(), copies[m].end(), archive.begin() + move.destination);
            }
            for (const auto& ms : move.spans) {
                qelCompactionFileSpan& s = at[ms.keyIndex];
                // Keeps each file's distance from the start of its run: with a run going from 1000
                // to 580, its file at 1050 lands at 630.
                s.offset = move.destination + (ms.offset - move.spans[0].offset);
            }
        }
    }
    // A file moved in two phases counts twice on both sides.
    EXPECT_EQ(total, plan.filesToMove);

    std::vector<qelCompactionFileSpan> after;
    for (const auto& [key, s] : at) after.push_back(s);
    // The neighbour check below relies on ascending offsets, while the map was ordered by key.
    std::sort(after.begin(), after.end());
    uint32_t end = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        if (i) {
            ASSERT_LE(after[i - 1].End(), after[i].offset) << "files overlap after the plan";
        }
        end = std::max(end, after[i].End());
        for (uint32_t b = 0; bytes && b < after[i].size; ++b) {
            ASSERT_EQ(archive[after[i].offset + b], pattern(after[i].keyIndex, b)) << "file " << after[i].keyIndex;
        }
    }
    // The new end does not drop below the segment header, even for a layout with no files after
    // it.
    EXPECT_EQ(plan.newEnd, std::max(end, kQelCompactionSegmentHeaderSize));
    EXPECT_LE(plan.newEnd, std::max(oldEnd, kQelCompactionSegmentHeaderSize));
    EXPECT_LE(plan.reclaimedBytes, plan.freeBytes);
}

// Offsets and sizes behind the header are multiples of unit, counted from the start position. base
// moves the first file up the archive but is ignored when the straddling file is chosen.
Spans RandomLayout(std::mt19937& rng, uint32_t unit, uint32_t base) {
    Spans s;
    uint32_t key = 0;
    for (uint32_t i = 0; i < 16; ++i) s.push_back({i * 30, 30, key++});
    std::uniform_int_distribution<int> shape(0, 9);
    uint32_t pos = std::max<uint32_t>(480, base);
    const int files = std::uniform_int_distribution<int>(0, 60)(rng);
    const int style = shape(rng);
    if (style == 0) {
        // An invalid file straddling the header's end.
        s.pop_back();
        // The header span at 450 was dropped first, since it ends at 480 and would overlap this
        // file.
        s.push_back({470, 40, key++});
        pos = 510;
    }
    for (int f = 0; f < files; ++f) {
        // About four files in ten get a gap in front, so runs of adjacent files form between the
        // holes.
        if (shape(rng) < 4) pos += std::uniform_int_distribution<uint32_t>(1, 40)(rng) * unit;
        // Two files in ten may be up to ten times larger than the rest, which gives hole filling
        // some that fit no hole.
        const uint32_t size = std::uniform_int_distribution<uint32_t>(1, shape(rng) < 2 ? 200 : 20)(rng) * unit;
        // Summed in 64 bits and cut off at the end of the 1 GiB archive.
        if (uint64_t(pos) + size > (1u << 30)) break;
        s.push_back({pos, size, key++});
        pos += size;
    }
    return s;
}

TEST(CompactionPlan, RandomLayoutsKeepEveryFile) {
    ocMemoryAllocator& a = ocGetDefaultAllocator();
    qelDefrag defrag;
    qelFillHoles holes(a);
    // The fixed seed repeats the same rounds on each run with the same standard library.
    std::mt19937 rng(20261219);
#if PARLON_SANITIZE
    const int rounds = 300;
#else
    const int rounds = 2000;
#endif
    int withWork[2] = {0, 0};
    for (int round = 0; round < rounds; ++round) {
        // Small byte-checked archives, and sparse ones reaching the top of the 1 GiB range.
        const bool big = round % 5 == 4;
        // Every fifth layout uses 64 KiB units and starts 240 MiB below the 1 GiB limit, to
        // exercise offset arithmetic near the top.
        const Spans s = big ? RandomLayout(rng, 1u << 16, (1u << 30) - (60u << 22)) : RandomLayout(rng, 7, 0);
        for (qelCompactionAlgorithm* algorithm : {static_cast<qelCompactionAlgorithm*>(&defrag),
                                                  static_cast<qelCompactionAlgorithm*>(&holes)}) {
            SCOPED_TRACE(testing::Message() << "round " << round << " "
                                            << qelCompactionAlgorithmTypeToString(algorithm->GetAlgorithmType()));
            qelCompactionInstructions plan(a);
            algorithm->GenerateInstructions(View(s), plan);
            // Byte checks are off for the big layouts, which would need a buffer of up to 1 GiB.
            CheckPlan(s, plan, !big);
            // The enum value is the array index, so the two algorithm types must stay numbered 0
            // and 1.
            withWork[int(algorithm->GetAlgorithmType())] += plan.HasWork();
            // Stops at the first failing layout and prints its spans, so that it can be turned
            // into a worked case.
            if (HasFailure()) {
                for (const auto& x : s) std::cerr << "{" << x.offset << "," << x.size << "} ";
                std::cerr << "\n";
                return;
            }
        }
    }
    // The layouts must make both algorithms move files, or the checks above prove little.
    EXPECT_GT(withWork[0], rounds / 2);
    // With 2000 rounds each algorithm must have found work in more than 1000.
    EXPECT_GT(withWork[1], rounds / 2);
}

}  // namespace
