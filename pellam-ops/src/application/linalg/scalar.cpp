/*
 * Float vector primitives (dot product, axpy, plane rotations, max-magnitude index, row-wise axpy
 * and a matrix product) that each hand their work to a zintra_simd dispatch kernel first and run a
 * plain loop only when the kernel's status is not kDone. The slice routines raise a fault on
 * unequal lengths before any kernel runs. The row and matrix routines instead return without
 * writing when their extents do not fit their spans.
 */
#include "pellam_ops/application/linalg/scalar.hpp"

#include <cstdint>
#include <optional>

#include "support/checked.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"
#include "support/run_sums.hpp"
#include "zintra_simd/dispatch/axpy.hpp"
#include "zintra_simd/dispatch/dot.hpp"
#include "zintra_simd/dispatch/gemm.hpp"
#include "zintra_simd/dispatch/max_abs.hpp"
#include "zintra_simd/dispatch/rotate.hpp"

namespace pellam_ops::application::linalg::scalar {

namespace {

// The status a dispatch kernel returns once it has done the whole job; any other status sends the
// caller on to its own loop.
constexpr std::uint8_t kDone = 0xFF;

// The dot kernels keep at least 16 float chains (four accumulators of four
// lanes on the portable instance).
constexpr std::size_t kDotRun = support::run_sums::run_length(16);

// cols + (rows - 1) * row_stride, the elements of y a row update reaches,
// when every extent fits; empty when one does not.
std::optional<std::size_t> axpy_rows_reach(std::size_t alphas, std::size_t x, std::size_t y,
                                           std::size_t row_stride, std::size_t rows, std::size_t cols) {
    // The only caller returns early on rows == 0, so rows - 1 does not wrap. For example, rows =
    // 3, row_stride = 5 and cols = 4 give gap 10 and needed 14, so y must hold at least 14
    // elements.
    auto gap = support::checked_mul(rows - 1, row_stride);
    if (!gap) return std::nullopt;
    auto needed = support::checked_add(cols, *gap);
    if (!needed) return std::nullopt;
    // Rows may not overlap (stride at least cols), each row needs its own alpha, and x must cover
    // one row.
    if (row_stride < cols || alphas < rows || x < cols || y < *needed) return std::nullopt;
    return needed;
}

// The checked product keeps a wrapped rows * cols from passing the test; rows = 2, cols = 3 and
// len = 5 gives false.
bool fits(std::size_t rows, std::size_t cols, std::size_t len) {
    auto count = support::checked_mul(rows, cols);
    return count && *count <= len;
}

}  // namespace

float Scalar<float>::dot_slice(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) {
        support::raise_fault("dot_slice: a.len() != b.len()", support::format("{} != {}", a.size(), b.size()));
    }
    // The sum is taken in runs of at most kDotRun elements, handed to the lambda as (first,
    // count); each run comes from the kernel or, failing that, the loop below.
    return support::run_sums::sum_in_runs(a.size(), kDotRun, [a = a.data(), b = b.data()](std::size_t first,
                                                                                          std::size_t count) {
        const float* x = a + first;
        const float* y = b + first;
        auto result = zintra_simd::dispatch::dot::dispatch_dot(x, count, y, count);
        if (result.status == kDone) return result.value;
        float sum = 0.0f;
        for (std::size_t i = 0; i < count; ++i) sum += x[i] * y[i];
        return sum;
    });
}

// Computes out[i] += alpha * x[i] in place.
void Scalar<float>::axpy_slice(float alpha, std::span<const float> x, std::span<float> out) {
    if (x.size() != out.size()) {
        support::raise_fault("axpy_slice: x.len() != out.len()",
                             support::format("{} != {}", x.size(), out.size()));
    }
    auto status = zintra_simd::dispatch::axpy::dispatch_axpy(x.data(), x.size(), out.data(), out.size(), alpha);
    if (status == kDone) return;
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * alpha + out[i];
}

