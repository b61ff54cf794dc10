#pragma once

#include <cstddef>
#include <cstdint>

namespace zintra_simd::dispatch::gemm {

// C (m x n) += A (m x k) * B (k x n), row-major and dense: C[i * n + j] gets
// one fused multiply-add chain over p ascending, the same bits on every
// instance. Status 0, C untouched, when a size overflows or a span is short.
std::uint8_t dispatch_tiled_gemm(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                                 std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);

}  // namespace zintra_simd::dispatch::gemm
