// Squared L2 distance between two rows of uint8 codes, summed in 32 bits.
// Exact while a row has at most MAX_EXACT_L2U8_DIM bytes (255^2 per byte).
#pragma once

#include <cstdint>

namespace korvex {

constexpr int64_t MAX_EXACT_L2U8_DIM = 33025;  // 33025 * 65025 = 2147450625 < 2^31

using L2U8Fn = int32_t (*)(const uint8_t *a, const uint8_t *b, int64_t dim);
// Distances of one query row to four rows at once (the query bytes are loaded once
// for all four, and the four row streams overlap their memory latency).
using L2U8x4Fn = void (*)(const uint8_t *query, const uint8_t *const rows[4], int64_t dim, int32_t out[4]);

// Portable loop.
int32_t l2sq_u8_scalar(const uint8_t *a, const uint8_t *b, int64_t dim);

// The fastest implementation the CPU supports (AVX2 when present), chosen once
// at load time. KORVEX_DISABLE_SIMD=1 in the environment forces the portable
// loop, so both paths can be checked against each other.
L2U8Fn l2sq_u8_kernel();

// The four-row form of the chosen implementation.
L2U8x4Fn l2sq_u8_x4_kernel();

// Name of the chosen implementation ("avx2" or "scalar").
const char *l2sq_u8_kernel_name();

}  // namespace korvex
