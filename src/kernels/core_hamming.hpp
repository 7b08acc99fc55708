// Hamming kernels of the binary stage: sign bits against per-dimension medians,
// block popcount distances (portable / popcnt / AVX2 / AVX-512 chosen at run time)
// and a top-k selector with deterministic ties. No Python objects in here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "korvex/cpu.hpp"

#ifdef KORVEX_X86
#include <immintrin.h>
#endif

namespace korvex::hamming {

inline int64_t words_for(int64_t dim) { return (dim + 63) / 64; }

// Bit j of a row is set when value j lies strictly above the median of
// dimension j. NaN compares false and so sets no bit. Unused bits of the last
// word stay zero, which keeps popcounts exact.
inline void encode_row(const float *x, const float *med, int64_t dim, uint64_t *out) {
    const int64_t nw = words_for(dim);
    for (int64_t w = 0; w < nw; ++w) {
        uint64_t word = 0;
        const int64_t base = w * 64;
        const int64_t end = std::min<int64_t>(64, dim - base);
        for (int64_t b = 0; b < end; ++b)
            word |= static_cast<uint64_t>(x[base + b] > med[base + b]) << b;
        out[w] = word;
    }
}

// ---------------------------------------------------------------------------
// Block distances: out[i] = popcount(q XOR rows[i]) for n rows of nw words.
using BlockFn = void (*)(const uint64_t *q, const uint64_t *rows, int64_t n, int64_t nw, uint32_t *out);

inline uint32_t popcount_portable(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<uint32_t>((x * 0x0101010101010101ULL) >> 56);
}

inline void block_portable(const uint64_t *q, const uint64_t *rows, int64_t n, int64_t nw, uint32_t *out) {
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t *r = rows + i * nw;
        uint32_t d = 0;
        for (int64_t w = 0; w < nw; ++w)
            d += popcount_portable(q[w] ^ r[w]);
        out[i] = d;
    }
}

#ifdef KORVEX_X86
template <int NW>
__attribute__((target("popcnt"))) inline void block_popcnt_fixed(const uint64_t *q, const uint64_t *rows, int64_t n,
                                                                  uint32_t *out) {
    uint64_t qq[NW];
    for (int w = 0; w < NW; ++w)
        qq[w] = q[w];
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t *r = rows + i * NW;
        uint32_t d = 0;
        for (int w = 0; w < NW; ++w)
            d += static_cast<uint32_t>(__builtin_popcountll(qq[w] ^ r[w]));
        out[i] = d;
    }
}

__attribute__((target("popcnt"))) inline void block_popcnt(const uint64_t *q, const uint64_t *rows, int64_t n,
                                                            int64_t nw, uint32_t *out) {
    switch (nw) {
    case 1: return block_popcnt_fixed<1>(q, rows, n, out);
    case 2: return block_popcnt_fixed<2>(q, rows, n, out);
    case 3: return block_popcnt_fixed<3>(q, rows, n, out);
    case 4: return block_popcnt_fixed<4>(q, rows, n, out);
    case 6: return block_popcnt_fixed<6>(q, rows, n, out);
    case 8: return block_popcnt_fixed<8>(q, rows, n, out);
    case 12: return block_popcnt_fixed<12>(q, rows, n, out);
    case 16: return block_popcnt_fixed<16>(q, rows, n, out);
    default: break;
    }
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t *r = rows + i * nw;
        uint32_t d = 0;
        for (int64_t w = 0; w < nw; ++w)
            d += static_cast<uint32_t>(__builtin_popcountll(q[w] ^ r[w]));
        out[i] = d;
    }
}

// AVX2: nibble lookup popcount (vpshufb), byte counts summed per 64-bit lane
// with vpsadbw. Rows of 2 words go two per register, rows of 4k words one
// 32-byte chunk at a time; other widths fall back to popcnt.
__attribute__((target("avx2"))) inline __m256i popcnt_bytes_avx2(__m256i v) {
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256i lo = _mm256_and_si256(v, low);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    return _mm256_add_epi8(_mm256_shuffle_epi8(lut, lo), _mm256_shuffle_epi8(lut, hi));
}

