// Binary stage kernels (src/kernels/core_hamming.hpp), through their public
// contract only: sign bits, query forms and their weights, block distances and
// bound scans at every SIMD level the CPU has, sampled bounds, and the shortlist
// selector's (distance, position) order.
#include "check.hpp"
#include "core_hamming.hpp"
#include "korvex/cpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace hm = korvex::hamming;
namespace simd = korvex::simd;

namespace {

// Sum over mismatching bits of the bit's weight, the weights given per dimension.
uint32_t reference_distance(const uint64_t *a, const uint64_t *b, int64_t dim, const std::vector<uint32_t> &w) {
    uint32_t d = 0;
    for (int64_t j = 0; j < dim; ++j)
        if (((a[j / 64] ^ b[j / 64]) >> (j % 64)) & 1u)
            d += w[j];
    return d;
}

// A form from sign words and per-dimension weights of `planes` bits.
std::vector<uint64_t> make_form(const std::vector<uint64_t> &sign, const std::vector<uint32_t> &w, int planes) {
    const int64_t nw = static_cast<int64_t>(sign.size());
    std::vector<uint64_t> form(static_cast<size_t>(hm::form_words(nw, planes)), 0);
    std::copy(sign.begin(), sign.end(), form.begin());
    for (size_t j = 0; j < w.size(); ++j)
        for (int b = 0; b < planes; ++b)
            form[(1 + b) * nw + j / 64] |= static_cast<uint64_t>((w[j] >> b) & 1u) << (j % 64);
    return form;
}

std::vector<simd::Level> levels_here() {
    std::vector<simd::Level> out;
    for (simd::Level l : {simd::Level::Portable, simd::Level::Popcnt, simd::Level::Avx2, simd::Level::Avx512})
        if (static_cast<int>(l) <= static_cast<int>(simd::cpu_level()))
            out.push_back(l);
    return out;
}

// The shortlist the selector must produce: the `keep` smallest (distance, position)
// pairs in that order, then -1.
std::vector<int32_t> reference_shortlist(const std::vector<uint32_t> &dist, int64_t keep, int64_t width) {
    std::vector<int32_t> pos(dist.size());
    for (size_t i = 0; i < pos.size(); ++i)
        pos[i] = static_cast<int32_t>(i);
    std::stable_sort(pos.begin(), pos.end(), [&](int32_t a, int32_t b) { return dist[a] < dist[b]; });
    pos.resize(static_cast<size_t>(std::min<int64_t>(keep, static_cast<int64_t>(pos.size()))));
    pos.resize(static_cast<size_t>(width), -1);
    return pos;
}

}  // namespace

TEST(hamming_sign_bits_against_medians) {
    CHECK_EQ(hm::words_for(1), 1);
    CHECK_EQ(hm::words_for(64), 1);
    CHECK_EQ(hm::words_for(65), 2);
    const int64_t dim = 67;
    std::vector<float> x(dim, 1.0f), med(dim, 0.0f);
    x[0] = 0.0f;                                     // equal to its median: no bit
    x[1] = std::numeric_limits<float>::quiet_NaN();  // NaN compares false: no bit
    x[2] = -1.0f;
    std::vector<uint64_t> out(2, ~0ULL);
    hm::encode_row(x.data(), med.data(), dim, out.data());
    CHECK_EQ(out[0], ~0ULL << 3);
    CHECK_EQ(out[1], 0x7ULL);  // bits past the last dimension stay zero
}

