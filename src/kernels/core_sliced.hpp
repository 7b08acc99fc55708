// Bit-sliced scans of the binary stage.
//
// A full scan ranks every row, and a row-major scan spends its time on
// per-row popcounts and the additions that combine a row's words and planes.
// Here the sign bits of 512 rows are also kept dimension by dimension: one
// 512-bit slice per dimension and block, bit r of slice j being bit j of row
// r. A query's weighted distance to all 512 rows of a block is then a sum of
// whole slices, which carry-save adders compute as 512 vertical bit counters
// (two ternary-logic instructions per slice and weight bit on AVX-512,
// nothing per row); the sums are compared with the bound as bit-sliced
// integers, and only the rows below it are unpacked. The distances are
// exactly those of core_hamming.hpp, so the shortlist does not change.
//
// How a query's distance splits: with s_j its sign bit and w_j its weight,
//     distance = sum_j w_j (s_j XOR c_j)
//              = K + sum_{s_j = 0} w_j c_j - sum_{s_j = 1} w_j c_j,
// K = sum_{s_j = 1} w_j. The two sums (A and B) are counted separately, so no
// slice is ever inverted, and A + ~B is compared with a constant.
//
// Kernel: AVX-512 (elsewhere the row-major scans stay in use). No Python
// objects in here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core_hamming.hpp"

// The adders' steps must inline into the block loop, where the counters can
// stay in registers; left to itself the compiler keeps them out of line.
#define KORVEX_SLICED_INLINE inline __attribute__((always_inline))

namespace korvex::hamming::sliced {

constexpr int64_t kRows = 512;          // rows per block
constexpr int64_t kLanes = kRows / 64;  // 64-bit words per slice

inline int64_t blocks_for(int64_t rows) { return (rows + kRows - 1) / kRows; }

// Words of the slices of `rows` rows of `dim` dimensions. Block b, dimension j
// lives at words [(b * dim + j) * kLanes, + kLanes); bit r % 64 of word
// (r % kRows) / 64 is bit j of row r. Rows past the last one are zero.
inline size_t slice_words(int64_t rows, int64_t dim) {
    return static_cast<size_t>(blocks_for(rows) * dim * kLanes);
}

// In-place transpose of a 64 x 64 bit matrix: bit j of a[i] goes to bit i of a[j].
inline void transpose64(uint64_t *a) {
    static constexpr uint64_t masks[6] = {0x00000000FFFFFFFFull, 0x0000FFFF0000FFFFull, 0x00FF00FF00FF00FFull,
                                          0x0F0F0F0F0F0F0F0Full, 0x3333333333333333ull, 0x5555555555555555ull};
    int s = 0;
    for (int j = 32; j != 0; j >>= 1, ++s) {
        const uint64_t m = masks[s];
        for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k | j] ^= t;
            a[k] ^= t << j;
        }
    }
}

// Slices of blocks [b0, b1) from the row-major codes of rows [0, rows) (nw
// words per row), every word of those blocks written.
inline void slice_blocks(const uint64_t *codes, int64_t rows, int64_t nw, int64_t dim, int64_t b0, int64_t b1,
                         uint64_t *slices) {
    uint64_t a[64];
    for (int64_t b = b0; b < b1; ++b) {
        for (int64_t lane = 0; lane < kLanes; ++lane) {
            const int64_t r0 = b * kRows + lane * 64;
            const int64_t n = std::max<int64_t>(0, std::min<int64_t>(64, rows - r0));
            for (int64_t w = 0; w < nw; ++w) {
                for (int64_t i = 0; i < 64; ++i)
                    a[i] = i < n ? codes[(r0 + i) * nw + w] : 0;
                transpose64(a);
                const int64_t end = std::min<int64_t>(64, dim - w * 64);
                for (int64_t j = 0; j < end; ++j)
                    slices[(b * dim + w * 64 + j) * kLanes + lane] = a[j];
            }
        }
    }
}