__attribute__((target("avx2,popcnt"))) inline void block_avx2(const uint64_t *q, const uint64_t *rows, int64_t n,
                                                               int64_t nw, uint32_t *out) {
    const __m256i zero = _mm256_setzero_si256();
    if (nw == 2) {
        const __m256i qv = _mm256_setr_epi64x((long long)q[0], (long long)q[1], (long long)q[0], (long long)q[1]);
        int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows + i * 2));
            __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows + i * 2 + 4));
            a = _mm256_sad_epu8(popcnt_bytes_avx2(_mm256_xor_si256(a, qv)), zero);  // [r0w0 r0w1 r1w0 r1w1]
            b = _mm256_sad_epu8(popcnt_bytes_avx2(_mm256_xor_si256(b, qv)), zero);  // [r2w0 r2w1 r3w0 r3w1]
            // Add each row's two words: lanes (0,1) and (2,3) of a and b.
            __m256i lo = _mm256_unpacklo_epi64(a, b);  // [r0w0 r2w0 r1w0 r3w0]
            __m256i hi = _mm256_unpackhi_epi64(a, b);  // [r0w1 r2w1 r1w1 r3w1]
            __m256i s = _mm256_add_epi64(lo, hi);      // [r0 r2 r1 r3]
            s = _mm256_permute4x64_epi64(s, 0xD8);     // [r0 r1 r2 r3]
            const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
            __m256i packed = _mm256_permutevar8x32_epi32(s, pick);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm256_castsi256_si128(packed));
        }
        for (; i < n; ++i)
            out[i] = static_cast<uint32_t>(__builtin_popcountll(q[0] ^ rows[i * 2]) +
                                           __builtin_popcountll(q[1] ^ rows[i * 2 + 1]));
        return;
    }
    if (nw % 4 == 0) {
        for (int64_t i = 0; i < n; ++i) {
            const uint64_t *r = rows + i * nw;
            __m256i acc = zero;
            for (int64_t w = 0; w < nw; w += 4) {
                __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(r + w)),
                                             _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + w)));
                acc = _mm256_add_epi64(acc, _mm256_sad_epu8(popcnt_bytes_avx2(v), zero));
            }
            __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
            out[i] = static_cast<uint32_t>(_mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1));
        }
        return;
    }
    block_popcnt(q, rows, n, nw, out);
}

// AVX-512 with VPOPCNTDQ: a 64-bit popcount per lane, four 2-word rows per register.
__attribute__((target("avx512f,avx512vpopcntdq,avx2,popcnt"))) inline void block_avx512(const uint64_t *q,
                                                                                         const uint64_t *rows,
                                                                                         int64_t n, int64_t nw,
                                                                                         uint32_t *out) {
    if (nw == 2) {
        const __m512i qv = _mm512_setr_epi64((long long)q[0], (long long)q[1], (long long)q[0], (long long)q[1],
                                             (long long)q[0], (long long)q[1], (long long)q[0], (long long)q[1]);
        const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
        const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
        int64_t i = 0;
        for (; i + 8 <= n; i += 8) {
            __m512i a = _mm512_popcnt_epi64(
                _mm512_xor_si512(_mm512_loadu_si512(reinterpret_cast<const void *>(rows + i * 2)), qv));
            __m512i b = _mm512_popcnt_epi64(
                _mm512_xor_si512(_mm512_loadu_si512(reinterpret_cast<const void *>(rows + i * 2 + 8)), qv));
            __m512i s = _mm512_add_epi64(_mm512_permutex2var_epi64(a, even, b), _mm512_permutex2var_epi64(a, odd, b));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm512_cvtepi64_epi32(s));
        }
        for (; i < n; ++i)
            out[i] = static_cast<uint32_t>(__builtin_popcountll(q[0] ^ rows[i * 2]) +
                                           __builtin_popcountll(q[1] ^ rows[i * 2 + 1]));
        return;
    }
    if (nw == 1) {
        const __m512i qv = _mm512_set1_epi64((long long)q[0]);
        int64_t i = 0;
        for (; i + 8 <= n; i += 8) {
            __m512i a = _mm512_popcnt_epi64(
                _mm512_xor_si512(_mm512_loadu_si512(reinterpret_cast<const void *>(rows + i)), qv));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm512_cvtepi64_epi32(a));
        }
        for (; i < n; ++i)
            out[i] = static_cast<uint32_t>(__builtin_popcountll(q[0] ^ rows[i]));
        return;
    }
    if (nw % 8 == 0) {
        for (int64_t i = 0; i < n; ++i) {
            const uint64_t *r = rows + i * nw;
            __m512i acc = _mm512_setzero_si512();
            for (int64_t w = 0; w < nw; w += 8)
                acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_xor_si512(
                                                _mm512_loadu_si512(reinterpret_cast<const void *>(r + w)),
                                                _mm512_loadu_si512(reinterpret_cast<const void *>(q + w)))));
            out[i] = static_cast<uint32_t>(_mm512_reduce_add_epi64(acc));
        }
        return;
    }
    block_avx2(q, rows, n, nw, out);
}
#endif