TEST(hamming_query_weights_follow_the_distance_to_the_median) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> med = {0, 0, 0, 0, 0, 0, 1};
    // |q - m| = 0, 0.5, 1, 2, 3 (the largest finite: 3 levels up), NaN, inf.
    const std::vector<float> q = {0, -0.5f, 1, -2, 3, nan, inf};
    std::vector<uint32_t> w(q.size());
    hm::query_weights(q.data(), med.data(), 7, 2, w.data());
    CHECK_EQ(w, (std::vector<uint32_t>{0, 1, 1, 2, 3, 0, 3}));  // round half up, NaN 0, inf the top
    hm::query_weights(q.data(), med.data(), 7, 1, w.data());
    CHECK_EQ(w, std::vector<uint32_t>(7, 1u));  // one plane: Hamming
    const std::vector<float> on_median = {0, 0, 0, 0, 0, 0, 1};
    hm::query_weights(on_median.data(), med.data(), 7, 2, w.data());
    CHECK_EQ(w, std::vector<uint32_t>(7, 1u));  // nothing to scale by: every dimension counts 1

    // The form holds the sign bits, then the weights' bit planes.
    std::vector<uint32_t> scratch(q.size());
    std::vector<uint64_t> form(static_cast<size_t>(hm::form_words(1, 2)));
    hm::encode_query(q.data(), med.data(), 7, 2, scratch.data(), form.data());
    CHECK_EQ(form[0], 0x54ULL);  // dimensions 2, 4 and 6 lie above their medians
    CHECK_EQ(form[1], 0x56ULL);  // weight bit 0: weights 1, 1, 3, 3 at dimensions 1, 2, 4, 6
    CHECK_EQ(form[2], 0x58ULL);  // weight bit 1: weights 2, 3, 3 at dimensions 3, 4, 6

    CHECK_EQ(hm::planes_for(hm::Ranking::Hamming, 128), 1);
    CHECK_EQ(hm::planes_for(hm::Ranking::Weighted, 128), hm::kWeightBits);
    CHECK_EQ(hm::planes_for(hm::Ranking::Weighted, 100000), 1);  // distances kept below 2^16
    CHECK_EQ(hm::max_distance(128, 2), 384u);
}

TEST(hamming_query_weights_at_the_float_extremes) {
    const float tiny = std::numeric_limits<float>::denorm_min(), big = std::numeric_limits<float>::max();
    std::vector<uint32_t> w(4);
    // Every difference subnormal: weighed by their ratio, not all at the top.
    const std::vector<float> zero = {0, 0, 0, 0};
    const std::vector<float> sub = {0, tiny, 2 * tiny, 3 * tiny};
    hm::query_weights(sub.data(), zero.data(), 4, 2, w.data());
    CHECK_EQ(w, (std::vector<uint32_t>{0, 1, 2, 3}));
    // A difference beyond FLT_MAX is still the largest: the others weigh by it.
    const std::vector<float> med = {-big, 0, 0, 0};
    const std::vector<float> far = {big, big / 2, big / 4, 0};
    hm::query_weights(far.data(), med.data(), 4, 2, w.data());
    CHECK_EQ(w, (std::vector<uint32_t>{3, 1, 0, 0}));  // 0.75 and 0.375 of the top, rounded
}

TEST(hamming_block_distances_agree_at_every_level) {
    std::mt19937_64 rng(5);
    for (int planes : {1, 2, 3}) {
        for (int64_t nw : {1, 2, 3, 4, 5, 6, 8, 12, 16, 24}) {
            const int64_t dim = nw * 64 - (nw > 1 ? 7 : 0);
            for (int64_t n : {0, 1, 3, 4, 5, 7, 8, 9, 16, 17, 33}) {
                std::vector<uint64_t> rows(static_cast<size_t>(n * nw)), q(static_cast<size_t>(nw));
                for (auto &w : rows)
                    w = rng();
                for (auto &w : q)
                    w = rng();
                if (dim % 64) {  // unused bits of the last word stay zero, as encode_row leaves them
                    q[nw - 1] &= ~0ULL >> (64 - dim % 64);
                    for (int64_t i = 0; i < n; ++i)
                        rows[i * nw + nw - 1] &= ~0ULL >> (64 - dim % 64);
                }
                if (n > 0)
                    rows[0] = q[0];  // distance 0 within the first word
                std::vector<uint32_t> weight(static_cast<size_t>(dim));
                for (auto &x : weight)
                    x = planes == 1 ? 1u : static_cast<uint32_t>(rng() % (1u << planes));
                const auto form = make_form(q, weight, planes);
                for (simd::Level level : levels_here()) {
                    std::vector<uint32_t> got(static_cast<size_t>(n) + 1, 12345u);
                    hm::kernels_for(level).dist(form.data(), rows.data(), n, nw, planes, got.data());
                    for (int64_t i = 0; i < n; ++i)
                        CHECK_EQ(got[i], reference_distance(q.data(), rows.data() + i * nw, dim, weight));
                    CHECK_EQ(got[n], 12345u);  // nothing written past the block
                }
            }
        }
    }
}

