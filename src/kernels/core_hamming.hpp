// Kernels of the binary stage: sign bits against per-dimension medians, query
// forms that weigh each mismatching bit, block distances by popcount over bit
// planes (portable / popcnt / AVX2 / AVX-512 chosen at run time), and a top-k
// selector with deterministic ties. No Python objects in here.
#pragma once

#include <algorithm>
#include <cmath>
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
// Query forms.
//
// Rows are stored as sign bits only; the query keeps more. A row on the other
// side of the median in a dimension where the query lies far from the median
// is much further from the query than one where the query sits next to it, so
// the weighted ranking charges a mismatch in dimension j the query's distance
// |q_j - m_j| to the median, quantised to kWeightBits bits (the farthest
// dimension gets 2^kWeightBits - 1). The Hamming ranking charges 1 per bit.
// Two bits keep nearly all of what finer weights gain (at a million rows a
// 4096-row shortlist holds 99.2% of the true ten nearest, against 99.5% with
// three bits and 93% with Hamming distance) at two popcounts per word.
//
// A form is (1 + planes) * nw words: the query's sign bits, then plane b holding
// bit b of every dimension's weight, so that
//     distance = sum over b of 2^b * popcount((sign XOR row) AND plane_b).
// Hamming is one plane with every dimension's bit set.
constexpr int kWeightBits = 2;

enum class Ranking { Hamming, Weighted };

// Planes of a form: kWeightBits for the weighted ranking while every distance
// stays below 2^16 (up to 21845 dimensions), fewer for wider rows, so that the
// selector's histogram of distances stays small; one for Hamming. A single
// plane weighs every dimension 1, which is Hamming.
inline int planes_for(Ranking ranking, int64_t dim) {
    if (ranking == Ranking::Hamming)
        return 1;
    for (int p = kWeightBits; p > 1; --p)
        if (dim * ((int64_t(1) << p) - 1) < 65536)
            return p;
    return 1;
}

inline int64_t form_words(int64_t nw, int planes) { return (1 + static_cast<int64_t>(planes)) * nw; }

// The largest distance a form of `planes` planes can give over `dim` dimensions.
inline uint32_t max_distance(int64_t dim, int planes) {
    return static_cast<uint32_t>(dim) * ((1u << planes) - 1u);
}

// Integer weight of every dimension of a query (the values that go into the planes):
//   a_j = |q_j - m_j|, amax = the largest finite a_j, scale = top / amax,
//   w_j = 0 when a_j * scale + 0.5 is below 1 or NaN, else min(top, floor(a_j * scale + 0.5)).
// A query on every median (amax = 0) weighs every dimension 1. The step runs in
// double: the difference of two finite floats can exceed FLT_MAX (it would become
// inf and drop out of the maximum), and top / amax overflows float when every
// difference is subnormal (every mismatch would then weigh the top).
inline void query_weights(const float *q, const float *med, int64_t dim, int planes, uint32_t *w) {
    const uint32_t top = (1u << planes) - 1u;
    if (planes == 1) {
        std::fill(w, w + dim, 1u);
        return;
    }
    auto diff = [&](int64_t j) { return std::fabs(static_cast<double>(q[j]) - static_cast<double>(med[j])); };
    double amax = 0.0;
    for (int64_t j = 0; j < dim; ++j) {
        const double a = diff(j);
        if (std::isfinite(a) && a > amax)
            amax = a;
    }
    if (!(amax > 0.0)) {
        std::fill(w, w + dim, 1u);
        return;
    }
    const double scale = static_cast<double>(top) / amax;
    for (int64_t j = 0; j < dim; ++j) {
        const double v = diff(j) * scale + 0.5;
        w[j] = !(v >= 1.0) ? 0u : (v >= static_cast<double>(top) ? top : static_cast<uint32_t>(v));
    }
}

// The form of one query; `weights` is scratch of `dim` entries.
inline void encode_query(const float *q, const float *med, int64_t dim, int planes, uint32_t *weights,
                         uint64_t *out) {
    const int64_t nw = words_for(dim);
    encode_row(q, med, dim, out);
    query_weights(q, med, dim, planes, weights);
    uint64_t *plane = out + nw;
    std::fill(plane, plane + planes * nw, uint64_t(0));
    for (int64_t j = 0; j < dim; ++j)
        for (int b = 0; b < planes; ++b)
            plane[b * nw + j / 64] |= static_cast<uint64_t>((weights[j] >> b) & 1u) << (j % 64);
}