// ---------------------------------------------------------------------------
// Hits of a block for the counted shortlist: (distance << 32 | index) of every
// row below the threshold t, and of rows at t while `left` lasts, in row order.
// Returns how many were written to `out` (room for n + 1 entries).
using CollectFn = int64_t (*)(const uint32_t *d, int64_t n, uint32_t t, int64_t &left, uint64_t *out);

inline int64_t collect_portable(const uint32_t *d, int64_t n, uint32_t t, int64_t &left, uint64_t *out) {
    int64_t hits = 0;
    for (int64_t i0 = 0; i0 < n; i0 += 16) {
        const int64_t i1 = std::min(n, i0 + 16);
        uint32_t any = 0;
        for (int64_t i = i0; i < i1; ++i)
            any |= static_cast<uint32_t>(d[i] <= t);
        if (!any)
            continue;
        // Branch-free: whether a row is a hit is hard to predict.
        for (int64_t i = i0; i < i1; ++i) {
            const uint32_t di = d[i];
            const int64_t at = di == t;
            const int64_t keep = static_cast<int64_t>(di < t) | (at & static_cast<int64_t>(left > 0));
            out[hits] = (static_cast<uint64_t>(di) << 32) | static_cast<uint64_t>(i);
            hits += keep;
            left -= at & keep;
        }
    }
    return hits;
}

#ifdef KORVEX_X86
// AVX-512: sixteen rows per compare, hits written with compress-stores.
__attribute__((target("avx512f,popcnt"))) inline int64_t collect_avx512(const uint32_t *d, int64_t n, uint32_t t,
                                                                         int64_t &left, uint64_t *out) {
    int64_t hits = 0;
    const __m512i tv = _mm512_set1_epi32(static_cast<int>(t));
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i v = _mm512_loadu_si512(reinterpret_cast<const void *>(d + i));
        const __mmask16 le = _mm512_cmple_epu32_mask(v, tv);
        if (!le)
            continue;
        __mmask16 eq = _mm512_cmpeq_epu32_mask(v, tv);
        const __mmask16 lt = static_cast<__mmask16>(le & ~eq);
        int64_t n_eq = __builtin_popcount(eq);
        if (n_eq > left) {  // only the first `left` rows at the threshold
            unsigned m = eq, keep = 0;
            for (int64_t r = left > 0 ? left : 0; r > 0; --r) {
                const unsigned low = m & (0u - m);
                keep |= low;
                m ^= low;
            }
            eq = static_cast<__mmask16>(keep);
            n_eq = left > 0 ? left : 0;
        }
        left -= n_eq;
        const unsigned sel = static_cast<unsigned>(lt | eq);
        const __m512i idx = _mm512_add_epi32(lanes, _mm512_set1_epi32(static_cast<int>(i)));
        const __m512i lo = _mm512_or_si512(_mm512_slli_epi64(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(v)), 32),
                                           _mm512_cvtepu32_epi64(_mm512_castsi512_si256(idx)));
        const __m512i hi =
            _mm512_or_si512(_mm512_slli_epi64(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(v, 1)), 32),
                            _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(idx, 1)));
        _mm512_mask_compressstoreu_epi64(out + hits, static_cast<__mmask8>(sel & 0xFF), lo);
        hits += __builtin_popcount(sel & 0xFF);
        _mm512_mask_compressstoreu_epi64(out + hits, static_cast<__mmask8>(sel >> 8), hi);
        hits += __builtin_popcount(sel >> 8);
    }
    for (; i < n; ++i) {
        const uint32_t di = d[i];
        const int64_t at = di == t;
        const int64_t keep = static_cast<int64_t>(di < t) | (at & static_cast<int64_t>(left > 0));
        out[hits] = (static_cast<uint64_t>(di) << 32) | static_cast<uint64_t>(i);
        hits += keep;
        left -= at & keep;
    }
    return hits;
}
#endif

