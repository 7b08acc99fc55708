/*
 * Computes the squared Euclidean distance between two byte vectors as an int32, either one pair at
 * a time or one query against four rows at once. l2sq_u8_kernels returns the pair of kernels with
 * a label: the AVX2 versions on x86 builds whose SIMD level is Avx2 or higher, otherwise the
 * portable loops. The AVX2 kernels take |a-b| per byte, widen it to 16 bits and square and add
 * neighbouring pairs into 32-bit lanes. Any bytes left after the last full vector go through a
 * scalar loop.
 */
#include "korvex/l2u8.hpp"

#include "korvex/cpu.hpp"

#ifdef KORVEX_X86
#include <immintrin.h>
#endif

namespace korvex {

// Each term is at most 255² = 65025, so the sum fits an int32 only up to dim 33025. Past that, the
// uint32 sum wraps modulo 2^32 and is then cast back.
int32_t l2sq_u8_scalar(const uint8_t *a, const uint8_t *b, int64_t dim) {
    // Unsigned accumulation: no overflow UB outside the exact range.
    uint32_t sum = 0;
    for (int64_t i = 0; i < dim; ++i) {
        const int32_t d = static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
        sum += static_cast<uint32_t>(d * d);
    }
    return static_cast<int32_t>(sum);
}

// Row and query swap places in the scalar call, which does not matter because (a-b)² equals
// (b-a)².
void l2sq_u8_scalar_x4(const uint8_t *query, const uint8_t *const rows[4], int64_t dim, int32_t out[4]) {
    for (int r = 0; r < 4; ++r)
        out[r] = l2sq_u8_scalar(rows[r], query, dim);
}

#ifdef KORVEX_X86
namespace {

// One of the two saturating subtractions is 0, so OR-ing them gives |a-b| without going signed:
// for a=3 and b=10 they are 0 and 7, giving 7. madd then adds two squares per 32-bit lane, at most
// 130050. The unpacks work inside each 128-bit half, which is harmless because every lane is
// summed in the end.
__attribute__((target("avx2"))) inline __m256i sq_pairs(__m256i a, __m256i b, __m256i zero, __m256i acc) {
    // |a - b| on unsigned bytes, widened to 16 bits, squared and summed in pairs.
    const __m256i d = _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
    const __m256i lo = _mm256_unpacklo_epi8(d, zero);
    const __m256i hi = _mm256_unpackhi_epi8(d, zero);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(lo, lo));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(hi, hi));
}

// Steps shrink from two 32-byte blocks to one, then 16 bytes, then single bytes. For dim=100: the
// 64-byte loop runs once, the 32-byte step takes bytes 64 to 95, the 16-byte step is skipped (112
// > 100), and the scalar loop takes the last 4. All adds wrap modulo 2^32, so the result matches
// the scalar kernel exactly.
__attribute__((target("avx2"))) int32_t l2sq_u8_avx2(const uint8_t *a, const uint8_t *b, int64_t dim) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc0 = zero, acc1 = zero;
    int64_t i = 0;
    for (; i + 64 <= dim; i += 64) {
        acc0 = sq_pairs(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i)), zero, acc0);
        acc1 = sq_pairs(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i + 32)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i + 32)), zero, acc1);
    }
    if (i + 32 <= dim) {
        acc0 = sq_pairs(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + i)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + i)), zero, acc0);
        i += 32;
    }
    acc0 = _mm256_add_epi32(acc0, acc1);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc0), _mm256_extracti128_si256(acc0, 1));
    if (i + 16 <= dim) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        const __m128i z = _mm_setzero_si128();
        const __m128i d = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
        const __m128i lo = _mm_unpacklo_epi8(d, z), hi = _mm_unpackhi_epi8(d, z);
        s = _mm_add_epi32(s, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
        i += 16;
    }
    // Swaps the 64-bit halves and then neighbouring 32-bit lanes, so lane 0 ends up holding the
    // total of all four lanes.
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
    for (; i < dim; ++i) {
        const int32_t d = static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
        sum += static_cast<uint32_t>(d * d);
    }
    return static_cast<int32_t>(sum);
}

__attribute__((target("avx2"))) inline int32_t hsum_epi32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// Each 32-byte block of the query is loaded once and compared with all four rows. A remainder
// under 32 bytes goes to l2sq_u8_avx2 row by row; for dim=40 that covers 8 bytes through its
// scalar loop.
__attribute__((target("avx2"))) void l2sq_u8_avx2_x4(const uint8_t *query, const uint8_t *const rows[4],
                                                     int64_t dim, int32_t out[4]) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    const uint8_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
    int64_t i = 0;
    for (; i + 32 <= dim; i += 32) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(query + i));
        acc0 = sq_pairs(q, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r0 + i)), zero, acc0);
        acc1 = sq_pairs(q, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r1 + i)), zero, acc1);
        acc2 = sq_pairs(q, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r2 + i)), zero, acc2);
        acc3 = sq_pairs(q, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r3 + i)), zero, acc3);
    }
    uint32_t s[4] = {static_cast<uint32_t>(hsum_epi32(acc0)), static_cast<uint32_t>(hsum_epi32(acc1)),
                     static_cast<uint32_t>(hsum_epi32(acc2)), static_cast<uint32_t>(hsum_epi32(acc3))};
    if (i < dim) {
        for (int r = 0; r < 4; ++r)
            s[r] += static_cast<uint32_t>(l2sq_u8_avx2(rows[r] + i, query + i, dim - i));
    }
    for (int r = 0; r < 4; ++r)
        out[r] = static_cast<int32_t>(s[r]);
}

}  // namespace
#endif

// Compares the level as an integer, so any level ordered at or after Avx2 gets the vector kernels.
// The label names the chosen path.
L2U8Kernels l2sq_u8_kernels(simd::Level level) {
#ifdef KORVEX_X86
    if (static_cast<int>(level) >= static_cast<int>(simd::Level::Avx2))
        return {l2sq_u8_avx2, l2sq_u8_avx2_x4, "avx2"};
#else
    (void)level;
#endif
    return {l2sq_u8_scalar, l2sq_u8_scalar_x4, "portable"};
}

L2U8Kernels l2sq_u8_kernels() { return l2sq_u8_kernels(simd::active_level()); }

}  // namespace korvex