// ---------------------------------------------------------------------------
// Block distances: out[i] = distance of the form to rows[i], for n rows of nw words.
using DistFn = void (*)(const uint64_t *form, const uint64_t *rows, int64_t n, int64_t nw, int planes,
                        uint32_t *out);

inline uint32_t popcount_portable(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<uint32_t>((x * 0x0101010101010101ULL) >> 56);
}

inline uint32_t distance_portable(const uint64_t *form, const uint64_t *r, int64_t nw, int planes) {
    uint32_t d = 0;
    for (int64_t w = 0; w < nw; ++w) {
        const uint64_t x = form[w] ^ r[w];
        for (int b = 0; b < planes; ++b)
            d += popcount_portable(x & form[(1 + b) * nw + w]) << b;
    }
    return d;
}

inline void dist_portable(const uint64_t *form, const uint64_t *rows, int64_t n, int64_t nw, int planes,
                          uint32_t *out) {
    for (int64_t i = 0; i < n; ++i)
        out[i] = distance_portable(form, rows + i * nw, nw, planes);
}

#ifdef KORVEX_X86
// Rows of NW words against a form of P planes, one hardware popcount per word and plane.
template <int NW, int P>
__attribute__((target("popcnt"))) inline void dist_popcnt_fixed(const uint64_t *form, const uint64_t *rows,
                                                                 int64_t n, uint32_t *out) {
    uint64_t s[NW], pl[P][NW];
    for (int w = 0; w < NW; ++w) {
        s[w] = form[w];
        for (int b = 0; b < P; ++b)
            pl[b][w] = form[(1 + b) * NW + w];
    }
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t *r = rows + i * NW;
        uint32_t d = 0;
        for (int w = 0; w < NW; ++w) {
            const uint64_t x = s[w] ^ r[w];
            for (int b = 0; b < P; ++b)
                d += static_cast<uint32_t>(__builtin_popcountll(x & pl[b][w])) << b;
        }
        out[i] = d;
    }
}

template <int P>
__attribute__((target("popcnt"))) inline bool dist_popcnt_planes(const uint64_t *form, const uint64_t *rows,
                                                                  int64_t n, int64_t nw, uint32_t *out) {
    switch (nw) {
    case 1: dist_popcnt_fixed<1, P>(form, rows, n, out); return true;
    case 2: dist_popcnt_fixed<2, P>(form, rows, n, out); return true;
    case 3: dist_popcnt_fixed<3, P>(form, rows, n, out); return true;
    case 4: dist_popcnt_fixed<4, P>(form, rows, n, out); return true;
    case 6: dist_popcnt_fixed<6, P>(form, rows, n, out); return true;
    case 8: dist_popcnt_fixed<8, P>(form, rows, n, out); return true;
    case 12: dist_popcnt_fixed<12, P>(form, rows, n, out); return true;
    case 16: dist_popcnt_fixed<16, P>(form, rows, n, out); return true;
    default: return false;
    }
}

__attribute__((target("popcnt"))) inline void dist_popcnt(const uint64_t *form, const uint64_t *rows, int64_t n,
                                                          int64_t nw, int planes, uint32_t *out) {
    if (planes == 1 && dist_popcnt_planes<1>(form, rows, n, nw, out))
        return;
    if (planes == kWeightBits && dist_popcnt_planes<kWeightBits>(form, rows, n, nw, out))
        return;
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t *r = rows + i * nw;
        uint32_t d = 0;
        for (int64_t w = 0; w < nw; ++w) {
            const uint64_t x = form[w] ^ r[w];
            for (int b = 0; b < planes; ++b)
                d += static_cast<uint32_t>(__builtin_popcountll(x & form[(1 + b) * nw + w])) << b;
        }
        out[i] = d;
    }
}