// Rewrites the bits of row r from its code row.
inline void slice_row(const uint64_t *code, int64_t dim, int64_t r, uint64_t *slices) {
    const int64_t b = r / kRows, lane = (r % kRows) / 64;
    const uint64_t bit = uint64_t(1) << (r % 64);
    for (int64_t j = 0; j < dim; ++j) {
        uint64_t &word = slices[(b * dim + j) * kLanes + lane];
        word = ((code[j / 64] >> (j % 64)) & 1u) ? (word | bit) : (word & ~bit);
    }
}

// ---------------------------------------------------------------------------
// A query as the kernels read it: the slice offsets (j * kLanes) of the
// dimensions it counts, in four lists by sign and weight bit: s = 0 weight bit
// 0, s = 0 bit 1, s = 1 bit 0, s = 1 bit 1, one after another.
struct Program {
    std::vector<uint32_t> off;
    uint32_t n[4] = {0, 0, 0, 0};
    uint32_t k = 0;  // K above
    int hi_bits[2] = {0, 0};  // bits of the sixteens counter of A and of B
};

// Dimensions of `dim` of a form (core_hamming.hpp) of 1 or 2 planes.
inline void program_of(const uint64_t *form, int64_t dim, int planes, Program &p) {
    const int64_t nw = words_for(dim);
    p.off.clear();
    p.k = 0;
    for (int list = 0; list < 4; ++list) {
        const int sign = list / 2, level = list % 2;
        uint32_t count = 0;
        if (level < planes) {
            for (int64_t j = 0; j < dim; ++j) {
                const int s = static_cast<int>((form[j / 64] >> (j % 64)) & 1u);
                const uint64_t wbit = (form[(1 + level) * nw + j / 64] >> (j % 64)) & 1u;
                if (s == sign && wbit) {
                    p.off.push_back(static_cast<uint32_t>(j * kLanes));
                    ++count;
                    if (sign)
                        p.k += 1u << level;
                }
            }
        }
        p.n[list] = count;
    }
    // Every unit of 16 level-0 or 8 level-1 inputs (tails included) adds one
    // sixteens vector: the counter never exceeds the number of units.
    for (int side = 0; side < 2; ++side) {
        const uint32_t n0 = p.n[2 * side], n1 = p.n[2 * side + 1];
        uint32_t units = (n0 + 15) / 16 + (n1 + 7) / 8;
        int bits = 0;
        while (units) {
            ++bits;
            units >>= 1;
        }
        p.hi_bits[side] = bits;
    }
}

// Counter bits of a sum: ones, twos, fours, eights, then the sixteens counter.
constexpr int kMaxHiBits = 13;

// Whether the counters hold every sum over `dim` dimensions: a side has at most
// dim / 16 + dim / 8 + 2 units, each adding at most one to its counter. (Wider
// rows, far past what the weighted ranking is built for, scan row by row.)
inline bool fits(int64_t dim) { return dim >= 0 && dim / 16 + dim / 8 + 2 < (int64_t(1) << kMaxHiBits); }

// Hits of blocks [b0, b1) for one program: (distance << 32 | row) of every row
// below `rows` whose distance is below `bound`, in row order. `allow`, when not
// null, holds kLanes words per block (laid out as a slice) and limits the hits
// to the rows whose bit is set; blocks with none are skipped. Returns how many
// were written to `out` (room for (b1 - b0) * kRows entries).
using SlicedFn = int64_t (*)(const Program &p, const uint64_t *slices, int64_t dim, int64_t b0, int64_t b1,
                             int64_t rows, uint32_t bound, const uint64_t *allow, uint64_t *out);

#ifdef KORVEX_X86
// Everything from here to the entry point is compiled for AVX-512 (the CPU
// level KORVEX_AVX512 names): the adders' templates hold 512-bit vectors, and
// only the AVX-512 entry point uses them.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vpopcntdq,avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vpopcntdq,avx2,popcnt")
#endif

