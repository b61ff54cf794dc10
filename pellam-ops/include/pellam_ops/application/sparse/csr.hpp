#pragma once
// CsrMatrix: a host sparse matrix of 32-bit floats in compressed-sparse-row
// form. Row i holds the entries row_ptr[i] .. row_ptr[i + 1] - 1 of `values`
// and `col_indices`, columns strictly increasing within a row. Every way of
// making one establishes that, so readers index without further checks.

#include <cstddef>
#include <span>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/view.hpp"
#include "pellam/domain/error.hpp"

namespace pellam_ops::application::sparse {

using pellam::application::array::Array;
using pellam::application::view::ArrayView;
using pellam::domain::error::Result;

class CsrMatrix {
public:
    // Takes the three vectors and checks them, in a fixed order, each failure
    // a StorageError "invalid CSR: <reason>". On failure the vectors are freed.
    static Result<CsrMatrix> from_parts(std::vector<float> values, std::vector<std::size_t> col_indices,
                                        std::vector<std::size_t> row_ptr, std::size_t nrows, std::size_t ncols);

    // Stores every element that compares unequal to zero: both signed zeros
    // are dropped, NaN and infinities kept. Any strides and offset.
    static CsrMatrix from_dense(const ArrayView<float>& view);

    // The row-major nrows x ncols expansion. Extents whose element count
    // does not fit the address space are an internal fault, never a short
    // allocation.
    Array<float, 2> to_dense() const;

    std::span<const float> values() const noexcept { return values_; }
    std::span<const std::size_t> col_indices() const noexcept { return col_indices_; }
    std::span<const std::size_t> row_ptr() const noexcept { return row_ptr_; }
    std::size_t nrows() const noexcept { return nrows_; }
    std::size_t ncols() const noexcept { return ncols_; }
    std::size_t nnz() const noexcept { return values_.size(); }

private:
    CsrMatrix(std::vector<float> values, std::vector<std::size_t> col_indices, std::vector<std::size_t> row_ptr,
              std::size_t nrows, std::size_t ncols) noexcept
        : values_(std::move(values)),
          col_indices_(std::move(col_indices)),
          row_ptr_(std::move(row_ptr)),
          nrows_(nrows),
          ncols_(ncols) {}

    std::vector<float> values_;
    std::vector<std::size_t> col_indices_;
    std::vector<std::size_t> row_ptr_;
    std::size_t nrows_ = 0;
    std::size_t ncols_ = 0;
};

}  // namespace pellam_ops::application::sparse
