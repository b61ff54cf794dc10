/*
 * Builds and unpacks compressed sparse row matrices. from_parts checks caller-supplied arrays
 * against the CSR rules before taking ownership. from_dense scans a dense view row by row and
 * keeps nonzero elements in column order, so its output meets those same rules. to_dense scatters
 * the stored values into a zero-filled row-major buffer. Dense views are read through one
 * contiguous span when the layout is row-major and fits, and through per-row strides otherwise.
 */
#include "pellam_ops/application/sparse/csr.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "pellam/application/constructors.hpp"
#include "pellam/domain/layout.hpp"
#include "support/checked.hpp"
#include "support/fault.hpp"

namespace pellam_ops::application::sparse {

namespace {

using pellam::domain::error::StorageError;

support::Err<StorageError> invalid(std::string_view reason) {
    return support::err(StorageError{"invalid CSR: " + std::string(reason)});
}

// Appends the stored elements of one row: data[first], data[first + step],
// ... for `cols` elements. Unequal to zero drops +0.0 and -0.0 and keeps NaN
// and infinities.
void append_row(std::span<const float> data, std::int64_t first, std::int64_t step, std::size_t cols,
                std::vector<float>& values, std::vector<std::size_t>& col_indices) {
    std::int64_t at = first;
    for (std::size_t j = 0; j < cols; ++j, at += step) {
        const float x = data[static_cast<std::size_t>(at)];
        if (x != 0.0f) {
            values.push_back(x);
            col_indices.push_back(j);
        }
    }
}

}  // namespace

Result<CsrMatrix> CsrMatrix::from_parts(std::vector<float> values, std::vector<std::size_t> col_indices,
                                        std::vector<std::size_t> row_ptr, std::size_t nrows, std::size_t ncols) {
    // row_ptr must hold nrows + 1 entries; at the largest size_t that count wraps, so it is
    // checked first.
    const auto ptr_len = support::checked_add(nrows, std::size_t{1});
    if (!ptr_len) return invalid("nrows + 1 overflows usize");
    if (row_ptr.size() != *ptr_len) return invalid("row_ptr length must be nrows + 1");
    if (col_indices.size() != values.size()) return invalid("col_indices and values lengths differ");
    // front() and back() have an element to read: the length check above guarantees at least one
    // entry.
    if (row_ptr.front() != 0 || row_ptr.back() != col_indices.size()) {
        return invalid("row_ptr must start at 0 and end at nnz");
    }
    // Together with the first and last values, non-decreasing pointers keep every row's range
    // inside [0, nnz].
    for (std::size_t i = 0; i < nrows; ++i) {
        if (row_ptr[i + 1] < row_ptr[i]) return invalid("row_ptr must be non-decreasing");
    }
    for (std::size_t col : col_indices) {
        if (col >= ncols) return invalid("column index out of range");
    }
    for (std::size_t i = 0; i < nrows; ++i) {
        // Starting at row_ptr[i] + 1 compares each entry with its predecessor in the same row, and
        // an empty or one-entry row runs no iterations. For example, a row with columns {1, 3, 3}
        // fails at the second 3.
        for (std::size_t p = row_ptr[i] + 1; p < row_ptr[i + 1]; ++p) {
            if (col_indices[p] <= col_indices[p - 1]) {
                return invalid("column indices in each row must be strictly increasing");
            }
        }
    }
    return CsrMatrix(std::move(values), std::move(col_indices), std::move(row_ptr), nrows, ncols);
}

CsrMatrix CsrMatrix::from_dense(const ArrayView<float>& view) {
    const auto [rows, cols] = view.shape();
    std::vector<float> values;
    std::vector<std::size_t> col_indices;
    std::vector<std::size_t> row_ptr;
    row_ptr.reserve(rows + 1);
    row_ptr.push_back(0);
    // An empty shape has nothing to read and gets nrows + 1 zero pointers; a 3 × 0 view gives
    // row_ptr {0, 0, 0, 0}.
    if (rows == 0 || cols == 0) {
        row_ptr.resize(rows + 1, 0);
        return CsrMatrix({}, {}, std::move(row_ptr), rows, cols);
    }

    const std::span<const float> data = view.data;
    // The fast path needs rows·cols and offset + rows·cols to be representable and the whole block
    // to lie inside data. Any overflow leads to the strided path.
    const auto count = support::checked_mul(rows, cols);
    const auto end = count ? support::checked_add(view.layout.offset, *count) : std::nullopt;
    if (end && *end <= data.size() && view.layout.is_row_major()) {
        const std::span<const float> run = data.subspan(view.layout.offset, *count);
        for (std::size_t i = 0; i < rows; ++i) {
            append_row(run, static_cast<std::int64_t>(i * cols), 1, cols, values, col_indices);
            // Pushing the running count after each row makes row_ptr[i + 1] the end of row i.
            row_ptr.push_back(values.size());
        }
    } else {
        // Only the column stride is taken from the layout; each row's start comes from the
        // physical offset of (i, 0).
        const std::int64_t step = view.layout.strides[1];
        // Both ends of every row are tested against the span: the row's
        // elements lie evenly between them.
        const auto in_span = [&](std::int64_t at) {
            return at >= 0 && static_cast<std::uint64_t>(at) < data.size();
        };
        for (std::size_t i = 0; i < rows; ++i) {
            const std::array<std::size_t, 2> index{i, 0};
            auto start = view.layout.physical_offset(index);
            if (!start) support::raise_fault("row start is in bounds", start.error().debug());
            const auto first = support::checked_cast<std::int64_t>(*start);
            // The last element sits at first + step·(cols − 1), and cols ≥ 1 because empty shapes
            // returned earlier. For step −2, first 10 and cols 4, last is 4.
            const auto span = support::checked_mul(step, static_cast<std::int64_t>(cols - 1));
            const auto last = first && span ? support::checked_add(*first, *span) : std::nullopt;
            // from_dense has no error result, so a row outside the span, or an offset that
            // overflows, raises a fault.
            support::fault_unless(first && last && in_span(*first) && in_span(*last),
                                  "CSR source row lies within its span");
            append_row(data, *first, step, cols, values, col_indices);
            row_ptr.push_back(values.size());
        }
    }
    return CsrMatrix(std::move(values), std::move(col_indices), std::move(row_ptr), rows, cols);
}

Array<float, 2> CsrMatrix::to_dense() const {
    // Checked before anything is allocated: a wrapped element count would
    // allocate a short buffer that the rows below write past.
    const auto layout = pellam::domain::layout::c_contiguous<2>({nrows_, ncols_});
    if (!layout) support::raise_fault("CSR dense shape is valid", layout.error().debug());
    const auto size = layout->size();
    if (!size) support::raise_fault("CSR dense shape is valid", size.error().debug());

    // Positions not named by any row stay 0.
    std::vector<float> dense(*size, 0.0f);
    for (std::size_t i = 0; i < nrows_; ++i) {
        const std::size_t base = i * ncols_;
        // Row bounds and column indices are rechecked here per entry, so arrays that disagree
        // fault instead of writing out of range.
        support::fault_unless(row_ptr_[i + 1] <= values_.size(), "CSR row pointer is within nnz");
        for (std::size_t p = row_ptr_[i]; p < row_ptr_[i + 1]; ++p) {
            support::fault_unless(col_indices_[p] < ncols_, "CSR column index is below ncols");
            dense[base + col_indices_[p]] = values_[p];
        }
    }
    auto array = pellam::application::constructors::from_vec<float, 2>({nrows_, ncols_}, std::move(dense));
    if (!array) support::raise_fault("CSR dense shape is valid", array.error().debug());
    return std::move(array).value();
}

}  // namespace pellam_ops::application::sparse