// AVX2: nibble lookup popcount per byte (vpshufb). The planes' byte counts are
// weighted and added while still bytes (at most 8 * (2^P - 1) = 24 for P = 2),
// then summed per 64-bit lane with one vpsadbw.
__attribute__((target("avx2"))) inline __m256i popcnt_bytes_avx2(__m256i v) {
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256i lo = _mm256_and_si256(v, low);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    return _mm256_add_epi8(_mm256_shuffle_epi8(lut, lo), _mm256_shuffle_epi8(lut, hi));
}

// Per 64-bit lane: the weighted popcount of x against the planes pl[0..P).
template <int P> __attribute__((target("avx2"))) inline __m256i wpop_avx2(__m256i x, const __m256i *pl) {
    __m256i t = popcnt_bytes_avx2(_mm256_and_si256(x, pl[P - 1]));
    for (int b = P - 2; b >= 0; --b)
        t = _mm256_add_epi8(_mm256_add_epi8(t, t), popcnt_bytes_avx2(_mm256_and_si256(x, pl[b])));
    return _mm256_sad_epu8(t, _mm256_setzero_si256());
}

template <int P>
__attribute__((target("avx2,popcnt"))) inline bool dist_avx2_planes(const uint64_t *form, const uint64_t *rows,
                                                                     int64_t n, int64_t nw, uint32_t *out) {
    if (nw == 2) {
        // Two rows per register: lanes [r0w0 r0w1 r1w0 r1w1].
        const __m256i s = _mm256_setr_epi64x((long long)form[0], (long long)form[1], (long long)form[0],
                                             (long long)form[1]);
        __m256i pl[P];
        for (int b = 0; b < P; ++b) {
            const uint64_t *p = form + (1 + b) * 2;
            pl[b] = _mm256_setr_epi64x((long long)p[0], (long long)p[1], (long long)p[0], (long long)p[1]);
        }
        const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            __m256i a = wpop_avx2<P>(
                _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows + i * 2)), s), pl);
            __m256i b = wpop_avx2<P>(
                _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows + i * 2 + 4)), s), pl);
            __m256i lo = _mm256_unpacklo_epi64(a, b);  // [r0w0 r2w0 r1w0 r3w0]
            __m256i hi = _mm256_unpackhi_epi64(a, b);  // [r0w1 r2w1 r1w1 r3w1]
            __m256i sum = _mm256_permute4x64_epi64(_mm256_add_epi64(lo, hi), 0xD8);  // [r0 r1 r2 r3]
            __m256i packed = _mm256_permutevar8x32_epi32(sum, pick);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm256_castsi256_si128(packed));
        }
        for (; i < n; ++i)
            out[i] = distance_portable(form, rows + i * 2, 2, P);
        return true;
    }
    if (nw % 4 == 0) {
        const int64_t chunks = nw / 4;
        for (int64_t i = 0; i < n; ++i) {
            const uint64_t *r = rows + i * nw;
            __m256i acc = _mm256_setzero_si256();
            for (int64_t c = 0; c < chunks; ++c) {
                __m256i pl[P];
                for (int b = 0; b < P; ++b)
                    pl[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(form + (1 + b) * nw + 4 * c));
                const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(r + 4 * c)),
                                                   _mm256_loadu_si256(reinterpret_cast<const __m256i *>(form + 4 * c)));
                acc = _mm256_add_epi64(acc, wpop_avx2<P>(x, pl));
            }
            __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
            out[i] = static_cast<uint32_t>(_mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1));
        }
        return true;
    }
    return false;
}

__attribute__((target("avx2,popcnt"))) inline void dist_avx2(const uint64_t *form, const uint64_t *rows, int64_t n,
                                                              int64_t nw, int planes, uint32_t *out) {
    if (planes == 1 && dist_avx2_planes<1>(form, rows, n, nw, out))
        return;
    if (planes == kWeightBits && dist_avx2_planes<kWeightBits>(form, rows, n, nw, out))
        return;
    dist_popcnt(form, rows, n, nw, planes, out);
}

// AVX-512 with VPOPCNTDQ: one 64-bit popcount per lane and plane, combined
// Horner-style (t = 2t + popcount), then the lanes of a row added with
// two-source permutes, eight rows per output vector.
#define KORVEX_AVX512 "avx512f,avx512bw,avx512vl,avx512dq,avx512vpopcntdq,avx2,popcnt"