// Applies the plane rotation x' = c·x − s·y, y' = s·x + c·y elementwise.
void Scalar<float>::rotate_slices(float c, float s, std::span<float> x, std::span<float> y) {
    if (x.size() != y.size()) {
        support::raise_fault("rotate_slices: x.len() != y.len()", support::format("{} != {}", x.size(), y.size()));
    }
    auto status = zintra_simd::dispatch::rotate::dispatch_rotate(x.data(), x.size(), y.data(), y.size(), c, s);
    if (status == kDone) return;
    // Both old values are read before either is written, so x[i]'s new value does not feed y[i].
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float a = x[i];
        const float b = y[i];
        x[i] = c * a - s * b;
        y[i] = b * c + a * s;
    }
}

// Gives the same rotation as rotate_slices when tau = s / (1 + c), since 1 − s·tau = c; it is
// written as corrections to x and y.
void Scalar<float>::rotate_slices_tau(float s, float tau, std::span<float> x, std::span<float> y) {
    if (x.size() != y.size()) {
        support::raise_fault("rotate_slices_tau: x.len() != y.len()",
                             support::format("{} != {}", x.size(), y.size()));
    }
    auto status = zintra_simd::dispatch::rotate::dispatch_rotate_tau(x.data(), x.size(), y.data(), y.size(), s, tau);
    if (status == kDone) return;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float a = x[i];
        const float b = y[i];
        x[i] = a - s * (b + tau * a);
        y[i] = b + s * (a - tau * b);
    }
}

std::size_t Scalar<float>::max_abs_index(std::span<const float> x) {
    // There is no fallback here: the index is read from the kernel's result whatever its status.
    return zintra_simd::dispatch::max_abs::dispatch_max_abs(x.data(), x.size()).index;
}

void Scalar<float>::axpy_rows(std::span<const float> alphas, std::span<const float> x, std::span<float> y,
                              std::size_t row_stride, std::size_t rows, std::size_t cols) {
    // Empty shapes leave y untouched and keep rows - 1 in axpy_rows_reach from wrapping.
    if (rows == 0 || cols == 0) return;
    auto status = zintra_simd::dispatch::axpy::dispatch_axpy_rows(alphas.data(), alphas.size(), x.data(), x.size(),
                                                                  y.data(), y.size(), row_stride, rows, cols);
    if (status == kDone) return;
    if (!axpy_rows_reach(alphas.size(), x.size(), y.size(), row_stride, rows, cols)) return;
    for (std::size_t r = 0; r < rows; ++r) {
        // Row r of y starts at r * row_stride and receives alphas[r] times the first cols entries
        // of x.
        axpy_slice(alphas[r], x.first(cols), y.subspan(r * row_stride, cols));
    }
}

// Adds a·b into c, with a being m x k, b k x n and c m x n, all row-major.
void Scalar<float>::tiled_gemm(std::span<const float> a, std::span<const float> b, std::span<float> c,
                               std::size_t m, std::size_t n, std::size_t k) {
    auto status = zintra_simd::dispatch::gemm::dispatch_tiled_gemm(a.data(), a.size(), b.data(), b.size(), c.data(),
                                                                   c.size(), m, n, k);
    if (status == kDone) return;
    if (m == 0 || n == 0 || k == 0) return;
    if (!fits(m, n, c.size()) || !fits(n, k, b.size()) || !fits(m, k, a.size())) return;
    // The i-p-j order scales whole rows of b into row i of c, so the inner loop runs over
    // contiguous memory. A zero coefficient skips its row of b entirely.
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t p = 0; p < k; ++p) {
            const float coefficient = a[i * k + p];
            if (coefficient == 0.0f) continue;
            for (std::size_t j = 0; j < n; ++j) c[i * n + j] += b[p * n + j] * coefficient;
        }
    }
}

}  // namespace pellam_ops::application::linalg::scalar
