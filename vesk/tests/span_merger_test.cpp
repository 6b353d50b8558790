/*
 * Checks how a merger folds a sequence of file ranges into fewer, larger spans under three limits:
 * the share of gap bytes, the size of one gap and the size of a span. The Merger wrapper sets the
 * limits before the first range goes in and frees the spans at the end. One test compares fixed
 * sequences with the exact spans expected; the other feeds random ascending ranges and checks
 * properties that must hold whatever the limits are.
 */
#include <gtest/gtest.h>
#include <oc/allocator.h>
#include "algorithm/span_merger.h"

#include <random>
#include <vector>

namespace {
struct Merger {
    Merger(float ratio, uint64_t gap, uint32_t maxSize) {
        m.maxGapRatio = ratio;
        m.maxGap = gap;
        m.maxSpanSize = maxSize;
        m.allocator = &ocGetDefaultAllocator();
    }
    ~Merger() { m.Free(); }
    // Copies the spans out, so the result stays valid after the destructor has called Free.
    std::vector<veskSpan64> Spans() const { return std::vector<veskSpan64>(m.spans, m.spans + m.count); }
    veskSpanMerger m;
};
}  // namespace

// In the last row, 18 gap bytes against 200 useful ones stay within 0.1; the third range would
// make it 28 against 210, so it starts a new span. In the size row, 50 + 50 reaches the limit of
// 100 exactly and is allowed, but one more byte is not.
TEST(SpanMerger, ExamplesOfMergingAndSplitting) {
    struct Case {
        const char* name;
        float ratio;
        uint64_t gap;
        uint32_t maxSize;
        std::vector<veskSpan64> ranges;
        std::vector<veskSpan64> spans;
    } cases[] = {
        {"small gap merges, large gap starts anew", 0.05f, 4096, 0xFFFFFFFFu,
         {{0, 100000}, {102000, 100000}, {210000, 1000}},
         {{0, 202000}, {210000, 1000}}},
        {"touching ranges join with no tolerance", 0, 0, 0xFFFFFFFFu, {{0, 10}, {10, 5}}, {{0, 15}}},
        {"one byte apart stays apart", 0, 0, 0xFFFFFFFFu, {{0, 10}, {11, 5}}, {{0, 10}, {11, 5}}},
        {"overlap starts a new span", 1.0f, 1u << 30, 0xFFFFFFFFu, {{0, 10}, {5, 10}}, {{0, 10}, {5, 10}}},
        {"a range before the span starts a new one", 1.0f, 1u << 30, 0xFFFFFFFFu, {{100, 10}, {0, 10}},
         {{100, 10}, {0, 10}}},
        {"empty ranges change nothing", 0.05f, 4096, 0xFFFFFFFFu, {{0, 0}, {5, 10}, {15, 0}, {15, 1}}, {{5, 11}}},
        {"size limit", 1.0f, 4096, 100, {{0, 50}, {50, 50}, {100, 1}}, {{0, 100}, {100, 1}}},
        {"gap ratio counts every gap of the span", 0.1f, 100, 0xFFFFFFFFu, {{0, 100}, {118, 100}, {228, 10}},
         {{0, 218}, {228, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Merger merger(c.ratio, c.gap, c.maxSize);
        // The order of the calls matters: ranges are not sorted, so {100, 10} followed by {0, 10}
        // stays two spans in that order.
        for (auto& r : c.ranges) merger.m.AddFileSpan(r.offset, uint32_t(r.size));
        EXPECT_EQ(c.spans, merger.Spans());
    }
    Merger fresh(0.05f, 4096, 0xFFFFFFFFu);
    fresh.m.AddFileSpan(0, 0);
    EXPECT_EQ(0u, fresh.m.count);
    fresh.m.AddFileSpan(0, 10);
    // This range touches the span before it, and AddFileSpan would have joined the two.
    fresh.m.NewSpan(10, 5);  // whatever the limits say
    EXPECT_EQ((std::vector<veskSpan64>{{0, 10}, {10, 5}}), fresh.Spans());
}

TEST(SpanMerger, RandomAscendingRangesKeepTheirProperties) {
    std::mt19937_64 rng(20261219);
    for (int round = 0; round < 200; ++round) {
        float ratio = std::uniform_real_distribution<float>(0, 0.3f)(rng);
        uint64_t maxGap = rng() % 8192;
        uint32_t maxSize = 1000 + uint32_t(rng() % 300000);
        Merger merger(ratio, maxGap, maxSize);
        std::vector<veskSpan64> ranges;
        uint64_t at = rng() % 1000;
        int n = 1 + int(rng() % 300);
        for (int i = 0; i < n; ++i) {
            uint32_t size = 1 + uint32_t(rng() % 900);
            ranges.push_back({at, size});
            merger.m.AddFileSpan(at, size);
            // The step is never negative, so ranges ascend without overlapping. Three draws in
            // four leave a gap of 0 to 63 bytes, the rest up to 19999, which gives both merges and
            // splits.
            at += size + (rng() % 4 == 0 ? rng() % 20000 : rng() % 64);
        }
        auto spans = merger.Spans();
        // Spans may touch, as when the size limit parts two adjoining ranges; they may not
        // overlap.
        for (size_t i = 1; i < spans.size(); ++i)
            ASSERT_GT(spans[i].offset, spans[i - 1].offset + spans[i - 1].size - 1) << "disjoint, ascending";
        // Ranges and spans both ascend, so this index only moves forward.
        size_t s = 0;
        uint64_t useful = 0, covered = 0;
        for (auto& r : ranges) {
            while (s < spans.size() && spans[s].offset + spans[s].size <= r.offset) ++s;
            ASSERT_LT(s, spans.size());
            ASSERT_LE(spans[s].offset, r.offset);
            ASSERT_GE(spans[s].offset + spans[s].size, r.offset + r.size) << "each range in one span";
            useful += r.size;
        }
        for (auto& sp : spans) {
            covered += sp.size;
            // A span made of several ranges stays within the size limit; one range may exceed it alone.
            bool single = false;
            for (auto& r : ranges) single |= (r.offset == sp.offset && r.size == sp.size);
            if (!single) {
                ASSERT_LE(sp.size, maxSize);
            }
        }
        // All gap bytes together stay within the ratio of all useful bytes.
        ASSERT_LE(double(covered - useful), double(ratio) * double(useful) + 1.0);
    }
}