// The bit-sliced arithmetic of one vector type. O provides V, zero, ones,
// load, store, xor3 (a ^ b ^ c), carry (carry(l, a, u) is the majority of l, a
// and the b with u = l ^ a ^ b, that is l == a ? l : ~u, so that a carry-save
// adder needs no copy of its inputs), xnor3 (~(a ^ b ^ c)), maj_nb (majority of
// a, ~b, c), lt_step (a | (b & ~c)), and_, xor_, andnot (~a & b), any.
//
// Sum<O, H> counts one side's inputs per row: a Harley-Seal tree of
// carry-save adders into ones, twos, fours and eights, each unit's sixteens
// into a counter of H bits (H known at compile time keeps it in registers).
template <class O, int H> struct Sum {
    using V = typename O::V;
    V ones, twos, fours, eights;
    V hi[H > 0 ? H : 1];

    // The sum goes where b was (b is not needed after it), so neither l nor a,
    // which the carry still reads, is copied first.
    static inline void csa(V &h, V &l, V a, V b) {
        const V u = O::xor3(b, l, a);
        h = O::carry(l, a, u);
        l = u;
    }
    inline void add16(V x) {
        for (int j = 0; j < H; ++j) {
            const V t = O::and_(hi[j], x);
            hi[j] = O::xor_(hi[j], x);
            x = t;
        }
    }
    // The tree's steps: inputs into a carry of weight four, carries into the fours
    // (one by half adder, two by carry-save adder) giving a carry of weight eight,
    // and those into the eights giving the sixteens the counter takes.
    template <class In> inline V fours_from0(const In &in, uint32_t i) {  // four level-0 inputs
        V tA, tB, f;
        csa(tA, ones, in(i), in(i + 1));
        csa(tB, ones, in(i + 2), in(i + 3));
        csa(f, twos, tA, tB);
        return f;
    }
    template <class In> inline V fours_from1(const In &in, uint32_t i) {  // two level-1 inputs
        V f;
        csa(f, twos, in(i), in(i + 1));
        return f;
    }
    inline V eights_from(V f) {
        const V e = O::and_(fours, f);
        fours = O::xor_(fours, f);
        return e;
    }
    inline V eights_from(V fA, V fB) {
        V e;
        csa(e, fours, fA, fB);
        return e;
    }
    inline void sixteens_from(V e) {
        const V s = O::and_(eights, e);
        eights = O::xor_(eights, e);
        add16(s);
    }
    inline void sixteens_from(V eA, V eB) {
        V s;
        csa(s, eights, eA, eB);
        add16(s);
    }
    // Sixteen level-0 inputs (those at or past n are zero when !Full; short tails
    // stop early).
    template <bool Full> KORVEX_SLICED_INLINE void unit0(const uint64_t *blk, const uint32_t *off, uint32_t n) {
        auto in = [&](uint32_t i) { return (Full || i < n) ? O::load(blk + off[i]) : O::zero(); };
        const V fA = fours_from0(in, 0);
        if (!Full && n <= 4) {
            sixteens_from(eights_from(fA));
            return;
        }
        const V eA = eights_from(fA, fours_from0(in, 4));
        if (!Full && n <= 8) {
            sixteens_from(eA);
            return;
        }
        const V fC = fours_from0(in, 8);
        sixteens_from(eA, eights_from(fC, fours_from0(in, 12)));
    }
    // Eight level-1 inputs (weight 2), likewise.
    template <bool Full> KORVEX_SLICED_INLINE void unit1(const uint64_t *blk, const uint32_t *off, uint32_t n) {
        auto in = [&](uint32_t i) { return (Full || i < n) ? O::load(blk + off[i]) : O::zero(); };
        const V fA = fours_from1(in, 0);
        const V eA = eights_from(fA, fours_from1(in, 2));
        if (!Full && n <= 4) {
            sixteens_from(eA);
            return;
        }
        const V fC = fours_from1(in, 4);
        sixteens_from(eA, eights_from(fC, fours_from1(in, 6)));
    }
    // The sum over one side's two lists. The counters add up in a local copy:
    // a vector load may alias any memory a pointer reaches, so counters reached
    // through `this` would be stored back after every step.
    KORVEX_SLICED_INLINE void run(const uint64_t *blk, const uint32_t *off0, uint32_t n0, const uint32_t *off1, uint32_t n1) {
        Sum s;
        s.ones = s.twos = s.fours = s.eights = O::zero();
        for (int j = 0; j < H; ++j)
            s.hi[j] = O::zero();
        uint32_t i = 0;
        for (; i + 16 <= n0; i += 16)
            s.template unit0<true>(blk, off0 + i, 16);
        if (i < n0)
            s.template unit0<false>(blk, off0 + i, n0 - i);
        i = 0;
        for (; i + 8 <= n1; i += 8)
            s.template unit1<true>(blk, off1 + i, 8);
        if (i < n1)
            s.template unit1<false>(blk, off1 + i, n1 - i);
        *this = s;
    }
    inline V bit(int j) const {
        switch (j) {
        case 0: return ones;
        case 1: return twos;
        case 2: return fours;
        case 3: return eights;
        default: return j - 4 < H ? hi[j - 4] : O::zero();
        }
    }
};

