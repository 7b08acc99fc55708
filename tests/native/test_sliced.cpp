// Bit-sliced scans of the binary stage (src/kernels/core_sliced.hpp): the slices
// hold the same bits as the codes, and a sliced scan reports exactly the rows a
// row-major scan does, with the same distances, for any weights, signs, widths,
// bounds and masks of allowed rows.
#include "check.hpp"
#include "core_hamming.hpp"
#include "core_sliced.hpp"
#include "korvex/cpu.hpp"

#include <algorithm>
#include <random>
#include <vector>

namespace hm = korvex::hamming;
namespace hs = korvex::hamming::sliced;
namespace simd = korvex::simd;

namespace {

// Rows of `dim` random bits (unused bits of the last word zero, as encode_row leaves them).
std::vector<uint64_t> random_codes(std::mt19937_64 &rng, int64_t n, int64_t dim) {
    const int64_t nw = hm::words_for(dim);
    std::vector<uint64_t> codes(static_cast<size_t>(n * nw));
    for (auto &w : codes)
        w = rng();
    if (dim % 64)
        for (int64_t i = 0; i < n; ++i)
            codes[i * nw + nw - 1] &= ~0ULL >> (64 - dim % 64);
    return codes;
}

std::vector<uint64_t> sliced(const std::vector<uint64_t> &codes, int64_t n, int64_t dim) {
    std::vector<uint64_t> out(hs::slice_words(n, dim), 0xA5A5A5A5A5A5A5A5ull);  // every word is written
    hs::slice_blocks(codes.data(), n, hm::words_for(dim), dim, 0, hs::blocks_for(n), out.data());
    return out;
}

bool slice_bit(const std::vector<uint64_t> &s, int64_t dim, int64_t r, int64_t j) {
    const uint64_t w = s[static_cast<size_t>(((r / hs::kRows) * dim + j) * hs::kLanes + (r % hs::kRows) / 64)];
    return (w >> (r % 64)) & 1u;
}

// A form of `planes` planes with the given sign bits and per-dimension weights.
std::vector<uint64_t> make_form(const uint64_t *sign, const std::vector<uint32_t> &w, int64_t dim, int planes) {
    const int64_t nw = hm::words_for(dim);
    std::vector<uint64_t> form(static_cast<size_t>(hm::form_words(nw, planes)), 0);
    std::copy(sign, sign + nw, form.begin());
    for (int64_t j = 0; j < dim; ++j)
        for (int b = 0; b < planes; ++b)
            form[(1 + b) * nw + j / 64] |= static_cast<uint64_t>((w[j] >> b) & 1u) << (j % 64);
    return form;
}

}  // namespace

TEST(sliced_layout_holds_every_bit_and_follows_row_updates) {
    std::mt19937_64 rng(11);
    for (int64_t dim : {1, 63, 64, 65, 130}) {
        for (int64_t n : {1, 63, 64, 511, 512, 513, 1100}) {
            const auto codes = random_codes(rng, n, dim);
            auto s = sliced(codes, n, dim);
            const int64_t nw = hm::words_for(dim);
            bool same = true;
            for (int64_t r = 0; r < hs::blocks_for(n) * hs::kRows; ++r)
                for (int64_t j = 0; j < dim; ++j)
                    same &= slice_bit(s, dim, r, j) == (r < n && ((codes[r * nw + j / 64] >> (j % 64)) & 1u));
            CHECK(same);
            // One row rewritten in place, as update_vector does.
            const int64_t r = n / 2;
            std::vector<uint64_t> row = random_codes(rng, 1, dim);
            hs::slice_row(row.data(), dim, r, s.data());
            auto changed = codes;
            std::copy(row.begin(), row.end(), changed.begin() + r * nw);
            CHECK(s == sliced(changed, n, dim));
        }
    }
}