template <int P>
__attribute__((target(KORVEX_AVX512))) inline __m512i wpop_avx512(__m512i s, __m512i r, const __m512i *pl) {
    // (s XOR r) AND plane in one ternary-logic instruction (truth table 0x28).
    __m512i t = _mm512_popcnt_epi64(_mm512_ternarylogic_epi64(s, r, pl[P - 1], 0x28));
    for (int b = P - 2; b >= 0; --b)
        t = _mm512_add_epi64(_mm512_add_epi64(t, t), _mm512_popcnt_epi64(_mm512_ternarylogic_epi64(s, r, pl[b], 0x28)));
    return t;
}

// Adds lanes (2i, 2i+1) of the 16 lanes of a:b into lane i.
__attribute__((target(KORVEX_AVX512))) inline __m512i pair_sums(__m512i a, __m512i b) {
    const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    return _mm512_add_epi64(_mm512_permutex2var_epi64(a, even, b), _mm512_permutex2var_epi64(a, odd, b));
}

// A form's words repeated to fill a register: `per` words of each row per register.
__attribute__((target(KORVEX_AVX512))) inline __m512i tile_words(const uint64_t *w, int per) {
    alignas(64) uint64_t lanes[8];
    for (int l = 0; l < 8; ++l)
        lanes[l] = w[l % per];
    return _mm512_load_si512(lanes);
}

// The zero-masked forms of a few intrinsics with an all-ones mask: the same
// instructions, without the undefined source GCC 12 warns about.
constexpr __mmask8 kAll8 = 0xFF;

// Where eight rows' distances (u64 lanes, rows i..i+7) go: stored as uint32, or
// compared with a bound and the hits appended as (distance << 32 | position).
struct StoreDistances {
    uint32_t *out;
    __attribute__((target(KORVEX_AVX512))) void put8(__m512i t, int64_t i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm512_maskz_cvtepi64_epi32(kAll8, t));
    }
    void put1(uint32_t d, int64_t i) { out[i] = d; }
};

// Listed: positions come from pos[]; otherwise they are first + i. Dense: most
// groups of eight rows hold a hit (a wide shortlist of few rows), so the hits are
// stored without a test, which costs less than mispredicting it half the time.
template <bool Listed, bool Dense> struct EmitBelow {
    uint32_t bound;
    const uint32_t *pos;
    uint32_t first;
    uint64_t *out;  // room for the rows' count + kBelowSlack
    int64_t hits = 0;
    __attribute__((target(KORVEX_AVX512))) void put8(__m512i t, int64_t i) {
        const __mmask8 m = _mm512_cmplt_epu64_mask(t, _mm512_set1_epi64(bound));
        if (!Dense && !m)
            return;
        __m512i p;
        if (Listed)
            p = _mm512_maskz_cvtepu32_epi64(kAll8, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pos + i)));
        else
            p = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(first) + i),
                                 _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
        // Compress in a register and store the whole register: a masked compress-store
        // to memory is far slower. The lanes past the hits are scratch.
        _mm512_storeu_si512(out + hits, _mm512_maskz_compress_epi64(m, _mm512_or_si512(_mm512_maskz_slli_epi64(kAll8, t, 32), p)));
        hits += __builtin_popcount(m);
    }
    void put1(uint32_t d, int64_t i) {
        if (d < bound)
            out[hits++] = (static_cast<uint64_t>(d) << 32) | (Listed ? pos[i] : first + static_cast<uint32_t>(i));
    }
};

// Rows of NW = 1, 2 or 4 words: 8 / NW rows per register, eight rows per step.
template <int P, int NW, class Sink>
__attribute__((target(KORVEX_AVX512))) inline void dist_avx512_fixed(const uint64_t *form, const uint64_t *rows,
                                                                      int64_t n, Sink &sink) {
    const __m512i s = tile_words(form, NW);
    __m512i pl[P];
    for (int b = 0; b < P; ++b)
        pl[b] = tile_words(form + (1 + b) * NW, NW);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t *r = rows + i * NW;
        __m512i v[NW];
        for (int j = 0; j < NW; ++j)
            v[j] = wpop_avx512<P>(s, _mm512_loadu_si512(r + 8 * j), pl);
        if constexpr (NW == 1)
            sink.put8(v[0], i);
        else if constexpr (NW == 2)
            sink.put8(pair_sums(v[0], v[1]), i);
        else
            sink.put8(pair_sums(pair_sums(v[0], v[1]), pair_sums(v[2], v[3])), i);
    }
    for (; i < n; ++i)
        sink.put1(distance_portable(form, rows + i * NW, NW, P), i);
}