template <class O, int H>
inline int64_t sliced_scan_h(const Program &p, const uint64_t *slices, int64_t dim, int64_t b0, int64_t b1,
                             int64_t rows, uint32_t bound, const uint64_t *allow, uint64_t *out) {
    using V = typename O::V;
    constexpr int nb = 4 + H;
    // distance = D - (2^nb - 1) + K with D = A + ~B over nb bits (nb + 1 bits wide),
    // so distance < bound exactly when D < T:
    const int64_t bias = (int64_t(1) << nb) - 1 - static_cast<int64_t>(p.k);
    const int64_t t = static_cast<int64_t>(bound) + bias;
    if (t <= 0)
        return 0;
    const bool all = t > (int64_t(1) << (nb + 1)) - 2;
    const uint32_t *offs[4];
    for (int l = 0, at = 0; l < 4; at += static_cast<int>(p.n[l]), ++l)
        offs[l] = p.off.data() + at;
    Sum<O, H> a, b;
    V d[nb + 1];
    alignas(64) uint64_t dw[nb + 1][kLanes];
    alignas(64) uint64_t mw[kLanes];
    int64_t hits = 0;
    for (int64_t blk = b0; blk < b1; ++blk) {
        V keep = O::ones();
        if (allow) {
            keep = O::load(allow + blk * kLanes);
            if (!O::any(keep))
                continue;
        }
        const uint64_t *base = slices + blk * dim * kLanes;
        a.run(base, offs[0], p.n[0], offs[1], p.n[1]);
        b.run(base, offs[2], p.n[2], offs[3], p.n[3]);
        V c = O::zero();
        for (int j = 0; j < nb; ++j) {
            const V x = a.bit(j), y = b.bit(j);
            d[j] = O::xnor3(x, y, c);
            c = O::maj_nb(x, y, c);
        }
        d[nb] = c;
        V lt;
        if (all) {
            lt = keep;
        } else {
            lt = O::zero();
            V eq = O::ones();
            for (int j = nb; j >= 0; --j) {
                if ((t >> j) & 1) {
                    lt = O::lt_step(lt, eq, d[j]);
                    eq = O::and_(eq, d[j]);
                } else {
                    eq = O::andnot(d[j], eq);
                }
            }
            lt = O::and_(lt, keep);
            if (!O::any(lt))
                continue;
        }
        for (int j = 0; j <= nb; ++j)
            O::store(dw[j], d[j]);
        O::store(mw, lt);
        // Only the lanes holding a hit are visited.
        for (unsigned lanes = O::lanes(lt); lanes; lanes &= lanes - 1) {
            const int64_t lane = __builtin_ctz(lanes);
            uint64_t m = mw[lane];
            const int64_t r0 = blk * kRows + lane * 64;
            if (r0 >= rows)
                break;
            if (rows - r0 < 64)
                m &= (uint64_t(1) << (rows - r0)) - 1;
            while (m) {
                const int i = __builtin_ctzll(m);
                m &= m - 1;
                uint64_t v = 0;
                for (int j = 0; j <= nb; ++j)
                    v |= ((dw[j][lane] >> i) & 1u) << j;
                const uint64_t dist = v - static_cast<uint64_t>(bias);
                out[hits++] = (dist << 32) | static_cast<uint64_t>(r0 + i);
            }
        }
    }
    return hits;
}

