#include "pellam_ops/application/linalg/householder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/fault.hpp"
#include "matrix_fixture.hpp"

namespace {

using namespace pellam_ops::application::linalg::householder;

TEST(Reflector, Examples) {
    struct Case {
        std::vector<float> x;
        float alpha;
        std::vector<float> v;
        float beta;
    };
    // Worked case {3, 4}: the norm is 5 and alpha takes the opposite sign of x[0], giving −5. Then
    // v = x − alpha·e1 = {8, 4} and beta = 2/(v·v) = 2/80 = 0.025. Both 0 and −0 as the first
    // entry give alpha = −2.
    const Case cases[] = {
        {{3, 4}, -5, {8, 4}, 0.025f},
        {{-3, 4}, 5, {-8, 4}, 0.025f},
        {{0, 2}, -2, {2, 2}, 0.25f},
        {{-0.0f, 2}, -2, {2, 2}, 0.25f},
    };
    for (const Case& c : cases) {
        auto h = reflector(c.x);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->alpha, c.alpha);
        EXPECT_EQ(h->vector, c.v);
        EXPECT_FLOAT_EQ(h->beta, c.beta);
    }
    // Empty and all-zero inputs yield no reflector.
    EXPECT_FALSE(reflector({}));
    EXPECT_FALSE(reflector(std::vector<float>{0, 0, 0}));
}

TEST(Reflector, MapsItsColumnToAlphaE1) {
    const auto m = pellam_ops_test::random_dense(9, 3, 7);
    std::vector<float> column(9);
    for (std::size_t i = 0; i < 9; ++i) column[i] = m(i, 1);
    auto h = reflector(column);
    ASSERT_TRUE(h);
    auto data = m.values;
    std::vector<float> scratch{42.0f};
    // The arguments after the data are the row stride, the first row, the first column and the end
    // column, so this applies H to rows 0–8 in all three columns.
    apply_left(*h, data, 3, 0, 0, 3, scratch);
    // `data[1]` is entry (0, 1), the top of the reflected column.
    EXPECT_NEAR(data[1], h->alpha, 1e-6);
    for (std::size_t i = 1; i < 9; ++i) EXPECT_NEAR(data[i * 3 + 1], 0.0f, 1e-6);
    // H is orthogonal: column norms are kept.
    for (std::size_t j = 0; j < 3; ++j) {
        double before = 0, after = 0;
        for (std::size_t i = 0; i < 9; ++i) {
            before += double(m(i, j)) * m(i, j);
            after += double(data[i * 3 + j]) * data[i * 3 + j];
        }
        EXPECT_NEAR(after, before, 1e-5);
    }
}

TEST(Reflector, ApplyLeftTouchesOnlyItsBlock) {
    auto h = reflector(std::vector<float>{3, 4});
    std::vector<float> data{1, 2, 3, 4, 5, 6, 7, 8, 9};  // 3 x 3
    // The scratch buffer is preset to 42 so the test can show it is left alone when the block has
    // no columns.
    std::vector<float> scratch{42.0f};
    apply_left(*h, data, 3, 1, 1, 1, scratch);  // no columns
    EXPECT_EQ(data, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(scratch, std::vector<float>{42.0f});

    apply_left(*h, data, 3, 1, 2, 3, scratch);  // rows 1-2, column 2
    // w = beta·(v·column) = 0.025·(8·6 + 4·9) = 2.1, so the updated entries are 6 − 16.8 and 9 −
    // 8.4.
    const float w = 0.025f * (8 * 6 + 4 * 9);
    EXPECT_EQ(data[5], 6 - 8 * w);
    EXPECT_EQ(data[8], 9 - 4 * w);
    data[5] = 6, data[8] = 9;
    EXPECT_EQ(data, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Starting at row 2, the length-2 reflector would need a row 3 that the 3-row matrix lacks.
    EXPECT_THROW(apply_left(*h, data, 3, 2, 0, 3, scratch), support::InternalFault);
}

}  // namespace
