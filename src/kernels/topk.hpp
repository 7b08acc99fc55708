// Working lists of the exact rerank kernels: the k best (distance, row) pairs
// seen so far, as a binary max-heap or as a sorted array. The tie rules are part
// of the kernels' contract, so every comparison here is deliberate.
#pragma once

#include <cstdint>

namespace korvex::topk {

constexpr int32_t EMPTY_DIST = 2147483647;
constexpr int32_t EMPTY_ID = -1;

inline void fill_empty(int32_t *dists, int32_t *ids, int32_t k) {
    for (int32_t i = 0; i < k; ++i) {
        dists[i] = EMPTY_DIST;
        ids[i] = EMPTY_ID;
    }
}

// Max-heap sift-down within n entries. Strict comparisons: a parent equal to its
// children stays, and of two equal children the left one is taken.
inline void sift_down(int32_t *dists, int32_t *ids, int32_t i, int32_t n) {
    for (;;) {
        int32_t m = i;
        const int32_t l = 2 * i + 1, r = l + 1;
        if (l < n && dists[l] > dists[m])
            m = l;
        if (r < n && dists[r] > dists[m])
            m = r;
        if (m == i)
            return;
        const int32_t td = dists[i], ti = ids[i];
        dists[i] = dists[m];
        ids[i] = ids[m];
        dists[m] = td;
        ids[m] = ti;
        i = m;
    }
}

// Admits (dist, id) when strictly below the current worst (the root).
inline void heap_offer(int32_t *dists, int32_t *ids, int32_t k, int32_t dist, int32_t id) {
    if (dist < dists[0]) {
        dists[0] = dist;
        ids[0] = id;
        sift_down(dists, ids, 0, k);
    }
}

// In-place heapsort of a full heap: ascending by distance afterwards.
inline void heap_sort(int32_t *dists, int32_t *ids, int32_t k) {
    for (int32_t e = k - 1; e >= 1; --e) {
        const int32_t td = dists[0], ti = ids[0];
        dists[0] = dists[e];
        ids[0] = ids[e];
        dists[e] = td;
        ids[e] = ti;
        sift_down(dists, ids, 0, e);
    }
}

// Sorted list: a new entry goes after every entry of equal distance, and the
// last entry drops out.
inline void sorted_offer(int32_t *dists, int32_t *ids, int32_t k, int32_t dist, int32_t id) {
    if (!(dist < dists[k - 1]))
        return;
    int32_t p = k - 1;
    while (p > 0 && dist < dists[p - 1]) {
        dists[p] = dists[p - 1];
        ids[p] = ids[p - 1];
        --p;
    }
    dists[p] = dist;
    ids[p] = id;
}

}  // namespace korvex::topk