// Any other width: per row, 8-word chunks (the last one masked), then eight rows'
// lane vectors folded into one vector of eight sums.
template <int P, class Sink>
__attribute__((target(KORVEX_AVX512))) inline void dist_avx512_any(const uint64_t *form, const uint64_t *rows,
                                                                    int64_t n, int64_t nw, Sink &sink) {
    const int64_t chunks = (nw + 7) / 8;
    const __mmask8 last = static_cast<__mmask8>(0xFFu >> (8 * chunks - nw));
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m512i acc[8];
        for (int j = 0; j < 8; ++j) {
            const uint64_t *r = rows + (i + j) * nw;
            __m512i a = _mm512_setzero_si512();
            for (int64_t c = 0; c < chunks; ++c) {
                const __mmask8 m = c + 1 == chunks ? last : static_cast<__mmask8>(0xFF);
                __m512i pl[P];
                for (int b = 0; b < P; ++b)
                    pl[b] = _mm512_maskz_loadu_epi64(m, form + (1 + b) * nw + 8 * c);
                a = _mm512_add_epi64(a, wpop_avx512<P>(_mm512_maskz_loadu_epi64(m, form + 8 * c),
                                                        _mm512_maskz_loadu_epi64(m, r + 8 * c), pl));
            }
            acc[j] = a;
        }
        // pair_sums keeps each input's lanes in order, so after three rounds lane j
        // holds the sum of row j.
        sink.put8(pair_sums(pair_sums(pair_sums(acc[0], acc[1]), pair_sums(acc[2], acc[3])),
                            pair_sums(pair_sums(acc[4], acc[5]), pair_sums(acc[6], acc[7]))),
                  i);
    }
    for (; i < n; ++i)
        sink.put1(distance_portable(form, rows + i * nw, nw, P), i);
}

template <int P, class Sink>
__attribute__((target(KORVEX_AVX512))) inline void dist_avx512_planes(const uint64_t *form, const uint64_t *rows,
                                                                       int64_t n, int64_t nw, Sink &sink) {
    switch (nw) {
    case 1: dist_avx512_fixed<P, 1>(form, rows, n, sink); break;
    case 2: dist_avx512_fixed<P, 2>(form, rows, n, sink); break;
    case 4: dist_avx512_fixed<P, 4>(form, rows, n, sink); break;
    default: dist_avx512_any<P>(form, rows, n, nw, sink); break;
    }
}

template <class Sink>
__attribute__((target(KORVEX_AVX512))) inline bool dist_avx512_sink(const uint64_t *form, const uint64_t *rows,
                                                                     int64_t n, int64_t nw, int planes, Sink &sink) {
    if (planes == 1)
        dist_avx512_planes<1>(form, rows, n, nw, sink);
    else if (planes == kWeightBits)
        dist_avx512_planes<kWeightBits>(form, rows, n, nw, sink);
    else
        return false;
    return true;
}

__attribute__((target(KORVEX_AVX512))) inline void dist_avx512(const uint64_t *form, const uint64_t *rows, int64_t n,
                                                                int64_t nw, int planes, uint32_t *out) {
    StoreDistances sink{out};
    if (!dist_avx512_sink(form, rows, n, nw, planes, sink))
        dist_popcnt(form, rows, n, nw, planes, out);
}
#endif

// ---------------------------------------------------------------------------
// Hits of a block: (distance << 32 | position) of every entry of d[0..n) below
// `bound`, in entry order; the position of entry i is pos[i], or first + i when
// pos is null. Returns how many were written to `out`. Vector paths store whole
// registers, so `out` has room for n + kBelowSlack entries.
constexpr int64_t kBelowSlack = 16;

