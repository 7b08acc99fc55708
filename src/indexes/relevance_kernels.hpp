// Native loops of the relevance index: candidate masks and the blanking of
// result slots that fall outside the candidates. No Python objects here, so
// callers run them with the interpreter lock released.
#pragma once

#include <cstdint>
#include <vector>

namespace korvex {
namespace relevance {

// Marks every position of `values` that lies in [0, n) in `member` (size n).
// Out-of-range positions are skipped: callers pass whatever the user gave.
inline void mark_positions(const int64_t *values, int64_t count, std::vector<uint8_t> &member) {
    const int64_t n = static_cast<int64_t>(member.size());
    for (int64_t i = 0; i < count; ++i) {
        const int64_t c = values[i];
        if (c >= 0 && c < n)
            member[static_cast<size_t>(c)] = 1;
    }
}

// Writes 1 into `mask` wherever `member` is set (the rest is already 0).
template <class T> void fill_mask(const std::vector<uint8_t> &member, T *mask) {
    const size_t n = member.size();
    for (size_t i = 0; i < n; ++i)
        if (member[i])
            mask[i] = T(1);
}

// Blanks every slot of a (rows x cols) result whose position is not a
// candidate: it becomes position -1 with score 0 and moves to the end of its
// row, while the valid slots keep their relative order (a stable partition).
// Returns true when at least one slot was blanked. `scratch_pos` and
// `scratch_score` must hold at least `cols` elements.
inline bool blank_outside(int64_t *positions, double *scores, int64_t rows, int64_t cols,
                          const std::vector<uint8_t> &member, int64_t *scratch_pos, double *scratch_score) {
    const int64_t n = static_cast<int64_t>(member.size());
    auto valid = [&](int64_t p) { return p >= 0 && p < n && member[static_cast<size_t>(p)] != 0; };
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
