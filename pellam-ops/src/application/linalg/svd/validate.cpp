#include <algorithm>
#include <cmath>

#include "pellam/application/iter/element.hpp"
#include "pellam_ops/application/linalg/svd.hpp"

namespace pellam_ops::application::linalg::svd {

using pellam::domain::error::ShapeMismatch;
using pellam::domain::error::StorageError;

Status validate_input(const ArrayView<float>& a, float tol) {
    const auto [rows, cols] = a.shape();
    if (rows == 0 || cols == 0) {
        return support::err(ShapeMismatch{{rows, cols}, {std::max<std::size_t>(rows, 1), std::max<std::size_t>(cols, 1)}});
    }
    if (!std::isfinite(tol) || tol < 0.0F) {
        return support::err(StorageError{"SVD tolerance must be finite and non-negative"});
    }
    auto finite = [](float x) { return std::isfinite(x); };
    const auto& layout = a.layout;
    const std::size_t count = rows * cols;
    bool all_finite;
    if (layout.is_row_major() && layout.offset <= a.data.size() && count <= a.data.size() - layout.offset) {
        const auto span = a.data.subspan(layout.offset, count);
        all_finite = std::all_of(span.begin(), span.end(), finite);
    } else {
        pellam::application::iter::element::ElementIter<float> elements(a);
        all_finite = std::all_of(elements.begin(), elements.end(), finite);
    }
    if (!all_finite) return support::err(StorageError{"SVD input contains a non-finite value"});
    return {};
}

}  // namespace pellam_ops::application::linalg::svd
