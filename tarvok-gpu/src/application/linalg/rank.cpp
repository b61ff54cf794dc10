#include "tarvok_gpu/application/linalg/rank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../delegated/host_delegate.hpp"
#include "pellam_ops/application/linalg/scaled_product.hpp"
#include "pellam_ops/application/linalg/svd.hpp"
#include "support/format.hpp"
#include "support/power_of_two_scale.hpp"

namespace tarvok_gpu::application::linalg {

namespace scale_windows = support::power_of_two_scale;
using support::power_of_two_scale::PowerOfTwoScale;
using tarvok_core::domain::error::TarvokError;

namespace {

using pellam_ops::application::linalg::scaled_product::ScaledProduct;

struct Elimination {
    std::size_t rank = 0;
    ScaledProduct pivots;  // of a square matrix
    float sign = 1.0f;
};

template <class Real>
Elimination eliminate(std::span<Real> values, std::size_t rows, std::size_t cols, Real threshold) {
    auto row = [&](std::size_t i) { return values.subspan(i * cols, cols); };
    Elimination out;
    std::size_t& r = out.rank;
    for (std::size_t k = 0; k < cols && r < rows; ++k) {
        std::size_t best = r;
        Real magnitude = 0;
        for (std::size_t i = r; i < rows; ++i) {
            if (std::fabs(values[i * cols + k]) > magnitude) {
                magnitude = std::fabs(values[i * cols + k]);
                best = i;
            }
        }
        if (magnitude <= threshold) continue;
        if (best != r) {
            std::swap_ranges(row(best).begin(), row(best).end(), row(r).begin());
            out.sign = -out.sign;
        }
        const std::span<const Real> pivot_row = row(r).subspan(k);
        const Real d = pivot_row[0];
        if (rows == cols) out.pivots.multiply(d);
        for (std::size_t e = 0; e < rows; ++e) {
            if (e == r) continue;
            const std::span<Real> target = row(e).subspan(k);
            const Real f = target[0] / d;
            for (std::size_t c = 0; c < target.size(); ++c) {
                const Real scaled = pivot_row[c] * f;
                target[c] = target[c] - scaled;
            }
        }
        ++r;
    }
    return out;
}

bool all_finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

HostMatrixProperties matrix_properties_host(std::span<float> values, std::size_t rows, std::size_t cols,
                                            float tolerance) {
    float largest = 0.0f;
    bool finite = true;
    for (float x : values) {
        if (std::fabs(x) > largest) largest = std::fabs(x);  // NaN never compares greater
        finite = finite && std::isfinite(x);
    }
    // The pivots of a matrix with a NaN or infinite entry say nothing of its
    // determinant.
    const float unknown = rows == cols && !finite ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
    if (largest <= 0.0f) return {0, unknown};
    if (!finite) return {eliminate(values, rows, cols, tolerance * largest).rank, unknown};

    // A step's differences can overflow although the pivots would not: near
    // the float maximum, or where the multipliers of the rows above the pivot
    // grow across a widely graded matrix. Such a matrix is eliminated again
    // from the start in double, whose range holds every product of float
    // entries; unit scale would send the small entries of a graded matrix
    // below the float range and lose whole columns.
    const std::vector<float> operand(values.begin(), values.end());
    Elimination done = eliminate(values, rows, cols, tolerance * largest);
    if (!all_finite(values)) {
        std::vector<double> wide(operand.begin(), operand.end());
        done = eliminate(std::span<double>(wide), rows, cols, static_cast<double>(tolerance * largest));
    }
    const bool full_square = rows == cols && done.rank == rows;
    return {done.rank, full_square ? done.pivots.value() * done.sign : 0.0f};
}

namespace {

tarvok_core::domain::error::TarvokStatus require_elements(const pellam::domain::layout::Layout<2>& layout) {
    const auto [rows, cols] = layout.shape;
    if (rows != 0 && cols != 0) return {};
    return support::err(TarvokError::kernel_dispatch_failed(
        support::format("matrix rank is undefined for empty matrix with shape [{}, {}]", rows, cols)));
}

}  // namespace

TarvokResult<MatrixProperties> matrix_properties_with_tolerance(const GpuDevice& device, const GpuBuffer<float>& a,
                                                                const pellam::domain::layout::Layout<2>& layout,
                                                                float tolerance) {
    SUPPORT_TRY_VOID(require_elements(layout));
    const auto [rows, cols] = layout.shape;
    if (!std::isfinite(tolerance) || tolerance < 0.0f) {
        return support::err(TarvokError::kernel_dispatch_failed(
            support::format("matrix rank tolerance must be finite and non-negative, got {}", tolerance)));
    }
    SUPPORT_TRY_VOID(host_delegate::check_storage(layout, a.len));
    SUPPORT_TRY(const std::vector<float> host, host_delegate::read_operand(device, a));

    // Gathered in logical row-major order: a transposed view is eliminated
    // as the matrix it shows.
    auto dense = host_delegate::ArrayView<float>(std::span<const float>(host), layout).to_contiguous();
    const HostMatrixProperties properties = matrix_properties_host(dense.as_mut_slice(), rows, cols, tolerance);
    SUPPORT_TRY(GpuBuffer<float> determinant,
                device.upload(std::span<const float>(&properties.determinant, 1)));
    return MatrixProperties{properties.rank, std::move(determinant)};
}

TarvokResult<std::size_t> matrix_rank(const GpuDevice& device, const GpuBuffer<float>& a,
                                      const pellam::domain::layout::Layout<2>& layout) {
    SUPPORT_TRY_VOID(require_elements(layout));
    SUPPORT_TRY_VOID(host_delegate::check_storage(layout, a.len));
    SUPPORT_TRY(const std::vector<float> host, host_delegate::read_operand(device, a));
    // σmax passes the float range before the entries do; the rule compares
    // singular values with each other only, so it reads them scaled.
    auto dense = host_delegate::ArrayView<float>(std::span<const float>(host), layout).to_contiguous();
    PowerOfTwoScale::into_window(support::power_of_two_scale::max_magnitude(dense.as_slice()),
                                 scale_windows::kRankMinExponent, scale_windows::kRankMaxExponent)
        .apply(dense.as_mut_slice());
    auto singular = pellam_ops::application::linalg::svd::singular_values(host_delegate::ArrayView<float>(dense));
    if (!singular) return support::err(decomposition::detail::host_failure("Matrix rank failed: {}", singular.error()));
    const std::vector<float>& s = *singular;
    // In double: σmax · max(m, n) overflows a float for σmax near its range.
    const double sides = static_cast<double>(std::max(layout.shape[0], layout.shape[1]));
    const double threshold = static_cast<double>(s.front()) * sides * std::numeric_limits<float>::epsilon();
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [&](float x) { return static_cast<double>(x) > threshold; }));
}

TarvokResult<std::size_t> matrix_rank_with_tolerance(const GpuDevice& device, const GpuBuffer<float>& a,
                                                     const pellam::domain::layout::Layout<2>& layout,
                                                     float tolerance) {
    SUPPORT_TRY(const MatrixProperties properties, matrix_properties_with_tolerance(device, a, layout, tolerance));
    return properties.rank;
}

}  // namespace tarvok_gpu::application::linalg