TEST(sliced_scans_match_row_major_scans) {
    if (!hs::sliced_available())
        return;  // nothing to compare on this CPU
    const hs::SlicedFn scan = hs::sliced_for(simd::cpu_level());
    std::mt19937_64 rng(12);
    for (int round = 0; round < 120; ++round) {
        const int64_t dim = std::vector<int64_t>{1, 5, 64, 100, 128, 200, 384, 1000}[round % 8];
        const int64_t n = std::vector<int64_t>{1, 100, 512, 700, 1536, 2100}[round % 6];
        const int planes = 1 + round % 2;
        const int64_t nw = hm::words_for(dim);
        const auto codes = random_codes(rng, n, dim);
        const auto s = sliced(codes, n, dim);
        // Weights from all zero to all at the top, and query signs from all clear to all set.
        std::vector<uint32_t> w(static_cast<size_t>(dim));
        const uint32_t top = (1u << planes) - 1u;
        for (auto &x : w)
            x = round % 5 == 0 ? top : round % 7 == 0 ? 0u : static_cast<uint32_t>(rng() % (top + 1));
        std::vector<uint64_t> sign = random_codes(rng, 1, dim);
        if (round % 3 == 1)
            std::fill(sign.begin(), sign.end(), 0);
        const auto form = make_form(sign.data(), w, dim, planes);
        hs::Program p;
        hs::program_of(form.data(), dim, planes, p);
        std::vector<uint32_t> d(static_cast<size_t>(n));
        hm::dist_portable(form.data(), codes.data(), n, nw, planes, d.data());
        std::vector<uint32_t> sorted = d;
        std::sort(sorted.begin(), sorted.end());
        // A mask of allowed rows: about half of them, none at all in the first block.
        std::vector<uint64_t> allow(static_cast<size_t>(hs::blocks_for(n) * hs::kLanes));
        for (size_t i = 0; i < allow.size(); ++i)
            allow[i] = i < static_cast<size_t>(hs::kLanes) && n > hs::kRows ? 0 : rng();
        for (uint32_t bound : {0u, 1u, sorted[0], sorted[n / 3], sorted[n - 1], sorted[n - 1] + 1, UINT32_MAX}) {
            // Whole range, and a part that starts at a block boundary and ends inside a block.
            for (int64_t b0 : {int64_t(0), std::min<int64_t>(1, hs::blocks_for(n) - 1)}) {
                const int64_t rows = b0 == 0 ? n : std::max<int64_t>(b0 * hs::kRows, n - 37);
                for (bool masked : {false, true}) {
                    std::vector<uint64_t> want;
                    for (int64_t i = b0 * hs::kRows; i < rows; ++i)
                        if (d[i] < bound && (!masked || ((allow[i / 64] >> (i % 64)) & 1u)))
                            want.push_back((static_cast<uint64_t>(d[i]) << 32) | static_cast<uint64_t>(i));
                    std::vector<uint64_t> got(static_cast<size_t>(hs::blocks_for(n) * hs::kRows));
                    got.resize(static_cast<size_t>(scan(p, s.data(), dim, b0, hs::blocks_for(rows), rows, bound,
                                                        masked ? allow.data() : nullptr, got.data())));
                    CHECK_EQ(got, want);
                }
            }
        }
    }
}

TEST(sliced_counters_hold_the_widest_rows_they_accept) {
    CHECK(hs::fits(43679));
    CHECK(!hs::fits(43700));
    if (!hs::sliced_available())
        return;
    // Every weight at the top: the most inputs, and the largest counter, a program can have.
    std::mt19937_64 rng(13);
    const int64_t dim = 43679, n = 600, nw = hm::words_for(dim);
    const auto codes = random_codes(rng, n, dim);
    const auto s = sliced(codes, n, dim);
    const std::vector<uint32_t> w(static_cast<size_t>(dim), 3u);
    const std::vector<uint64_t> sign = random_codes(rng, 1, dim);
    const auto form = make_form(sign.data(), w, dim, 2);
    hs::Program p;
    hs::program_of(form.data(), dim, 2, p);
    std::vector<uint32_t> d(static_cast<size_t>(n));
    hm::dist_portable(form.data(), codes.data(), n, nw, 2, d.data());
    std::vector<uint64_t> want;
    for (int64_t i = 0; i < n; ++i)
        want.push_back((static_cast<uint64_t>(d[i]) << 32) | static_cast<uint64_t>(i));
    std::vector<uint64_t> got(static_cast<size_t>(hs::blocks_for(n) * hs::kRows));
    got.resize(static_cast<size_t>(
        hs::sliced_for(simd::cpu_level())(p, s.data(), dim, 0, hs::blocks_for(n), n, UINT32_MAX, nullptr, got.data())));
    CHECK_EQ(got, want);
}