// The kernels of one SIMD level (korvex/cpu.hpp), resolved once per search.
struct Kernels {
    BlockFn block = block_portable;
    CollectFn collect = collect_portable;
};

inline Kernels kernels_for(simd::Level level) {
    Kernels k;
#ifdef KORVEX_X86
    switch (level) {
    case simd::Level::Avx512:
        k.block = block_avx512;
        k.collect = collect_avx512;
        break;
    case simd::Level::Avx2: k.block = block_avx2; break;
    case simd::Level::Popcnt: k.block = block_popcnt; break;
    default: break;
    }
#else
    (void)level;
#endif
    return k;
}

// ---------------------------------------------------------------------------
// Top-k selector over (distance, position) pairs offered in ascending position
// order. Ties on distance go to the smaller position, so the result is the same
// whatever the order of the blocks or the number of threads, as long as every
// producer offers its positions ascending and partial results are merged in
// position order.
//
// Entries are packed as (distance << 32 | position); the buffer stays in offer
// order (ascending position). When it fills, a histogram of distances finds the
// k-th smallest distance t; entries below t stay, and entries equal to t stay in
// position order until k are kept. Later offers then need a distance below t.
class Selector {
public:
    void reset(int64_t k, uint32_t max_dist) {
        k_ = k;
        max_dist_ = max_dist;
        bound_ = max_dist + 1;
        cap_ = k + std::max<int64_t>(k, 1024);
        buf_.clear();
        buf_.reserve(static_cast<size_t>(cap_));
    }
    int64_t k() const { return k_; }
    uint32_t bound() const { return bound_; }
    size_t size() const { return buf_.size(); }
    const std::vector<uint64_t> &entries() const { return buf_; }

    // Offers every entry of a block whose distance is below the current bound.
    void offer_block(const uint32_t *dist, int64_t n, uint32_t first_pos) {
        if (k_ <= 0)
            return;
        int64_t i = 0;
        while (i < n) {
            // Skip runs of 16 with nothing below the bound (the common case once full).
            if (i + 16 <= n) {
                uint32_t any = 0;
                const uint32_t b = bound_;
                for (int j = 0; j < 16; ++j)
                    any |= static_cast<uint32_t>(dist[i + j] < b);
                if (!any) {
                    i += 16;
                    continue;
                }
                for (int j = 0; j < 16; ++j, ++i)
                    if (dist[i] < bound_)
                        push(dist[i], first_pos + static_cast<uint32_t>(i));
                continue;
            }
            if (dist[i] < bound_)
                push(dist[i], first_pos + static_cast<uint32_t>(i));
            ++i;
        }
    }

    void offer(uint32_t dist, uint32_t pos) {
        if (k_ > 0 && dist < bound_)
            push(dist, pos);
    }

    // Appends another selector's entries; theirs must all come after ours in position order.
    void absorb(const Selector &other) {
        for (uint64_t e : other.buf_)
            offer(static_cast<uint32_t>(e >> 32), static_cast<uint32_t>(e & 0xFFFFFFFFu));
    }

