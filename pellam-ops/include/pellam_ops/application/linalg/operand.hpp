#pragma once
// The operand conventions every host routine shares: it reads its borrowed
// view once into a private row-major buffer and never writes the view; a
// square-only routine reports a non-square operand before it reads a value;
// non-finite input is refused with a text that names the routine.

#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pellam/application/iter/element.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"
#include "support/checked.hpp"
#include "support/power_of_two_scale.hpp"

namespace pellam_ops::application::linalg::operand {

using pellam::application::view::ArrayView;
using pellam::domain::error::PellamError;
using pellam::domain::error::Result;
using pellam::domain::error::Status;

// The side n of a square operand, or ShapeMismatch { [rows, cols], [rows, rows] }.
inline Result<std::size_t> require_square(const ArrayView<float>& a) {
    const auto [rows, cols] = a.shape();
    if (rows != cols) return support::err(pellam::domain::error::ShapeMismatch{{rows, cols}, {rows, rows}});
    return rows;
}

// The viewed elements in row-major order: element (i, j) at i * cols + j.
inline std::vector<float> copy_row_major(const ArrayView<float>& a) {
    return std::move(a.to_contiguous()).into_storage().into_vec();
}

inline bool all_finite(std::span<const float> values) {
    for (float x : values)
        if (!std::isfinite(x)) return false;
    return true;
}

// The viewed elements in place, when they lie in the view's storage as one
// row-major run.
inline std::optional<std::span<const float>> row_major_run(const ArrayView<float>& a) {
    const auto count = a.layout.size();
    const auto end = count ? support::checked_add(a.layout.offset, *count) : std::nullopt;
    if (count && end && *end <= a.data.size() && a.layout.is_row_major())
        return std::span<const float>(a.data.subspan(a.layout.offset, *count));
    return std::nullopt;
}

// The viewed elements read in place: a row-major view as one run.
inline bool all_finite(const ArrayView<float>& a) {
    if (const auto run = row_major_run(a)) return all_finite(*run);
    for (float x : pellam::application::iter::element::ElementIter<float>(a))
        if (!std::isfinite(x)) return false;
    return true;
}

// The largest finite |x| of the viewed elements (support/power_of_two_scale).
inline float max_magnitude(const ArrayView<float>& a) {
    if (const auto run = row_major_run(a)) return support::power_of_two_scale::max_magnitude(*run);
    return support::power_of_two_scale::max_magnitude(copy_row_major(a));
}

// StorageError { reason } when a value is NaN or infinite.
inline Status require_finite(std::span<const float> values, std::string_view reason) {
    if (!all_finite(values)) return support::err(pellam::domain::error::StorageError{std::string(reason)});
    return {};
}

}  // namespace pellam_ops::application::linalg::operand
