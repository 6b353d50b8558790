// The key state against its edge cases and a bitmap model over random marks.
#include <qelt/key_state.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Span = qelFileSpanT<unsigned int>;
using Update = qelKeyState::Update;

// Returns the resident spans in index order as half-open begin and end pairs, so that a test can
// compare the whole list with one ==.
std::vector<std::pair<uint64_t, uint64_t>> Spans(const qelKeyState& s) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint32_t i = 0; i < s.GetResidentSpanCount(); ++i) {
        uint64_t a, b;
        s.GetResidentSpan(i, a, b);
        out.push_back({a, b});
    }
    return out;
}

// Collects the metric lines. Its address is handed to the metrics object as the user pointer, so
// it has to live as long as metrics may be reported.
struct Counter {
    std::vector<std::string> lines;
};
// The user pointer must be the Counter given to SetReportMetricFunc, as it is cast back without a
// check. The line is copied into a string, so it need not outlive the call.
void OnMetric(void* user, void*, const char* line) {
    static_cast<Counter*>(user)->lines.push_back(line);
}

TEST(KeyState, EdgeCases) {
    using P = std::vector<std::pair<uint64_t, uint64_t>>;
    // Updates hold offset and size, while the expected spans hold begin and end. In the first case
    // the hole {20, 30} covers [20, 50), which leaves {0, 20} and {50, 100}. In "all on" the
    // allocation {40, 60} ends at 100.
    struct Case {
        const char* name;
        std::vector<Update> updates;
        P spans;
    } cases[] = {
        {"resident then hole", {{qelIndexUpdateAllocateNonResident, {0, 100}},
                                {qelIndexUpdateMarkSpanResident, {0, 100}},
                                {qelIndexUpdateMarkSpanNonResident, {20, 30}}},
         {{0, 20}, {50, 100}}},
        {"hole then resident", {{qelIndexUpdateAllocateNonResident, {0, 100}},
                                {qelIndexUpdateMarkSpanNonResident, {20, 30}},
                                {qelIndexUpdateMarkSpanResident, {0, 100}}},
         {{0, 100}}},
        {"adjacent join", {{qelIndexUpdateAllocateNonResident, {0, 100}},
                           {qelIndexUpdateMarkSpanResident, {0, 50}},
                           {qelIndexUpdateMarkSpanResident, {50, 50}}},
         {{0, 100}}},
        {"all off then a span", {{qelIndexUpdateAllocateResident, {0, 100}},
                                 {qelIndexUpdateMarkAllNonResident, {0, 0}},
                                 {qelIndexUpdateMarkSpanResident, {10, 10}}},
         {{10, 20}}},
        {"all on", {{qelIndexUpdateAllocateNonResident, {40, 60}}, {qelIndexUpdateMarkAllResident, {0, 0}}},
         {{40, 100}}},
        {"unknown type ignored", {{qelIndexUpdateAllocateResident, {0, 10}}, {qelIndexUpdateType(9), {0, 5}}},
         {{0, 10}}},
    };
    // Each case gets a state of its own and an empty sorted range, so the result comes from the
    // update log alone. Updates apply in log order: the first two cases hold the same marks in
    // opposite order and expect different spans.
    for (const Case& c : cases) {
        qelKeyState s(ocGetDefaultAllocator(), nullptr);
        s.Resolve(nullptr, nullptr, c.updates.data(), c.updates.data() + c.updates.size());
        EXPECT_EQ(Spans(s), c.spans) << c.name;
    }

    // Remove then allocate again: the new span, nothing resident.
    qelKeyState s(ocGetDefaultAllocator(), nullptr);
    // The sorted entry gives an allocation of 50 at 1000. The log then drops it, so neither its
    // place nor its residency may show in the result.
    const Span sorted[] = {{1000, 50}};
    const Update log[] = {{qelIndexUpdateRemove, {0, 0}}, {qelIndexUpdateAllocateNonResident, {5000, 70}}};
    s.Resolve(sorted, sorted + 1, log, log + 2);
    EXPECT_TRUE(s.IsAllocated());
    EXPECT_EQ(s.Allocation(), (Span{5000, 70}));
    EXPECT_EQ(s.GetResidentSpanCount(), 0u);

    // An empty span at a resident position matches "resident".
    qelKeyState r(ocGetDefaultAllocator(), nullptr);
    // A sorted allocation with no resident spans after it counts as wholly resident, which is why
    // position 40 is expected to be resident here.
    const Span one[] = {{0, 100}};
    r.Resolve(one, one + 1, nullptr, nullptr);
    EXPECT_TRUE(r.SpanMatchesResidency({40, 0}, true));
    EXPECT_FALSE(r.SpanMatchesResidency({40, 0}, false));
}

