#pragma once
// Scalar: the element interface through which the host linear algebra reaches
// the SIMD kernels. Stateless; only the 32-bit float instance exists. Each
// operation takes the kernel the processor's features select at this call;
// when a kernel refuses its extents the operation finishes the work with a
// plain loop that rounds each product before adding it (and that, for
// extents that do not fit, changes nothing). No operation returns an error.

#include <cstddef>
#include <span>

namespace pellam_ops::application::linalg::scalar {

template <class T>
struct Scalar;

template <>
struct Scalar<float> {
    // Sum of a[i] * b[i], a long one in runs (support/run_sums.hpp);
    // different lengths are an internal fault.
    static float dot_slice(std::span<const float> a, std::span<const float> b);

    // out[i] += alpha * x[i]; different lengths are an internal fault.
    static void axpy_slice(float alpha, std::span<const float> x, std::span<float> out);

    // The plane rotation (x, y) <- (c*x - s*y, y*c + x*s), each product rounded
    // before the sum: the same bits whichever kernel runs. Different lengths
    // are an internal fault.
    static void rotate_slices(float c, float s, std::span<float> x, std::span<float> y);

    // The same rotation as corrections, τ = s/(1 + c): (x, y) <- (x - s*(y +
    // tau*x), y + s*(x - tau*y)), each operation rounded. Different lengths
    // are an internal fault.
    static void rotate_slices_tau(float s, float tau, std::span<float> x, std::span<float> y);

    // The first index of the largest |x[i]|, NaN entries passed over; x.size()
    // when no entry exceeds zero.
    static std::size_t max_abs_index(std::span<const float> x);

    // y[r * row_stride + j] += alphas[r] * x[j] for r < rows, j < cols.
    // Nothing happens when rows or cols is 0 or when the extents do not fit
    // (row_stride below cols, short spans, overflowing sizes).
    static void axpy_rows(std::span<const float> alphas, std::span<const float> x, std::span<float> y,
                          std::size_t row_stride, std::size_t rows, std::size_t cols);

    // C (m x n) += A (m x k) * B (k x n), all three row-major and dense.
    // Nothing happens when a size product overflows or exceeds its span.
    static void tiled_gemm(std::span<const float> a, std::span<const float> b, std::span<float> c,
                           std::size_t m, std::size_t n, std::size_t k);
};

}  // namespace pellam_ops::application::linalg::scalar

namespace pellam_ops::application::linalg {
using scalar::Scalar;
// The instance every routine of this library computes with.
using F32 = Scalar<float>;
}  // namespace pellam_ops::application::linalg
