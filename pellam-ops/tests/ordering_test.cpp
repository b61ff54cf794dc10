/*
 * Checks the two float comparators and stable_order, which returns the indices of its keys in a
 * comparator's order. First each comparator is held to every strict weak order requirement over a
 * set of awkward values. Then the index order is checked: ties keep input order and NaNs come last
 * under both directions.
 */
#include "pellam_ops/application/linalg/ordering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace pellam_ops::application::linalg::ordering;

const float kNaN = std::nanf("");

// Irreflexive, and incomparability transitive over a set holding NaNs, signed
// zeros and ties: the requirements of a strict weak order, checked exhaustively.
template <class Order>
void expect_strict_weak_order(Order less) {
    // -kNaN is a NaN with the sign bit set, so both NaN signs, both zero signs, both infinities
    // and a repeated 1.0 are all compared with each other.
    const std::vector<float> v{kNaN, -kNaN, 0.0F, -0.0F, 1.0F, 1.0F, -2.0F, 3.0F, INFINITY, -INFINITY};
    auto equiv = [&](float a, float b) { return !less(a, b) && !less(b, a); };
    for (float a : v) {
        EXPECT_FALSE(less(a, a));
        for (float b : v) {
            if (less(a, b)) {
                EXPECT_FALSE(less(b, a));
            }
            for (float c : v) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c));
                }
                if (equiv(a, b) && equiv(b, c)) {
                    EXPECT_TRUE(equiv(a, c));
                }
            }
        }
    }
}

TEST(OrderingTest, BothOrdersAreStrictWeakOrders) {
    expect_strict_weak_order(DescendingNanLast{});
    expect_strict_weak_order(AscendingNanLast{});
}

TEST(OrderingTest, StableOrderKeepsTiesAndPutsNaNLast) {
    const std::vector<float> keys{2.0F, kNaN, 5.0F, 2.0F, kNaN, 7.0F, 5.0F};
    // Descending gives 7 at index 5, the 5s at 2 then 6, the 2s at 0 then 3, then the NaNs at 1
    // then 4. Ascending lists the finite keys from 2 upward, ties again in input order, with the
    // same NaNs still last.
    EXPECT_EQ(stable_order(keys, DescendingNanLast{}), (std::vector<std::size_t>{5, 2, 6, 0, 3, 1, 4}));
    EXPECT_EQ(stable_order(keys, AscendingNanLast{}), (std::vector<std::size_t>{0, 3, 2, 6, 5, 1, 4}));
    // An empty key list yields an empty order rather than failing.
    EXPECT_TRUE(stable_order({}, DescendingNanLast{}).empty());
}

}  // namespace