TEST(KeyState, ManySortedSpansGrowTwice) {
    qelMetrics metrics;
    Counter counter;
    metrics.SetReportMetricFunc(OnMetric, &counter);
    // The first entry is the allocation, the others are its resident spans: [0, 50), [100, 150)
    // and so on up to [1900, 1950). The gaps of 50 keep them from joining, so 20 spans with 40
    // edges have to be held.
    std::vector<Span> sorted{{0, 4000}};
    for (int i = 0; i < 20; ++i) sorted.push_back({uint64_t(i) * 100, 50});
    qelKeyState s(ocGetDefaultAllocator(), &metrics);
    s.Resolve(sorted.data(), sorted.data() + sorted.size(), nullptr, nullptr);
    EXPECT_EQ(s.EdgeCapacity(), 64u);
    EXPECT_EQ(s.GetResidentSpanCount(), 20u);
    // One metric line is expected for each growth of the buffer, so two lines mean it grew twice
    // on the way to 64.
    EXPECT_EQ(counter.lines,
              (std::vector<std::string>{"qelt.stats.dynamic_container.key_state.grew_update_buffer:1|c",
                                        "qelt.stats.dynamic_container.key_state.grew_update_buffer:1|c"}));
}

TEST(KeyState, ValidateUpdateTable) {
    qelKeyState s(ocGetDefaultAllocator(), nullptr);
    const Span sorted[] = {{1000, 100}, {1010, 20}, {1060, 20}};  // resident [1010,1030) and [1060,1080)
    s.Resolve(sorted, sorted + 3, nullptr, nullptr);
    // noChange tells that the update would leave the residency as it is. Marking {1012, 10} stays
    // inside [1010, 1030) and changes nothing, but {1020, 20} runs on to 1040 and does. Clearing
    // {1035, 20} stays in the gap before 1060, but {1035, 30} reaches 1065. The span {1090, 11} is
    // invalid because it ends at 1101, one past the allocation.
    struct Case {
        qelIndexUpdateType type;
        Span span;
        qelResult result;
        bool noChange;
    } cases[] = {
        {qelIndexUpdateAllocateResident, {0, 1}, qelResult::FileExists, false},
        {qelIndexUpdateRemove, {0, 0}, qelResult::Success, false},
        {qelIndexUpdateMarkSpanResident, {999, 5}, qelResult::InvalidSpan, false},
        {qelIndexUpdateMarkSpanResident, {1090, 11}, qelResult::InvalidSpan, false},
        {qelIndexUpdateMarkSpanResident, {1012, 10}, qelResult::Success, true},
        {qelIndexUpdateMarkSpanResident, {1010, 20}, qelResult::Success, true},
        {qelIndexUpdateMarkSpanResident, {1000, 5}, qelResult::Success, false},
        {qelIndexUpdateMarkSpanResident, {1020, 20}, qelResult::Success, false},
        {qelIndexUpdateMarkSpanResident, {1085, 10}, qelResult::Success, false},
        {qelIndexUpdateMarkSpanNonResident, {1035, 20}, qelResult::Success, true},
        {qelIndexUpdateMarkSpanNonResident, {1085, 15}, qelResult::Success, true},
        {qelIndexUpdateMarkSpanNonResident, {1015, 5}, qelResult::Success, false},
        {qelIndexUpdateMarkSpanNonResident, {1035, 30}, qelResult::Success, false},
        {qelIndexUpdateMarkAllResident, {0, 0}, qelResult::UnspecifiedError, false},
        {qelIndexUpdateType(0), {0, 0}, qelResult::UnspecifiedError, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves the flag unwritten
        // fails the check. This also covers the rows that return an error.
        bool noChange = !c.noChange;
        EXPECT_EQ(s.ValidateUpdate(c.type, c.span, noChange), c.result) << int(c.type) << " " << c.span.offset;
        EXPECT_EQ(noChange, c.noChange) << int(c.type) << " " << c.span.offset;
    }
    // Resolve is not called on this state, so nothing is allocated. An allocation is then the one
    // update of these four that is accepted; the others report NotReserved.
    qelKeyState none(ocGetDefaultAllocator(), nullptr);
    bool nc;
    EXPECT_EQ(none.ValidateUpdate(qelIndexUpdateAllocateNonResident, {0, 1}, nc), qelResult::Success);
    EXPECT_EQ(none.ValidateUpdate(qelIndexUpdateRemove, {0, 0}, nc), qelResult::NotReserved);
    EXPECT_EQ(none.ValidateUpdate(qelIndexUpdateMarkSpanResident, {0, 1}, nc), qelResult::NotReserved);
    EXPECT_EQ(none.ValidateUpdate(qelIndexUpdateMarkSpanNonResident, {0, 1}, nc), qelResult::NotReserved);
}

// Random marks against a bitmap of the allocation.
template <typename State>
void RandomAgainstBitmap(uint64_t seed) {
    using S = typename State::Span;
    // A fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(seed);
    // The allocation starts away from zero, so mixing up absolute offsets with offsets inside the
    // allocation gives a wrong bitmap.
    constexpr uint64_t kBase = 5000, kSize = 300;
#ifdef PARLON_SANITIZE
    const int rounds = 300;
#else
    const int rounds = 3000;
#endif
    for (int round = 0; round < rounds; ++round) {
        std::vector<bool> bitmap(kSize, false);
        // The log begins with a non-resident allocation, which agrees with the bitmap starting all
        // false. The marks that follow change both in step.
        std::vector<typename State::Update> updates{{qelIndexUpdateAllocateNonResident, S{kBase, kSize}}};
        const int marks = 1 + int(rng() % 40);
        for (int m = 0; m < marks; ++m) {
            const uint64_t a = rng() % kSize;
            // The length runs from 0 to the end of the allocation and not past it. For a = 299 it
            // is 0 or 1, so empty marks and marks that end exactly at the edge both occur.
            const uint64_t len = rng() % (kSize - a + 1);
            // 0 turns everything on and 1 turns everything off. Of the rest, the even kinds 2, 4,
            // 6 and 8 mark a span resident and the odd kinds 3, 5 and 7 clear one.
            const int kind = int(rng() % 9);
            if (kind == 0) {
                updates.push_back({qelIndexUpdateMarkAllResident, S{0, 0}});
                bitmap.assign(kSize, true);
            } else if (kind == 1) {
                updates.push_back({qelIndexUpdateMarkAllNonResident, S{0, 0}});
                bitmap.assign(kSize, false);
            } else {
                const bool on = kind % 2 == 0;
                // The length is cast to the span's own size type, because this template runs for
                // more than one state type.
                updates.push_back({on ? qelIndexUpdateMarkSpanResident : qelIndexUpdateMarkSpanNonResident,
                                   S{kBase + a, decltype(S::size)(len)}});
                for (uint64_t i = a; i < a + len; ++i) bitmap[i] = on;
            }
        }
        State s(ocGetDefaultAllocator(), nullptr);
        s.Resolve(nullptr, nullptr, updates.data(), updates.data() + updates.size());
        std::vector<bool> got(kSize, false);
        // End of the previous span. The next one must begin strictly after it, so touching spans
        // such as [5000, 5005) and [5005, 5009) fail: they should have come out as one.
        uint64_t last = 0;
        for (uint32_t i = 0; i < s.GetResidentSpanCount(); ++i) {
            uint64_t a, b;
            s.GetResidentSpan(i, a, b);
            ASSERT_LT(a, b);
            ASSERT_TRUE(i == 0 || a > last) << "spans must be disjoint and apart";
            last = b;
            for (uint64_t p = a; p < b; ++p) got[p - kBase] = true;
        }
        // ASSERT stops at the first wrong round, whose number together with the seed is enough to
        // find it again.
        ASSERT_EQ(got, bitmap) << "round " << round;
        // Residency queries of random spans.
        for (int q = 0; q < 10; ++q) {
            const uint64_t a = rng() % kSize;
            const uint64_t len = rng() % (kSize - a + 1);
            bool all = true, none = true;
            // One pass settles both answers: a resident position rules out "none", a non-resident
            // one rules out "all". A mixed span clears both, so it must match neither residency.
            for (uint64_t i = a; i < a + len; ++i) (bitmap[i] ? none : all) = false;
            // The loop above does not run for an empty span and would leave both flags true. The
            // state answers by the position instead, so exactly one of the two is expected to
            // hold.
            if (len == 0) {
                const bool on = a < kSize && bitmap[a];
                all = on;
                none = !on;
            }
            const S span{kBase + a, decltype(S::size)(len)};
            EXPECT_EQ(s.SpanMatchesResidency(span, true), all) << a << "+" << len;
            EXPECT_EQ(s.SpanMatchesResidency(span, false), none) << a << "+" << len;
        }
    }
}

// The two state types get different seeds and so see different sequences of marks.
TEST(KeyState, RandomMarksEqualABitmap) {
    RandomAgainstBitmap<qelKeyState>(1);
    RandomAgainstBitmap<qelKeyStateV8>(2);
}

}  // namespace