inline int64_t below_portable(const uint32_t *d, int64_t n, uint32_t bound, const uint32_t *pos, uint32_t first,
                              uint64_t *out) {
    int64_t hits = 0;
    for (int64_t i0 = 0; i0 < n; i0 += 16) {
        const int64_t i1 = std::min(n, i0 + 16);
        uint32_t any = 0;
        for (int64_t i = i0; i < i1; ++i)
            any |= static_cast<uint32_t>(d[i] < bound);
        if (!any)
            continue;
        // Branch-free: whether an entry is a hit is hard to predict.
        for (int64_t i = i0; i < i1; ++i) {
            const uint32_t p = pos ? pos[i] : first + static_cast<uint32_t>(i);
            out[hits] = (static_cast<uint64_t>(d[i]) << 32) | p;
            hits += static_cast<int64_t>(d[i] < bound);
        }
    }
    return hits;
}

// Rows below a bound: distances and hits in one pass, (distance << 32 |
// position) of every row below `bound`, in row order (pos / first as for
// below_portable). Returns the number of hits written to `out` (room for
// n + kBelowSlack). `dense`: hits are expected in most groups of eight rows.
using ScanFn = int64_t (*)(const uint64_t *form, const uint64_t *rows, int64_t n, int64_t nw, int planes,
                           uint32_t bound, const uint32_t *pos, uint32_t first, bool dense, uint64_t *out);

// A block distance function followed by the portable hit test, a chunk at a time.
template <DistFn Dist>
inline int64_t scan_with(const uint64_t *form, const uint64_t *rows, int64_t n, int64_t nw, int planes,
                         uint32_t bound, const uint32_t *pos, uint32_t first, bool /*dense*/, uint64_t *out) {
    constexpr int64_t kChunk = 256;
    uint32_t d[kChunk];
    int64_t hits = 0;
    for (int64_t i = 0; i < n; i += kChunk) {
        const int64_t m = std::min(kChunk, n - i);
        Dist(form, rows + i * nw, m, nw, planes, d);
        hits += below_portable(d, m, bound, pos ? pos + i : nullptr, first + static_cast<uint32_t>(i), out + hits);
    }
    return hits;
}

#ifdef KORVEX_X86
// AVX-512: the bound is tested on the distance registers themselves.
template <bool Listed, bool Dense>
__attribute__((target(KORVEX_AVX512))) inline int64_t scan_avx512_as(const uint64_t *form, const uint64_t *rows,
                                                                      int64_t n, int64_t nw, int planes,
                                                                      uint32_t bound, const uint32_t *pos,
                                                                      uint32_t first, uint64_t *out) {
    EmitBelow<Listed, Dense> sink{bound, pos, first, out};
    if (!dist_avx512_sink(form, rows, n, nw, planes, sink))
        return scan_with<dist_popcnt>(form, rows, n, nw, planes, bound, pos, first, Dense, out);
    return sink.hits;
}

__attribute__((target(KORVEX_AVX512))) inline int64_t scan_avx512(const uint64_t *form, const uint64_t *rows,
                                                                   int64_t n, int64_t nw, int planes, uint32_t bound,
                                                                   const uint32_t *pos, uint32_t first, bool dense,
                                                                   uint64_t *out) {
    if (pos)
        return dense ? scan_avx512_as<true, true>(form, rows, n, nw, planes, bound, pos, first, out)
                     : scan_avx512_as<true, false>(form, rows, n, nw, planes, bound, pos, first, out);
    return dense ? scan_avx512_as<false, true>(form, rows, n, nw, planes, bound, pos, first, out)
                 : scan_avx512_as<false, false>(form, rows, n, nw, planes, bound, pos, first, out);
}
#endif

// The kernels of one SIMD level (korvex/cpu.hpp), resolved once per search.
struct Kernels {
    DistFn dist = dist_portable;
    ScanFn scan = scan_with<dist_portable>;
};

