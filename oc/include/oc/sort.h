// In-place unstable sort: quicksort with a nine-element pivot sample and three-way
// partitioning, insertion sort for short ranges, heap sort once the depth budget is spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

struct _ocLess {
    template <class T>
    bool operator()(const T& a, const T& b) const {
        return a < b;
    }
};

// Returns a pointer to the middle of three elements using at most three comparisons, and moves
// nothing. With values 1, 3, 2 the first test holds, the second fails, and less(1, 2) picks c.
template <class T, class Less>
T* _ocMedian3(T* a, T* b, T* c, Less& less) {
    if (less(*a, *b)) {
        if (less(*b, *c)) return b;
        return less(*a, *c) ? c : a;
    }
    if (less(*a, *c)) return a;
    return less(*b, *c) ? c : b;
}

template <class T, class Less>
T* _ocMedian9(T* first, T* last, Less& less) {
    const ptrdiff_t n = last - first;
    // The step spreads nine samples over the range. With n = 33, s is 4 and the offsets are 0, 4,
    // 8, then 12, 16, 20, then 24, 28, 32, so the last sample is end itself.
    const ptrdiff_t s = n / 8;
    T* mid = first + n / 2;
    T* end = last - 1;
    return _ocMedian3(_ocMedian3(first, first + s, first + 2 * s, less),
                      _ocMedian3(mid - s, mid, mid + s, less), _ocMedian3(end - 2 * s, end - s, end, less),
                      less);
}

// Restores the heap [first, first + length) below hole and places value.
template <class T, class Less>
void ocFixHeap(T* first, ptrdiff_t hole, ptrdiff_t length, T value, Less& less) {
    const ptrdiff_t top = hole;
    ptrdiff_t child = hole;
    // Moves the larger child up while both children exist, without looking at value. With length 6
    // the loop handles nodes 0 and 1; node 2 has just the left child 5, which the branch after the
    // loop takes.
    while (child < (length - 1) / 2) {
        child = 2 * (child + 1);  // right child
        if (less(first[child], first[child - 1])) --child;
        first[hole] = std::move(first[child]);
        hole = child;
    }
    if ((length & 1) == 0 && child == (length - 2) / 2) {
        child = 2 * (child + 1);
        first[hole] = std::move(first[child - 1]);
        hole = child - 1;
    }
    ptrdiff_t parent = (hole - 1) / 2;
    // The hole has sunk to a leaf, so value climbs back to its place, going no higher than top,
    // the root of the subtree being fixed.
    while (hole > top && less(first[parent], value)) {
        first[hole] = std::move(first[parent]);
        hole = parent;
        parent = (hole - 1) / 2;
    }
    first[hole] = std::move(value);
}

template <class T, class Less>
void ocMakeHeap(T* first, T* last, Less& less) {
    const ptrdiff_t length = last - first;
    if (length < 2) return;
    for (ptrdiff_t parent = (length - 2) / 2;; --parent) {
        T value = std::move(first[parent]);
        ocFixHeap(first, parent, length, std::move(value), less);
        if (parent == 0) return;
    }
}

template <class T, class Less>
void ocPopHeapRange(T* first, T* last, Less& less) {
    while (last - first > 1) {
        --last;
        // Taking the last value out frees its slot for the maximum; the shortened range then
        // excludes that sorted slot.
        T value = std::move(*last);
        *last = std::move(*first);
        ocFixHeap(first, ptrdiff_t{0}, last - first, std::move(value), less);
    }
}

template <class T, class Less>
void ocHeapSort(T* first, T* last, Less& less) {
    ocMakeHeap(first, last, less);
    ocPopHeapRange(first, last, less);
}

template <class T, class Less>
void _ocInsertionSort(T* first, T* last, Less& less) {
    if (last - first < 2) return;
    for (T* i = first + 1; i != last; ++i) {
        T value = std::move(*i);
        T* j = i;
        for (; j != first && less(value, *(j - 1)); --j) *j = std::move(*(j - 1));
        *j = std::move(value);
    }
}

template <class T, class Less>
void _ocAdaptiveSortRec(T* first, T* last, int64_t depth, Less less) {
    using std::swap;
    constexpr ptrdiff_t kSmall = 32;
    while (last - first > kSmall && depth > 0) {
        const ptrdiff_t r = (last - first) - 1;  // the pivot's position
        swap(*_ocMedian9(first, last, less), first[r]);
        // The reference stays good through the partition loop, because no swap there touches
        // first[r].
        const T& pivot = first[r];

        // Three-way partition of [0, r); equals gather in [0, p] and [q, r).
        ptrdiff_t i = -1, j = r, p = -1, q = r;
        for (;;) {
            // The pivot at r stops this scan, so it needs no bounds test; less must therefore be
            // false for equal values.
            while (less(first[++i], pivot)) {
            }
            while (less(pivot, first[--j]))
                if (j == 0) break;
            if (i >= j) break;
            swap(first[i], first[j]);
            if (!less(first[i], pivot)) swap(first[++p], first[i]);  // neither less: equal
            if (!less(pivot, first[j])) swap(first[j], first[--q]);
        }
        // Here first[i] is not less than the pivot, so it may go to r while the pivot takes its
        // final place.
        swap(first[i], first[r]);
        // Move both equal blocks next to the pivot.
        ptrdiff_t low = i, high = i + 1;
        for (ptrdiff_t k = 0; k <= p; ++k) swap(first[k], first[--low]);
        for (ptrdiff_t k = r - 1; k >= q; --k) swap(first[k], first[high++]);
        T* lowEnd = first + low;
        T* highBegin = first + high;

        // The budget starts at the element count and halves at each partition, so 1000 elements
        // allow ten levels before heap sort takes over.
        depth /= 2;
        _ocAdaptiveSortRec(first, lowEnd, depth, less);
        first = highBegin;
    }
    if (last - first > kSmall)
        ocHeapSort(first, last, less);
    else
        _ocInsertionSort(first, last, less);
}

// Sorts [first, last) ascending under less; not stable.
template <class T, class Less = _ocLess>
void ocSort(T* first, T* last, Less less = Less()) {
    _ocAdaptiveSortRec(first, last, static_cast<int64_t>(last - first), less);
}