TEST(hamming_scans_keep_the_rows_below_the_bound_in_row_order) {
    std::mt19937_64 rng(6);
    for (int round = 0; round < 300; ++round) {
        const int64_t nw = 1 + round % 5, n = round % 70, dim = nw * 64;
        const int planes = 1 + round % 3;
        std::vector<uint64_t> rows(static_cast<size_t>(n * nw)), q(static_cast<size_t>(nw));
        for (auto &w : q)
            w = rng();
        for (int64_t i = 0; i < n; ++i)  // rows near the query: a spread of small distances
            for (int64_t w = 0; w < nw; ++w)
                rows[i * nw + w] = q[w] ^ (rng() & rng() & rng() & rng());
        std::vector<uint32_t> weight(static_cast<size_t>(dim));
        for (auto &x : weight)
            x = planes == 1 ? 1u : static_cast<uint32_t>(rng() % (1u << planes));
        const auto form = make_form(q, weight, planes);
        std::vector<uint32_t> pos(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            pos[i] = static_cast<uint32_t>(1000 + 3 * i);
        const uint32_t first = static_cast<uint32_t>(round * 7);
        const uint32_t bound = static_cast<uint32_t>(rng() % (40 * nw * planes + 2));
        for (bool listed : {false, true}) {
            std::vector<uint64_t> want;
            for (int64_t i = 0; i < n; ++i) {
                const uint32_t d = reference_distance(q.data(), rows.data() + i * nw, dim, weight);
                if (d < bound)
                    want.push_back((static_cast<uint64_t>(d) << 32) | (listed ? pos[i] : first + i));
            }
            for (simd::Level level : levels_here()) {
                for (bool dense : {false, true}) {
                    std::vector<uint64_t> out(static_cast<size_t>(n + hm::kBelowSlack));
                    const int64_t hits = hm::kernels_for(level).scan(form.data(), rows.data(), n, nw, planes, bound,
                                                                     listed ? pos.data() : nullptr, first, dense,
                                                                     out.data());
                    out.resize(static_cast<size_t>(hits));
                    CHECK_EQ(out, want);
                }
            }
        }
    }
}

TEST(hamming_sample_bounds) {
    CHECK_EQ(hm::sample_size(127, 1000000), 0);   // narrow: the running bound settles within a block
    CHECK_EQ(hm::sample_size(4096, 1000000), 7813);
    CHECK_EQ(hm::sample_size(4096, 40000), 313);
    CHECK_EQ(hm::sample_size(128, 1000), 250);    // a quarter of the rows: still sampled
    CHECK_EQ(hm::sample_size(128, 999), 0);       // the sample would be more than a quarter of the rows
    CHECK_EQ(hm::sample_row(0, 4, 10), 0);
    CHECK_EQ(hm::sample_row(3, 4, 10), 7);
    // 1000 sample rows standing for 100000, width 6400: E = 64, rank 64 + 3 * 8 + 3 = 91.
    std::vector<uint32_t> d(1000), hist;
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint32_t>(i % 500);  // two rows at each distance 0..499
    CHECK_EQ(hm::sample_bound(d.data(), 1000, 6400, 100000, 600, hist), 46u);  // sample rank 91 is at 45
    CHECK_EQ(hm::sample_bound(d.data(), 1000, 100000, 100000, 600, hist), 601u);  // rank past the sample: no bound
}

TEST(hamming_selector_orders_by_distance_then_position) {
    std::mt19937 rng(7);
    const uint32_t max_dist = 64;
    auto offer = [](hm::Selector &sel, const std::vector<uint32_t> &dist, int64_t r0, int64_t r1) {
        std::vector<uint64_t> hits(static_cast<size_t>(r1 - r0 + hm::kBelowSlack));
        const int64_t n = hm::below_portable(dist.data() + r0, r1 - r0, sel.bound(), nullptr,
                                             static_cast<uint32_t>(r0), hits.data());
        sel.append(hits.data(), n);
    };
    for (int round = 0; round < 120; ++round) {
        const int64_t n = 1 + (round * 37) % 3000;
        std::vector<uint32_t> dist(static_cast<size_t>(n));
        for (auto &x : dist)
            x = rng() % (1 + round % 8);  // few distinct values: ties everywhere
        const int64_t k = 1 + (round * 13) % 700;
        const int64_t width = k + round % 3;  // wider than k: the tail pads with -1
        const auto want = reference_shortlist(dist, k, width);

        // One producer over every row, in blocks of varying length.
        hm::Selector one;
        one.reset(k, max_dist);
        for (int64_t b0 = 0, step = 1; b0 < n; b0 += step, step = step * 3 % 97 + 1)
            offer(one, dist, b0, std::min(n, b0 + step));
        std::vector<int32_t> ids(static_cast<size_t>(width)), dists(static_cast<size_t>(width));
        one.finish(ids.data(), dists.data(), width);
        CHECK_EQ(ids, want);
        for (int64_t j = 0; j < width; ++j)
            CHECK_EQ(dists[j], want[j] < 0 ? -1 : static_cast<int32_t>(dist[want[j]]));

        // Slices scanned separately and merged in position order give the same list.
        const int64_t parts = 1 + round % 4;
        std::vector<hm::Selector> sel(static_cast<size_t>(parts));
        for (int64_t p = 0; p < parts; ++p) {
            const int64_t r0 = n * p / parts, r1 = n * (p + 1) / parts;
            sel[p].reset(k, max_dist);
            offer(sel[p], dist, r0, r1);
            sel[p].compact(k);
        }
        for (int64_t p = 1; p < parts; ++p)
            sel[0].absorb(sel[p]);
        std::vector<int32_t> merged(static_cast<size_t>(width));
        sel[0].finish(merged.data(), nullptr, width);
        CHECK_EQ(merged, want);

        // A starting bound: only the rows below it count; with at least k of them the
        // list is the same, with fewer it holds just those (the caller then rescans).
        const uint32_t bound = static_cast<uint32_t>(round % 9);
        hm::Selector bounded;
        bounded.reset(k, max_dist, bound);
        offer(bounded, dist, 0, n);
        std::vector<uint32_t> below;
        for (uint32_t x : dist)
            below.push_back(x < bound ? x : max_dist + 1);
        const int64_t n_below = std::count_if(dist.begin(), dist.end(), [&](uint32_t x) { return x < bound; });
        CHECK_EQ(static_cast<int64_t>(bounded.size()) >= k, n_below >= k);  // how the caller tells
        if (n_below < k)
            CHECK_EQ(static_cast<int64_t>(bounded.size()), n_below);
        std::vector<int32_t> got(static_cast<size_t>(width));
        bounded.finish(got.data(), nullptr, width);
        CHECK_EQ(got, reference_shortlist(below, std::min(k, n_below), width));
    }
}

TEST(simd_override_only_ever_restricts) {
    CHECK(simd::parse_level(nullptr) == simd::Level::Avx512);
    CHECK(simd::parse_level("") == simd::Level::Avx512);
    CHECK(simd::parse_level("avx2") == simd::Level::Avx2);
    CHECK(simd::parse_level("popcnt") == simd::Level::Popcnt);
    CHECK(simd::parse_level("portable") == simd::Level::Portable);
    CHECK(simd::parse_level("AVX2") == simd::Level::Portable);  // a mistyped setting turns SIMD off
    CHECK(simd::parse_level("avx512 ") == simd::Level::Portable);
    setenv("KORVEX_SIMD", "portable", 1);
    CHECK(simd::active_level() == simd::Level::Portable);
    setenv("KORVEX_SIMD", "avx512", 1);
    CHECK(simd::active_level() == simd::cpu_level());
    unsetenv("KORVEX_SIMD");
    CHECK(hm::kernels_for(simd::Level::Portable).dist == hm::dist_portable);
}
