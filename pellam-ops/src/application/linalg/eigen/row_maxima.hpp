#pragma once
// The largest |a[r][c]| of every row's strict upper part, kept across Jacobi
// steps so that a pivot costs O(n) instead of a scan of the whole triangle.
// Each row remembers its first maximum, so the pivot is still the first
// maximum of a row-by-row scan. A row whose maximum shrank keeps the old one
// as a bound and is rescanned only when that bound would be the pivot: after
// a rank-one step many rows lose their maximum at once, and most of them
// never come near the pivot again.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "pellam_ops/application/linalg/scalar.hpp"

namespace pellam_ops::application::linalg::eigen {

class RowMaxima {
public:
    // a: n x n, rows `stride` floats apart.
    RowMaxima(std::span<const float> a, std::size_t n, std::size_t stride)
        : a_(a), n_(n), stride_(stride), value_(n), column_(n), stale_(n, 0), attention_(n + 8) {
        for (std::size_t r = 0; r < n; ++r) rescan(r);
    }

    void rescan(std::size_t r) {
        const float* row = a_.data() + r * stride_;
        const std::size_t at = r + 1 + F32::max_abs_index({row + r + 1, n_ - r - 1});
        value_[r] = at < n_ ? std::fabs(row[at]) : 0.0f;
        column_[r] = static_cast<std::uint32_t>(at);
        stale_[r] = 0;
    }

    // Rows p and q (p < q) were replaced by row_p and row_q, and so were
    // columns p and q: the rows above q changed in those columns.
    void columns_changed(std::size_t p, std::size_t q, const float* row_p, const float* row_q) {
        // A row's maximum can move only where a new entry reaches it or where
        // it sat in column p or q. This test runs on whole vectors; the few
        // rows it flags take the exact update, in row order.
        const auto cp = static_cast<std::uint32_t>(p);
        const auto cq = static_cast<std::uint32_t>(q);
        std::uint8_t* flag = attention_.data();
        for (std::size_t l = 0; l < q; ++l) {
            flag[l] = (std::fabs(row_p[l]) >= value_[l]) | (std::fabs(row_q[l]) >= value_[l]) | (column_[l] == cp) |
                      (column_[l] == cq);
        }
        // Each flag is a byte of 0 or 1: one bit per flagged row, visited in
        // order without a branch per row.
        for (std::size_t word = 0; word < q; word += 8) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, flag + word, 8);
            if (q - word < 8) bits &= (std::uint64_t{1} << (8 * (q - word))) - 1;
            for (; bits != 0; bits &= bits - 1) {
                const std::size_t l = word + static_cast<std::size_t>(__builtin_ctzll(bits)) / 8;
                if (l == p) continue;
                if (l < p) changed(l, p, row_p[l]);
                changed(l, q, row_q[l]);
            }
        }
    }

    // The first maximum over all rows, or false when every entry is zero.
    // A bound that comes first is rescanned, `refresh(r)` bringing its row
    // up to date first, until a row's own maximum does: it is no smaller
    // than any bound, and no row before it has as large a one.
    template <class Refresh>
    bool pivot(std::size_t& p, std::size_t& q, float& value, Refresh&& refresh) {
        for (;;) {
            const std::size_t at = F32::max_abs_index(value_);
            if (at == n_) return false;
            if (stale_[at]) {
                refresh(at);
                rescan(at);
                continue;
            }
            p = at;
            q = column_[at];
            value = value_[at];
            return true;
        }
    }

private:
    // Entry (r, c), c > r, has just changed to x. Where row r's maximum, in
    // column c, shrank or became NaN, the row keeps it as a bound until it is
    // rescanned; a bound only grows.
    void changed(std::size_t r, std::size_t c, float x) {
        const float v = std::fabs(x);
        if (stale_[r]) {
            if (v > value_[r]) value_[r] = v;
        } else if (v > value_[r]) {
            value_[r] = v;
            column_[r] = static_cast<std::uint32_t>(c);
        } else if (c == column_[r]) {
            if (!(v >= value_[r])) stale_[r] = 1;
        } else if (v == value_[r] && v > 0.0f && c < column_[r]) {
            column_[r] = static_cast<std::uint32_t>(c);
        }
    }

    std::span<const float> a_;
    std::size_t n_;
    std::size_t stride_;
    std::vector<float> value_;
    // Below 2^32: an n x n float matrix with n above that cannot be stored.
    std::vector<std::uint32_t> column_;
    // 1 where value_ is a bound, not the row's maximum.
    std::vector<std::uint8_t> stale_;
    // One byte per row, plus the tail of the last 8-byte word.
    std::vector<std::uint8_t> attention_;
};

}  // namespace pellam_ops::application::linalg::eigen
