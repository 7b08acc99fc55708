// Binary stage kernels (src/kernels/core_hamming.hpp), through their public
// contract only: sign bits, block distances at every SIMD level the CPU has,
// and the shortlist selector's (distance, position) order.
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

uint32_t reference_distance(const uint64_t *a, const uint64_t *b, int64_t nw) {
    uint32_t d = 0;
    for (int64_t w = 0; w < nw; ++w)
        for (uint64_t x = a[w] ^ b[w]; x; x &= x - 1)
            ++d;
    return d;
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

TEST(hamming_block_distances_agree_at_every_level) {
    std::mt19937_64 rng(5);
    for (int64_t nw : {1, 2, 3, 4, 5, 6, 8, 12, 16, 24}) {
        for (int64_t n : {0, 1, 3, 4, 5, 7, 8, 9, 16, 17, 33}) {
            std::vector<uint64_t> rows(static_cast<size_t>(n * nw)), q(static_cast<size_t>(nw));
            for (auto &w : rows)
                w = rng();
            for (auto &w : q)
                w = rng();
            if (n > 0)
                rows[0] = q[0];  // distance 0 within the first word
            for (simd::Level level : levels_here()) {
                std::vector<uint32_t> got(static_cast<size_t>(n) + 1, 12345u);
                hm::kernels_for(level).block(q.data(), rows.data(), n, nw, got.data());
                for (int64_t i = 0; i < n; ++i)
                    CHECK_EQ(got[i], reference_distance(q.data(), rows.data() + i * nw, nw));
                CHECK_EQ(got[n], 12345u);  // nothing written past the block
            }
        }
    }
}

TEST(hamming_collect_keeps_rows_below_and_the_first_at_the_threshold) {
    std::mt19937 rng(6);
    for (int round = 0; round < 200; ++round) {
        const int64_t n = round % 70;
        std::vector<uint32_t> d(static_cast<size_t>(n));
        for (auto &x : d)
            x = rng() % 6;
        const uint32_t t = static_cast<uint32_t>(round % 5);
        const int64_t left0 = round % 4;
        std::vector<uint64_t> want;
        int64_t want_left = left0;
        for (int64_t i = 0; i < n; ++i)
            if (d[i] < t || (d[i] == t && want_left-- > 0))
                want.push_back((static_cast<uint64_t>(d[i]) << 32) | static_cast<uint64_t>(i));
        for (simd::Level level : levels_here()) {
            std::vector<uint64_t> out(static_cast<size_t>(n) + 1);
            int64_t left = left0;
            const int64_t hits = hm::kernels_for(level).collect(d.data(), n, t, left, out.data());
            out.resize(static_cast<size_t>(hits));
            CHECK_EQ(out, want);
            CHECK_EQ(std::max<int64_t>(left, 0), std::max<int64_t>(want_left, 0));
        }
    }
}

TEST(hamming_selector_orders_by_distance_then_position) {
    std::mt19937 rng(7);
    const uint32_t max_dist = 64;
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
            one.offer_block(dist.data() + b0, std::min(step, n - b0), static_cast<uint32_t>(b0));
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
            sel[p].offer_block(dist.data() + r0, r1 - r0, static_cast<uint32_t>(r0));
            sel[p].compact(k);
        }
        for (int64_t p = 1; p < parts; ++p)
            sel[0].absorb(sel[p]);
        std::vector<int32_t> merged(static_cast<size_t>(width));
        sel[0].finish(merged.data(), nullptr, width);
        CHECK_EQ(merged, want);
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
    CHECK(hm::kernels_for(simd::Level::Portable).block == hm::block_portable);
}
