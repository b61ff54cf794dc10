#pragma once
// The working diagonal, each entry stored with or without a shift μ. Near a
// multiple of the identity the diagonal rounds at its own size on every
// rotation, losing what sets the eigenvalues apart; shifted, it rounds at
// the size of the differences. An eigenvalue near 0 would then sit at −μ and
// round at μ's size, losing its own digits. So an entry is stored shifted
// only while its value v is at least half of μ (same sign), exactly where
// |v − μ| ≤ |v|: the diagonal always rounds at the smaller of the two sizes.
// An entry that crosses μ/2 is stored the other way, rounded once from the
// exact sum, as a plain update would round it.

#include <cstddef>
#include <vector>

namespace pellam_ops::application::linalg::eigen {

class ShiftedDiagonal {
public:
    // Every entry starts stored shifted by `shift`, 0 for none.
    ShiftedDiagonal(std::size_t n, float shift) : shift_(shift), shifted_(n, shift != 0.0f ? 1 : 0) {}

    // What entry i's stored value lacks of its value.
    float offset(std::size_t i) const { return shifted_[i] ? shift_ : 0.0f; }

    // Entry i's stored value d as entry j would store it, so that a
    // rotation's angle compares the two alike.
    float as_in(float d, std::size_t i, std::size_t j) const {
        if (shifted_[i] == shifted_[j]) return d;
        return shifted_[i] ? d + shift_ : d - shift_;
    }

    // Entry i, stored as d, moved by delta: what it stores now.
    float moved(std::size_t i, float d, float delta) {
        const float same = d + delta;
        if (shift_ == 0.0f) return same;
        // In double, so that a change of storage rounds once.
        const double value = double{d} + offset(i) + delta;
        const char shifted = shift_ > 0.0f ? value >= shift_ / 2.0 : value <= shift_ / 2.0;
        if (shifted == shifted_[i]) return same;
        shifted_[i] = shifted;
        return static_cast<float>(value - offset(i));
    }

private:
    float shift_;
    std::vector<char> shifted_;
};

}  // namespace pellam_ops::application::linalg::eigen
