/*
 * Produces transposed copies of matrices. transpose_square swaps a packed row-major n × n buffer.
 * transpose_to_owned copies any two-dimensional view into a new n × m array. When the layout is
 * row-major and the whole block fits past the offset, it reads the backing data directly.
 * Otherwise it resolves each element through the layout and returns a storage error for any offset
 * past the data.
 */
#include <array>

#include "pellam/application/constructors.hpp"
#include "pellam_ops/application/linalg/svd.hpp"
#include "support/format.hpp"

namespace pellam_ops::application::linalg::svd {

std::vector<float> transpose_square(const std::vector<float>& values, std::size_t n) {
    support::fault_unless(values.size() >= n * n, "transpose_square input holds n * n floats");
    std::vector<float> out(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) out[j * n + i] = values[i * n + j];
    }
    return out;
}

Result<Array<float, 2>> transpose_to_owned(const ArrayView<float>& a) {
    const auto [m, n] = a.shape();
    std::vector<float> out(m * n, 0.0F);
    const auto& layout = a.layout;
    // The fit test is written as m * n <= size - offset, which cannot wrap once offset <= size has
    // been checked.
    if (layout.is_row_major() && layout.offset <= a.data.size() && m * n <= a.data.size() - layout.offset) {
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) out[j * m + i] = a.data[layout.offset + i * n + j];
        }
    } else {
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const std::array<std::size_t, 2> index{i, j};
                SUPPORT_TRY(std::size_t at, layout.physical_offset(index));
                if (at >= a.data.size()) {
                    return support::err(pellam::domain::error::StorageError{support::format(
                        "physical offset {} exceeds backing slice length {}", at, a.data.size())});
                }
                out[j * m + i] = a.data[at];
            }
        }
    }
    return pellam::application::constructors::from_vec<float, 2>({n, m}, std::move(out));
}

}  // namespace pellam_ops::application::linalg::svd
