#pragma once
// Orders for sorting floats that may hold NaN. A comparison that treats NaN
// as equal to everything is not a strict weak order (the sort's behaviour is
// then undefined); these keep every number in its place and put all NaNs
// after the numbers, which is one of the orders such a stable sort may give.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <span>
#include <vector>

namespace pellam_ops::application::linalg::ordering {

// Larger numbers first, NaNs last.
struct DescendingNanLast {
    bool operator()(float a, float b) const noexcept { return !std::isnan(a) && (std::isnan(b) || a > b); }
};

// Smaller numbers first, NaNs last.
struct AscendingNanLast {
    bool operator()(float a, float b) const noexcept { return !std::isnan(a) && (std::isnan(b) || a < b); }
};

// The indices 0..n-1 of keys, stably sorted by the order of their keys:
// equal keys (and NaNs among themselves) keep ascending index order.
template <class Order>
std::vector<std::size_t> stable_order(std::span<const float> keys, Order order) {
    std::vector<std::size_t> index(keys.size());
    std::iota(index.begin(), index.end(), std::size_t{0});
    std::stable_sort(index.begin(), index.end(),
                     [&](std::size_t i, std::size_t j) { return order(keys[i], keys[j]); });
    return index;
}

}  // namespace pellam_ops::application::linalg::ordering
