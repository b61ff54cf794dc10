#pragma once
// The largest |a[r][c]| of every row's strict upper part, kept across Jacobi
// steps so that a pivot costs O(n) instead of a scan of the whole triangle.
// Each row remembers its first maximum, so the pivot is still the first
// maximum of a row-by-row scan.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace pellam_ops::application::linalg::eigen {

class RowMaxima {
public:
    // a: n x n, rows `stride` floats apart.
    RowMaxima(std::span<const float> a, std::size_t n, std::size_t stride)
        : a_(a), n_(n), stride_(stride), value_(n), column_(n) {
        for (std::size_t r = 0; r < n; ++r) rescan(r);
    }

    void rescan(std::size_t r) {
        float best = 0.0f;
        std::size_t at = n_;
        const float* row = a_.data() + r * stride_;
        for (std::size_t c = r + 1; c < n_; ++c) {
            float v = std::fabs(row[c]);
            if (v > best) best = v, at = c;
        }
        value_[r] = best;
        column_[r] = at;
    }

    // Entry (r, c), c > r, has just changed.
    void changed(std::size_t r, std::size_t c) {
        float v = std::fabs(a_[r * stride_ + c]);
        if (v > value_[r]) {
            value_[r] = v;
            column_[r] = c;
        } else if (c == column_[r]) {
            if (!(v >= value_[r])) rescan(r);  // the maximum shrank or became NaN
        } else if (v == value_[r] && v > 0.0f && c < column_[r]) {
            column_[r] = c;
        }
    }

    // The first maximum over all rows, or false when every entry is zero.
    bool pivot(std::size_t& p, std::size_t& q, float& value) const {
        float best = 0.0f;
        std::size_t at = n_;
        for (std::size_t r = 0; r < n_; ++r) {
            if (value_[r] > best) best = value_[r], at = r;
        }
        if (at == n_) return false;
        p = at;
        q = column_[at];
        value = best;
        return true;
    }

private:
    std::span<const float> a_;
    std::size_t n_;
    std::size_t stride_;
    std::vector<float> value_;
    std::vector<std::size_t> column_;
};

}  // namespace pellam_ops::application::linalg::eigen