inline Kernels kernels_for(simd::Level level) {
    Kernels k;
#ifdef KORVEX_X86
    switch (level) {
    case simd::Level::Avx512:
        k.dist = dist_avx512;
        k.scan = scan_avx512;
        break;
    case simd::Level::Avx2:
        k.dist = dist_avx2;
        k.scan = scan_with<dist_avx2>;
        break;
    case simd::Level::Popcnt:
        k.dist = dist_popcnt;
        k.scan = scan_with<dist_popcnt>;
        break;
    default: break;
    }
#else
    (void)level;
#endif
    return k;
}

// ---------------------------------------------------------------------------
// Starting bounds from a sample.
//
// A selector that starts with no bound takes every early row and tightens its
// bound only as its buffer fills, so a wide shortlist admits several times its
// width before the bound settles. A strided sample of the rows gives each query
// a bound at the start instead: the distance below which the sample's share of
// the width, plus a wide margin, lies. A bound that proves too tight (fewer than
// `width` rows below it) costs a second scan, never a different result.

// Expected sample rows inside the shortlist. 32 with a three-sigma margin (below)
// scans a million rows ~12% faster than 64 with four: the sample's distances cost
// more than the few more rows the looser bound lets through.
constexpr int64_t kSampleHits = 32;

// How many rows to sample for a shortlist of `width` of `total` rows: 0 when a
// sample would not pay (narrow shortlists tighten their bound within a block).
inline int64_t sample_size(int64_t width, int64_t total) {
    if (width < 128 || total <= 0)
        return 0;
    const int64_t s = (kSampleHits * total + width - 1) / width;
    return s <= total / 4 ? s : 0;
}

// Sample row i of s among `total` rows (evenly spaced, the first at 0). Rows
// number below 2^31, so the product fits 64 bits.
inline int64_t sample_row(int64_t i, int64_t s, int64_t total) {
    return static_cast<int64_t>(static_cast<uint64_t>(i) * static_cast<uint64_t>(total) / static_cast<uint64_t>(s));
}

