// The numeric part of the search-depth tuner: one text retriever's tuning grid and
// the read-off of a text depth, a vector depth and an expected recall from it.
// No Python objects here, so a prediction runs without the interpreter lock.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvex {
namespace tuning {

constexpr double kCodeSteps = 65535.0;  // the largest 16-bit code
constexpr double kMissFloor = 1e-9;     // smallest miss rate the recall formula takes

// Axes are strictly ascending and every array has the shape the axes give it (the
// loader checks both), so every index below stays in range.
struct Grid {
    int64_t C = 0, K = 0, D = 0;
    std::vector<int64_t> cutoff, depth, needs_corpus, vector_k;
    std::vector<double> log_corpus, log_cutoff, log_depth, log_deepest, prices;
    std::vector<uint16_t> recall, log_value;  // [C, K, D]
    std::vector<float> at_deep_end, at_cutoff;  // [C, K]
    double recall_low = 0, recall_high = 0, value_low = 0, value_high = 0;
};

// The grid nodes that stand for one value on one axis, with their weights.
struct Bracket {
    int count = 1;
    int64_t node[2] = {0, 0};
    double weight[2] = {1.0, 0.0};
};

// Brackets x on L >= 2 ascending nodes; outside the axis the two end nodes
// extrapolate linearly (one weight negative).
inline Bracket bracket(double x, const double *a, int64_t L) {
    const int64_t lo = std::lower_bound(a, a + L, x) - a;
    const int64_t hi = std::min<int64_t>(std::max<int64_t>(lo, 1), L - 1);
    Bracket b;
    const double span = a[hi] - a[hi - 1];
    if (span == 0) {
        b.node[0] = hi - 1;
        return b;
    }
    const double f = (x - a[hi - 1]) / span;
    if (f == 0) {
        b.node[0] = hi - 1;
    } else if (f == 1) {
        b.node[0] = hi;
    } else {
        b.count = 2;
        b.node[0] = hi - 1;
        b.node[1] = hi;
        b.weight[0] = 1 - f;
        b.weight[1] = f;
    }
    return b;
}

// Piecewise-linear interpolation held at both ends (no extrapolation), with the
// NaN fallbacks of NumPy's interp.
inline double interp(double x, const double *xs, const double *ys, int64_t m) {
    if (x < xs[0])
        return ys[0];
    if (x > xs[m - 1])
        return ys[m - 1];
    int64_t j = (std::upper_bound(xs, xs + m, x) - xs) - 1;
    if (j < 0)
        j = 0;
    if (j >= m - 1 || x == xs[j])
        return ys[j];
    const double s = (ys[j + 1] - ys[j]) / (xs[j + 1] - xs[j]);
    double y = s * (x - xs[j]) + ys[j];
    if (std::isnan(y)) {
        y = s * (x - xs[j + 1]) + ys[j + 1];
        if (std::isnan(y) && ys[j] == ys[j + 1])
            y = ys[j];
    }
    return y;
}

// Nearest integer, halves to the even neighbour. False when the value is not a
// finite number inside the signed 64-bit range.
inline bool round_even(double x, int64_t &out) {
    constexpr double two63 = 9223372036854775808.0;
    if (!(x > -two63 && x < two63))
        return false;
    if (std::fabs(x) >= 4503599627370496.0) {  // 2^52: already whole
        out = static_cast<int64_t>(x);
        return true;
    }
    const double fl = std::floor(x);
    const double diff = x - fl;
    double r;
    if (diff > 0.5)
        r = fl + 1;
    else if (diff < 0.5)
        r = fl;
    else
        r = std::fmod(fl, 2.0) == 0 ? fl : fl + 1;
    out = static_cast<int64_t>(r);
    return true;
}

inline size_t at3(const Grid &g, int64_t c, int64_t q) { return static_cast<size_t>((c * g.K + q) * g.D); }

// Text depth at which one more candidate stops buying `price` of recall; +inf when
// the value never falls that low within the grid, NaN for a NaN price.
inline double depth_worth_paying_for(const Grid &g, const Bracket &cb, const Bracket &qb, double *scratch,
                                     double price) {
    const int64_t D = g.D;
    double *v = scratch;
    std::fill(v, v + D, 0.0);
    for (int i = 0; i < cb.count; ++i)
        for (int j = 0; j < qb.count; ++j) {
            const double w = cb.weight[i] * qb.weight[j];
            const uint16_t *codes = g.log_value.data() + at3(g, cb.node[i], qb.node[j]);
            for (int64_t t = 0; t < D; ++t)
                v[t] += w * static_cast<double>(codes[t]);
        }
    const double step = (g.value_high - g.value_low) / kCodeSteps;
    for (int64_t t = 0; t < D; ++t)
        v[t] = v[t] * step + g.value_low;
    const int64_t peak = std::max_element(v, v + D) - v;  // first of equal maxima
    const double x = std::log(price);
    if (std::isnan(x))
        return std::numeric_limits<double>::quiet_NaN();
    if (x >= v[peak])
        return static_cast<double>(g.depth[static_cast<size_t>(peak)]);
    if (x <= v[D - 1])
        return std::numeric_limits<double>::infinity();
    const int64_t m = D - peak;
    double *rv = scratch + D, *rl = scratch + 2 * D;
    for (int64_t i = 0; i < m; ++i) {
        rv[i] = v[D - 1 - i];
        rl[i] = g.log_depth[static_cast<size_t>(D - 1 - i)];
    }
    return std::exp(interp(x, rv, rl, m));
}

inline double deep_end(const Grid &g, const Bracket &cb) {
    double s = 0;
    for (int i = 0; i < cb.count; ++i)
        s += cb.weight[i] * g.log_deepest[static_cast<size_t>(cb.node[i])];
    return std::exp(s);
}

enum Status { kFromGrid = 0, kDeepEnd = 1, kAtCutoff = 2 };

// Text depth held between the cutoff and the deep end. False when the depth chosen
// does not fit in 64 bits.
inline bool text_k_for(const Grid &g, const Bracket &cb, const Bracket &qb, int64_t k, int &status, double *scratch,
                       double price, int64_t &out) {
    const double d = depth_worth_paying_for(g, cb, qb, scratch, price);
    int64_t e = 0;
    const bool e_fits = round_even(deep_end(g, cb), e);
    const double e_cmp = e_fits ? static_cast<double>(e) : deep_end(g, cb);
    if (std::isnan(d) || d > e_cmp) {  // a price that says nothing takes the deep end
        status = kDeepEnd;
        out = e;
        return e_fits;
    }
    if (d < static_cast<double>(k)) {
        status = kAtCutoff;
        out = k;
        return true;
    }
    status = kFromGrid;
    return round_even(d, out);
}

// Vector depth: linear over the raw cutoff nodes, extended beyond both ends.
inline bool vector_k_at(const Grid &g, int64_t k, int64_t &out) {
    const int64_t K = g.K;
    const int64_t *c = g.cutoff.data();
    const int64_t lo = std::lower_bound(c, c + K, k) - c;
    const int64_t hi = std::min<int64_t>(std::max<int64_t>(lo, 1), K - 1);
    const double span = static_cast<double>(c[hi]) - static_cast<double>(c[hi - 1]);
    const double f = span == 0 ? 0.0 : (static_cast<double>(k) - static_cast<double>(c[hi - 1])) / span;
    const double lo_v = static_cast<double>(g.vector_k[static_cast<size_t>(hi - 1)]);
    const double hi_v = static_cast<double>(g.vector_k[static_cast<size_t>(hi)]);
    return round_even((hi_v - lo_v) * f + lo_v, out);
}

// Expected recall of a prediction; false when the model states none for a corpus
// of n passages at this cutoff.
inline bool recall_at(const Grid &g, const Bracket &cb, const Bracket &qb, int64_t n, int64_t text_depth, int status,
                      double *scratch, double &recall) {
    int64_t need = g.needs_corpus[static_cast<size_t>(qb.node[0])];
    if (qb.count == 2)
        need = std::max(need, g.needs_corpus[static_cast<size_t>(qb.node[1])]);
    if (n < need)
        return false;
    const double ld = std::log(static_cast<double>(text_depth < 1 ? 1 : text_depth));
    const double step = (g.recall_high - g.recall_low) / kCodeSteps;
    double m = 0;
    for (int i = 0; i < cb.count; ++i)
        for (int j = 0; j < qb.count; ++j) {
            const size_t cq = static_cast<size_t>(cb.node[i] * g.K + qb.node[j]);
            double r;
            if (status == kDeepEnd) {
                r = g.at_deep_end[cq];
            } else if (status == kAtCutoff) {
                r = g.at_cutoff[cq];
            } else {
                const uint16_t *codes = g.recall.data() + at3(g, cb.node[i], qb.node[j]);
                for (int64_t t = 0; t < g.D; ++t)
                    scratch[t] = static_cast<double>(codes[t]) * step + g.recall_low;
                r = interp(ld, g.log_depth.data(), scratch, g.D);
            }
            const double miss = 1 - r;
            m = m + (cb.weight[i] * qb.weight[j]) * std::log(miss > kMissFloor ? miss : kMissFloor);
        }
    // Miss rates extrapolated beyond the corpus axis can exceed 1; a recall is never
    // below 0.
    recall = std::max(0.0, 1 - std::exp(m));
    return true;
}

}  // namespace tuning
}  // namespace korvex
