// Distance scale of the vector index: the summed per-column variance of uint8
// code rows. Codes are small integers, so per-column sums of values and of
// squares are exact in 64-bit integers; each column's variance is then one
// exact integer ratio, (n * sum(x^2) - sum(x)^2) / n^2, rounded once. No float
// copy of the sample is made.
#pragma once

#include <cstdint>
#include <vector>

namespace korvex::scale {

// Sum over columns of the population variance of rows `pick[0..n)` (all rows
// 0..n-1 when `pick` is null) of the row-major matrix `m` with `dim` columns.
// Exact integer sums hold for n up to about 1.4e8 rows.
inline double code_variance_sum(const uint8_t *m, int64_t dim, const int64_t *pick, int64_t n) {
    if (n <= 0 || dim <= 0)
        return 0.0;
    std::vector<uint64_t> sum(static_cast<size_t>(dim), 0), sq(static_cast<size_t>(dim), 0);
    uint64_t *s = sum.data(), *q = sq.data();
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t *row = m + (pick ? pick[i] : i) * dim;
        for (int64_t j = 0; j < dim; ++j) {
            const uint64_t v = row[j];
            s[j] += v;
            q[j] += v * v;
        }
    }
    const double denom = static_cast<double>(n) * static_cast<double>(n);
    double total = 0.0;
    for (int64_t j = 0; j < dim; ++j) {
        const __int128 num = static_cast<__int128>(n) * q[j] - static_cast<__int128>(s[j]) * s[j];
        total += static_cast<double>(num) / denom;
    }
    return total;
}

}  // namespace korvex::scale
