#pragma once
// A result's row-major values as an owned rows x cols array; a length that
// does not match is a broken invariant, reported with `what`.

#include <cstddef>
#include <utility>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/constructors.hpp"
#include "support/fault.hpp"

namespace pellam_ops::application::linalg {

inline pellam::application::array::Array<float, 2> owned_matrix(std::vector<float> values, std::size_t rows,
                                                                std::size_t cols, const char* what) {
    auto array = pellam::application::constructors::from_vec<float, 2>({rows, cols}, std::move(values));
    if (!array) support::raise_fault(what, array.error().debug());
    return std::move(array).value();
}

}  // namespace pellam_ops::application::linalg