// One counter width per instantiation: the counter of a sum of up to 2^H units.
template <class O>
inline int64_t sliced_scan(const Program &p, const uint64_t *slices, int64_t dim, int64_t b0, int64_t b1,
                           int64_t rows, uint32_t bound, const uint64_t *allow, uint64_t *out) {
    switch (std::max(p.hi_bits[0], p.hi_bits[1])) {
    case 0:
    case 1: return sliced_scan_h<O, 1>(p, slices, dim, b0, b1, rows, bound, allow, out);
    case 2: return sliced_scan_h<O, 2>(p, slices, dim, b0, b1, rows, bound, allow, out);
    case 3: return sliced_scan_h<O, 3>(p, slices, dim, b0, b1, rows, bound, allow, out);
    case 4: return sliced_scan_h<O, 4>(p, slices, dim, b0, b1, rows, bound, allow, out);
    case 5:
    case 6: return sliced_scan_h<O, 6>(p, slices, dim, b0, b1, rows, bound, allow, out);
    case 7:
    case 8:
    case 9: return sliced_scan_h<O, 9>(p, slices, dim, b0, b1, rows, bound, allow, out);
    default: return sliced_scan_h<O, kMaxHiBits>(p, slices, dim, b0, b1, rows, bound, allow, out);
    }
}

struct Avx512Ops {
    using V = __m512i;
    static inline V zero() { return _mm512_setzero_si512(); }
    static inline V ones() { return _mm512_set1_epi64(-1); }
    static inline V load(const uint64_t *p) { return _mm512_loadu_si512(p); }
    static inline void store(uint64_t *p, V v) { _mm512_storeu_si512(p, v); }
    // Truth tables indexed by (a << 2 | b << 1 | c).
    static inline V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }
    static inline V carry(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0xD4); }
    static inline V xnor3(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0x69); }
    static inline V maj_nb(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0xB2); }
    static inline V lt_step(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0xF4); }
    static inline V and_(V a, V b) { return _mm512_and_si512(a, b); }
    static inline V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
    static inline V andnot(V a, V b) { return _mm512_andnot_si512(a, b); }
    static inline bool any(V a) { return _mm512_test_epi64_mask(a, a) != 0; }
    static inline unsigned lanes(V a) { return _mm512_test_epi64_mask(a, a); }
};

inline int64_t scan_avx512(const Program &p, const uint64_t *slices, int64_t dim, int64_t b0, int64_t b1,
                           int64_t rows, uint32_t bound, const uint64_t *allow, uint64_t *out) {
    return sliced_scan<Avx512Ops>(p, slices, dim, b0, b1, rows, bound, allow, out);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

// The kernel of a SIMD level, or null where row-major scans are as fast: with
// 16 vector registers and no ternary logic, the adders' state spills.
inline SlicedFn sliced_for(simd::Level level) {
#ifdef KORVEX_X86
    if (level == simd::Level::Avx512)
        return scan_avx512;
#endif
    (void)level;
    return nullptr;
}

// Whether this CPU can run a sliced scan at all, so whether slices are worth keeping.
inline bool sliced_available() { return sliced_for(simd::cpu_level()) != nullptr; }

}  // namespace korvex::hamming::sliced

#undef KORVEX_SLICED_INLINE
