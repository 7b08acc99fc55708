// Distance scale of the vector index: twice the summed per-column population
// variance of uint8 code rows, computed in float64 exactly as NumPy computes
// `np.var(S, axis=0, dtype=np.float64).sum()`, so a matrix gets the very same
// double a NumPy reference gives (scores exp(-d / d_scale) then agree to the
// bit). The operation order is NumPy's:
//   mean_j  = sum_j / n                  (the integer sum is exact)
//   var_j   = (sum over rows, in row order, of (x - mean_j)^2) / n
//   total   = pairwise sum of var_j      (NumPy's 8-accumulator blocks of 128)
// No float copy of the sample is made.
#pragma once

#include <cstdint>
#include <vector>

namespace korvex::scale {

// NumPy's pairwise summation of a contiguous double array.
inline double pairwise_sum(const double *a, int64_t n) {
    if (n < 8) {
        double res = 0.0;
        for (int64_t i = 0; i < n; ++i)
            res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j)
            r[j] = a[j];
        int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j)
                r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            res += a[i];
        return res;
    }
    int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// Sum over columns of the population variance of rows `pick[0..n)` (all rows
// 0..n-1 when `pick` is null) of the row-major matrix `m` with `dim` columns.
// Products and sums are kept apart (no fused multiply-add), as NumPy rounds each.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
inline double code_variance_sum(const uint8_t *m, int64_t dim, const int64_t *pick, int64_t n) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
    if (n <= 0 || dim <= 0)
        return 0.0;
    const size_t d = static_cast<size_t>(dim);
    std::vector<uint64_t> sum(d, 0);
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t *row = m + (pick ? pick[i] : i) * dim;
        for (size_t j = 0; j < d; ++j)
            sum[j] += row[j];
    }
    const double count = static_cast<double>(n);
    std::vector<double> mean(d), acc(d, 0.0);
    for (size_t j = 0; j < d; ++j)
        mean[j] = static_cast<double>(sum[j]) / count;
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t *row = m + (pick ? pick[i] : i) * dim;
        for (size_t j = 0; j < d; ++j) {
            const double x = static_cast<double>(row[j]) - mean[j];
            const double sq = x * x;
            acc[j] += sq;
        }
    }
    for (size_t j = 0; j < d; ++j)
        acc[j] /= count;
    return pairwise_sum(acc.data(), dim);
}

}  // namespace korvex::scale