    // Writes at most `width` entries sorted by (distance, position); -1 pads the row.
    void finish(int32_t *ids, int32_t *dists, int64_t width) {
        if (static_cast<int64_t>(buf_.size()) > k_)
            compact(k_);
        // Counting sort by distance; stable, so positions stay ascending within a distance.
        histogram();
        int64_t run = 0;
        for (size_t j = 0; j < hist_.size(); ++j) {  // counts -> first slot of each distance
            const int64_t c = hist_[j];
            hist_[j] = run;
            run += c;
        }
        sorted_.resize(buf_.size());
        for (uint64_t e : buf_)
            sorted_[hist_[e >> 32]++] = e;
        const int64_t m = std::min<int64_t>(width, static_cast<int64_t>(sorted_.size()));
        for (int64_t j = 0; j < m; ++j) {
            ids[j] = static_cast<int32_t>(sorted_[j] & 0xFFFFFFFFu);
            if (dists)
                dists[j] = static_cast<int32_t>(sorted_[j] >> 32);
        }
        for (int64_t j = m; j < width; ++j) {
            ids[j] = -1;
            if (dists)
                dists[j] = -1;
        }
    }

    // Keeps the `keep` best entries in position order and tightens the bound.
    void compact(int64_t keep) {
        if (static_cast<int64_t>(buf_.size()) <= keep && static_cast<int64_t>(buf_.size()) < k_)
            return;
        histogram();
        int64_t below = 0;
        uint32_t t = 0;
        for (; t <= max_dist_; ++t) {
            if (below + hist_[t] >= keep)
                break;
            below += hist_[t];
        }
        int64_t take_at_t = keep - below;
        // Branch-free: whether an entry stays is close to a coin toss near the threshold.
        size_t out = 0;
        uint64_t *b = buf_.data();
        const size_t n = buf_.size();
        for (size_t i = 0; i < n; ++i) {
            const uint64_t e = b[i];
            const uint32_t d = static_cast<uint32_t>(e >> 32);
            const int64_t eq = d == t;
            const int64_t stay = static_cast<int64_t>(d < t) | (eq & static_cast<int64_t>(take_at_t > 0));
            b[out] = e;
            out += static_cast<size_t>(stay);
            take_at_t -= eq & stay;
        }
        buf_.resize(out);
        if (static_cast<int64_t>(out) >= k_)
            bound_ = t;
    }

private:
    // Distance counts of the buffer into hist_ (max_dist_ + 1 bins). Four interleaved
    // counters break the store-to-load chains that runs of equal distances cause.
    void histogram() {
        const size_t bins = static_cast<size_t>(max_dist_) + 1;
        hist4_.assign(4 * bins, 0);
        const uint64_t *b = buf_.data();
        const size_t n = buf_.size();
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++hist4_[b[i] >> 32];
            ++hist4_[bins + (b[i + 1] >> 32)];
            ++hist4_[2 * bins + (b[i + 2] >> 32)];
            ++hist4_[3 * bins + (b[i + 3] >> 32)];
        }
        for (; i < n; ++i)
            ++hist4_[b[i] >> 32];
        hist_.resize(bins);
        for (size_t j = 0; j < bins; ++j)
            hist_[j] = hist4_[j] + hist4_[bins + j] + hist4_[2 * bins + j] + hist4_[3 * bins + j];
    }

    void push(uint32_t dist, uint32_t pos) {
        buf_.push_back((static_cast<uint64_t>(dist) << 32) | pos);
        if (static_cast<int64_t>(buf_.size()) >= cap_)
            compact(k_);
    }

    int64_t k_ = 0;
    int64_t cap_ = 0;
    uint32_t max_dist_ = 0;
    uint32_t bound_ = 1;
    std::vector<uint64_t> buf_;
    std::vector<int64_t> hist_;
    std::vector<uint32_t> hist4_;
    std::vector<uint64_t> sorted_;
};

}  // namespace korvex::hamming