// The bound for one query from its distances to the s sample rows: one past the
// distance of sample rank E + 3 sqrt(E) + 3 (E = s * width / total, about
// kSampleHits), so that fewer than `width` rows fall below it only when the
// sample misses by over three standard deviations (a query in a thousand or
// so, which then scans twice). `hist` is scratch (4 * (max_dist + 1)).
inline uint32_t sample_bound(const uint32_t *d, int64_t s, int64_t width, int64_t total, uint32_t max_dist,
                             std::vector<uint32_t> &hist) {
    const double e = static_cast<double>(s) * static_cast<double>(width) / static_cast<double>(total);
    const int64_t rank = static_cast<int64_t>(e + 3.0 * std::sqrt(e) + 3.0);
    if (rank >= s)
        return max_dist + 1;
    // Four interleaved counters: runs of equal distances would otherwise chain
    // every increment to the store before it.
    const size_t bins = static_cast<size_t>(max_dist) + 1;
    hist.assign(4 * bins, 0);
    const int64_t s4 = s - s % 4;
    for (int64_t i = 0; i < s4; i += 4) {
        ++hist[d[i]];
        ++hist[bins + d[i + 1]];
        ++hist[2 * bins + d[i + 2]];
        ++hist[3 * bins + d[i + 3]];
    }
    for (int64_t i = s4; i < s; ++i)
        ++hist[d[i]];
    int64_t seen = 0;
    for (uint32_t t = 0; t <= max_dist; ++t) {
        seen += hist[t] + hist[bins + t] + hist[2 * bins + t] + hist[3 * bins + t];
        if (seen > rank)
            return t + 1;
    }
    return max_dist + 1;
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
// position order until k are kept. Later offers then need a distance below t
// (`bound`), which the scan loops check before offering.
class Selector {
public:
    // `bound`: only distances below it are wanted (a sample's estimate, see
    // sample_bound); a result then holds fewer than k entries when fewer than k
    // rows lie below it, and the caller scans again without one.
    void reset(int64_t k, uint32_t max_dist, uint32_t bound = UINT32_MAX) {
        k_ = k;
        max_dist_ = max_dist;
        bound_ = std::min(bound, max_dist + 1);
        cap_ = k + std::max<int64_t>(k, 1024);
        buf_.clear();
        buf_.reserve(static_cast<size_t>(cap_));
    }
    int64_t k() const { return k_; }
    uint32_t bound() const { return bound_; }
    size_t size() const { return buf_.size(); }
    const std::vector<uint64_t> &entries() const { return buf_; }

    // Appends packed entries below the bound, in ascending position order after
    // every entry held (what a ScanFn or below_portable writes).
    void append(const uint64_t *e, int64_t n) {
        if (k_ <= 0 || n <= 0)
            return;
        buf_.insert(buf_.end(), e, e + n);
        if (static_cast<int64_t>(buf_.size()) >= cap_)
            compact(k_);
    }

    void offer(uint32_t dist, uint32_t pos) {
        if (k_ > 0 && dist < bound_) {
            buf_.push_back((static_cast<uint64_t>(dist) << 32) | pos);
            if (static_cast<int64_t>(buf_.size()) >= cap_)
                compact(k_);
        }
    }

    // Appends another selector's entries; theirs must all come after ours in position order.
    void absorb(const Selector &other) {
        for (uint64_t e : other.buf_)
            offer(static_cast<uint32_t>(e >> 32), static_cast<uint32_t>(e & 0xFFFFFFFFu));
    }

    // Writes the best min(k, size) entries sorted by (distance, position) and pads
    // the row to `width` (at least k) with -1. One pass: a counting sort by distance
    // that drops what lies past the k-th entry; stable, so positions stay ascending
    // within a distance.
    void finish(int32_t *ids, int32_t *dists, int64_t width) {
        histogram();
        uint32_t t = max_dist_;
        int64_t take_at_t = INT64_MAX;
        if (static_cast<int64_t>(buf_.size()) > k_)
            threshold(k_, t, take_at_t);
        int64_t run = 0;
        for (uint32_t d = 0; d <= t; ++d) {  // counts -> first slot of each distance
            const int64_t c = hist_[d];
            hist_[d] = run;
            run += c;
        }
        // Branch-free: an entry that is not kept goes to a spare slot past the k kept.
        const int64_t m = std::min<int64_t>(k_, static_cast<int64_t>(buf_.size()));
        sorted_.resize(static_cast<size_t>(m) + 1);
        uint64_t *out = sorted_.data();
        for (uint64_t e : buf_) {
            const uint32_t d = static_cast<uint32_t>(std::min<uint64_t>(e >> 32, t));
            const bool at = (e >> 32) == t;
            const bool keep = (e >> 32) < t || (at && take_at_t > 0);
            take_at_t -= static_cast<int64_t>(at & keep);
            const int64_t slot = keep ? hist_[d] : m;
            hist_[d] += keep;
            out[slot] = e;
        }
        for (int64_t j = 0; j < m; ++j) {
            ids[j] = static_cast<int32_t>(out[j] & 0xFFFFFFFFu);
            if (dists)
                dists[j] = static_cast<int32_t>(out[j] >> 32);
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
        uint32_t t;
        int64_t take_at_t;
        threshold(keep, t, take_at_t);
        // Entries at t stay up to the take_at_t-th one: find where that is, so the
        // keep test below carries no count from entry to entry.
        uint64_t *b = buf_.data();
        const size_t n = buf_.size();
        size_t cut = n;
        if (take_at_t < hist_[t]) {
            int64_t left = take_at_t;
            cut = 0;
            for (size_t i = 0; i < n && left > 0; ++i)
                if (static_cast<uint32_t>(b[i] >> 32) == t && --left == 0)
                    cut = i + 1;
        }
        // Branch-free: whether an entry stays is close to a coin toss near the threshold.
        size_t out = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t e = b[i];
            const uint32_t d = static_cast<uint32_t>(e >> 32);
            b[out] = e;
            out += static_cast<size_t>((d < t) | ((d == t) & (i < cut)));
        }
        buf_.resize(out);
        if (static_cast<int64_t>(out) >= k_)
            bound_ = t;
    }

private:
    // From hist_: the distance t of the keep-th smallest entry and how many
    // entries at t are kept (those below t all are).
    void threshold(int64_t keep, uint32_t &t, int64_t &take_at_t) const {
        int64_t below = 0;
        for (t = 0; t < max_dist_; ++t) {
            if (below + hist_[t] >= keep)
                break;
            below += hist_[t];
        }
        take_at_t = keep - below;
    }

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
