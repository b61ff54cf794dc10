/*
 * Checks SVD inputs in order: an empty shape, then a tolerance that is NaN, infinite or negative,
 * then any non-finite entry; the first failure is returned.
 */
#include <algorithm>
#include <cmath>

#include "pellam_ops/application/linalg/operand.hpp"
#include "pellam_ops/application/linalg/svd.hpp"

namespace pellam_ops::application::linalg::svd {

using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;

Status validate_input(const ArrayView<float>& a, float tol) {
    const auto [rows, cols] = a.shape();
    if (rows == 0 || cols == 0) {
        // The expected shape raises each zero extent to 1, so a 0 × 4 input reports [1, 4].
        return support::err(ShapeMismatch{{rows, cols}, {std::max<std::size_t>(rows, 1), std::max<std::size_t>(cols, 1)}});
    }
    if (!std::isfinite(tol) || tol < 0.0F) {
        return support::err(StorageError{"SVD tolerance must be finite and non-negative"});
    }
    if (!operand::all_finite(a)) return support::err(StorageError{"SVD input contains a non-finite value"});
    return {};
}

}  // namespace pellam_ops::application::linalg::svd
