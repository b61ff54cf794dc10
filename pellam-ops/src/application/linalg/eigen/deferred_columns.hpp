#pragma once
// The column half of each Jacobi rotation, written late. A rotation replaces
// rows p and q of the symmetric matrix, and so columns p and q: one entry in
// every other row, each in a cache line of its own. Copies of the two new
// rows are queued instead, and a row takes the queued columns when it is read
// (as a pivot row or for a rescan) or when the queue is full, then a whole
// batch of rotations at once, row by row. The values written are the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/checked.hpp"

namespace pellam_ops::application::linalg::eigen {

class DeferredColumns {
public:
    // a: n x n, rows `stride` floats apart.
    DeferredColumns(std::span<float> a, std::size_t n, std::size_t stride)
        : a_(a),
          n_(n),
          stride_(stride),
          pitch_(odd_line_pitch(n)),
          rows_(kCapacity * 2 * pitch_),
          pairs_(kCapacity * 2),
          applied_(n, 0) {}

    // Row r with every queued column written. Row r is neither row of a
    // rotation it has not taken: the rotation refreshed its own two rows.
    void refresh(std::size_t r) {
        float* row = a_.data() + r * stride_;
        const float* queued = rows_.data() + r;
        const std::uint32_t* at = pairs_.data();
        // A rotation's two columns in one step: the loop's bookkeeping, not
        // the stores, was most of the instructions of the whole solver.
        const std::size_t pair = 2 * pitch_;
        for (std::size_t k = applied_[r]; k < count_; ++k) {
            row[at[2 * k]] = queued[k * pair];
            row[at[2 * k + 1]] = queued[k * pair + pitch_];
        }
        applied_[r] = count_;
    }

    // Rows p and q, both refreshed before the rotation, now hold its result.
    void rotated(std::size_t p, std::size_t q) {
        if (count_ == kCapacity) flush();
        const float* m = a_.data();
        std::copy_n(m + p * stride_, n_, rows_.data() + (2 * count_) * pitch_);
        std::copy_n(m + q * stride_, n_, rows_.data() + (2 * count_ + 1) * pitch_);
        pairs_[2 * count_] = static_cast<std::uint32_t>(p);
        pairs_[2 * count_ + 1] = static_cast<std::uint32_t>(q);
        ++count_;
        applied_[p] = applied_[q] = count_;
    }

    // Every row refreshed; the queue empties.
    void flush() {
        for (std::size_t r = 0; r < n_; ++r) refresh(r);
        count_ = 0;
        std::fill(applied_.begin(), applied_.end(), 0);
    }

private:
    // A flush writes into nearly every cache line of the matrix whatever the
    // batch: the longer the batch, the fewer times the matrix is streamed.
    static constexpr std::size_t kCapacity = 128;
    static constexpr std::size_t kLineFloats = 16;

    // A row takes its queued columns down the queue, one float per queued
    // row: an odd number of cache lines between queued rows spreads that walk
    // over every cache set, where a power-of-two pitch would crowd it into a
    // few.
    static std::size_t odd_line_pitch(std::size_t n) {
        const std::size_t lines = support::ceil_div(n, kLineFloats);
        return (lines | 1) * kLineFloats;
    }

    std::span<float> a_;
    std::size_t n_;
    std::size_t stride_;
    std::size_t pitch_;
    // Queued rotation k: its new row p at rows_[2k·pitch], row q at
    // rows_[(2k+1)·pitch].
    std::vector<float> rows_;
    std::vector<std::uint32_t> pairs_;
    // Row r has taken the columns of queued rotations below applied_[r].
    std::vector<std::size_t> applied_;
    std::size_t count_ = 0;
};

}  // namespace pellam_ops::application::linalg::eigen
