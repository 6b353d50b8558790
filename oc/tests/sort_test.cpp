#include "oc/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<int> Pattern(const std::string& kind, int n, std::mt19937& rng) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (kind == "random")
            v[size_t(i)] = int(rng());
        else if (kind == "ascending")
            v[size_t(i)] = i;
        else if (kind == "descending")
            v[size_t(i)] = n - i;
        else if (kind == "equal")
            v[size_t(i)] = 7;
        else if (kind == "few")
            v[size_t(i)] = int(rng() % 4);
        else if (kind == "organ")
            v[size_t(i)] = i < n / 2 ? i : n - i;
        else
            v[size_t(i)] = (i % 2) ? i : -i;  // sawtooth
    }
    return v;
}

TEST(Sort, MatchesStdSortOnManyShapes) {
    std::mt19937 rng(11);
    for (const char* kind : {"random", "ascending", "descending", "equal", "few", "organ", "saw"}) {
        for (int n : {0, 1, 2, 3, 31, 32, 33, 34, 100, 1000, 20000}) {
            std::vector<int> v = Pattern(kind, n, rng);
            std::vector<int> ref = v;
            std::sort(ref.begin(), ref.end());
            ocSort(v.data(), v.data() + v.size());
            ASSERT_EQ(v, ref) << kind << " " << n;
        }
    }
}

TEST(Sort, CustomLessAndMovableElements) {
    std::mt19937 rng(5);
    std::vector<std::string> v;
    for (int i = 0; i < 500; ++i) v.push_back(std::to_string(rng() % 200));
    std::vector<std::string> ref = v;
    auto byLengthDesc = [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    };
    std::sort(ref.begin(), ref.end(), byLengthDesc);
    ocSort(v.data(), v.data() + v.size(), byLengthDesc);
    EXPECT_EQ(v, ref);
}

struct Counter {
    int* count;
    bool operator()(int a, int b) const {
        ++*count;
        return a < b;
    }
};

TEST(Sort, ShortRangesUseInsertionOnly) {
    std::vector<int> v(32);
    for (int i = 0; i < 32; ++i) v[size_t(i)] = i;
    int count = 0;
    _ocAdaptiveSortRec(v.data(), v.data() + 32, 32, Counter{&count});
    EXPECT_EQ(count, 31);  // one comparison per element: no pivot sample
}

TEST(Sort, ZeroBudgetGoesStraightToHeapSort) {
    std::mt19937 rng(1);
    std::vector<int> a(33);
    for (int& x : a) x = int(rng() % 1000);
    std::vector<int> b = a;
    int viaSort = 0, viaHeap = 0;
    _ocAdaptiveSortRec(a.data(), a.data() + 33, 0, Counter{&viaSort});
    Counter heap{&viaHeap};
    ocHeapSort(b.data(), b.data() + 33, heap);
    EXPECT_EQ(a, b);
    EXPECT_EQ(viaSort, viaHeap);
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
}

TEST(Sort, EqualElementsPartitionOnce) {
    std::vector<int> v(1000, 3);
    int count = 0;
    ocSort(v.data(), v.data() + v.size(), Counter{&count});
    // The nine-sample and one pass over the range; no further levels.
    EXPECT_LT(count, 2100);
}

TEST(Heap, SortsDescendingInput) {
    std::vector<int> v(100);
    for (int i = 0; i < 100; ++i) v[size_t(i)] = 100 - i;
    _ocLess less;
    ocHeapSort(v.data(), v.data() + v.size(), less);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(v[size_t(i)], i + 1);
}

TEST(Heap, MakeHeapGivesAMaxHeap) {
    std::mt19937 rng(2);
    for (int n : {1, 2, 3, 10, 101}) {
        std::vector<int> v(static_cast<size_t>(n));
        for (int& x : v) x = int(rng() % 50);
        _ocLess less;
        ocMakeHeap(v.data(), v.data() + v.size(), less);
        EXPECT_TRUE(std::is_heap(v.begin(), v.end())) << n;
        ocPopHeapRange(v.data(), v.data() + v.size(), less);
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << n;
    }
}

TEST(Median, OfThreeAndNine) {
    _ocLess less;
    int perms[6][3] = {{1, 2, 3}, {1, 3, 2}, {2, 1, 3}, {2, 3, 1}, {3, 1, 2}, {3, 2, 1}};
    for (auto& p : perms) EXPECT_EQ(*_ocMedian3(&p[0], &p[1], &p[2], less), 2);
    int ties[3] = {5, 5, 1};
    EXPECT_EQ(*_ocMedian3(&ties[0], &ties[1], &ties[2], less), 5);
    std::vector<int> v(64);
    for (int i = 0; i < 64; ++i) v[size_t(i)] = i;
    // Samples 0,8,16 | 24,32,40 | 47,55,63: medians 8, 32, 55.
    EXPECT_EQ(*_ocMedian9(v.data(), v.data() + 64, less), 32);
}

}  // namespace
