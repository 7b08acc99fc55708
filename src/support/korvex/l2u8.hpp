// Squared L2 distance between two rows of uint8 codes, summed in 32 bits.
// Exact while a row has at most MAX_EXACT_L2U8_DIM bytes (255^2 per byte).
#pragma once

#include <cstdint>

#include "korvex/cpu.hpp"

namespace korvex {

constexpr int64_t MAX_EXACT_L2U8_DIM = 33025;  // 33025 * 65025 = 2147450625 < 2^31

using L2U8Fn = int32_t (*)(const uint8_t *a, const uint8_t *b, int64_t dim);
// Distances of one query row to four rows at once (the query bytes are loaded once
// for all four, and the four row streams overlap their memory latency).
using L2U8x4Fn = void (*)(const uint8_t *query, const uint8_t *const rows[4], int64_t dim, int32_t out[4]);

// Portable loop.
int32_t l2sq_u8_scalar(const uint8_t *a, const uint8_t *b, int64_t dim);

// The one- and four-row forms of one implementation, and its name.
struct L2U8Kernels {
    L2U8Fn one;
    L2U8x4Fn four;
    const char *name;  // "avx2" or "portable"
};

// The fastest implementation a SIMD level allows (AVX2 from the avx2 level on).
L2U8Kernels l2sq_u8_kernels(simd::Level level);

// The implementation of the level in force now (korvex/cpu.hpp: the CPU's, capped
// by KORVEX_SIMD). Reads the environment: call with the interpreter lock held,
// once per call of a kernel.
L2U8Kernels l2sq_u8_kernels();

}  // namespace korvex
