// Native loops of the relevance index: candidate masks and the blanking of
// result slots that fall outside the candidates. No Python objects here, so
// callers run them with the interpreter lock released.
#pragma once

#include <cstdint>

#include "korvex/shared_read.hpp"

namespace korvex {
namespace relevance {

// Sets mask[c] = 1 for every position c of `values` inside [0, n). Positions
// outside are skipped: callers pass whatever the user gave, possibly an array
// that another thread rewrites meanwhile, so each is read once.
template <class T> void mark_positions(const int64_t *values, int64_t count, T *mask, int64_t n) {
    for (int64_t i = 0; i < count; ++i) {
        const int64_t c = read_shared(values + i);
        if (c >= 0 && c < n)
            mask[c] = T(1);
    }
}

// Blanks every slot of a (rows x cols) result whose position is not a
// candidate (mask value 0, or outside the mask): it becomes position -1 with
// score 0 and moves to the end of its row, while the valid slots keep their
// relative order (a stable partition). Returns true when a slot was blanked.
// `scratch_pos` and `scratch_score` must hold at least `cols` elements.
template <class T>
bool blank_outside(int64_t *positions, double *scores, int64_t rows, int64_t cols, const T *mask, int64_t n,
                   int64_t *scratch_pos, double *scratch_score) {
    auto valid = [&](int64_t p) { return p >= 0 && p < n && mask[p] != T(0); };
    bool any = false;
    for (int64_t r = 0; r < rows; ++r) {
        int64_t *pos = positions + r * cols;
        double *sc = scores + r * cols;
        int64_t first_bad = 0;
        while (first_bad < cols && valid(pos[first_bad]))
            ++first_bad;
        if (first_bad == cols)
            continue;
        any = true;
        int64_t kept = 0;
        for (int64_t j = first_bad; j < cols; ++j) {
            if (valid(pos[j])) {
                scratch_pos[kept] = pos[j];
                scratch_score[kept] = sc[j];
                ++kept;
            }
        }
        for (int64_t j = 0; j < kept; ++j) {
            pos[first_bad + j] = scratch_pos[j];
            sc[first_bad + j] = scratch_score[j];
        }
        for (int64_t j = first_bad + kept; j < cols; ++j) {
            pos[j] = -1;
            sc[j] = 0.0;
        }
    }
    return any;
}

}  // namespace relevance
}  // namespace korvex
