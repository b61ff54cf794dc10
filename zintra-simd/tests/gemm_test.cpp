/*
 * Tests dispatch_tiled_gemm against a fused triple-loop reference, once per instruction-set
 * instance through the PerInstance fixture. expect_matches_reference is the shared driver: it
 * copies random A, B and C into guarded buffers so any access past an end faults, runs the
 * product, compares C bit for bit, and checks that A and B are unchanged. Packing is observed
 * indirectly, as the growth of the locality allocation generation across one call. Plain tests pin
 * the dimension checks and the path and packing thresholds without running a product.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "test_support.hpp"
#include "zintra_simd/dispatch/gemm.hpp"
#include "zintra_simd_core/numa/locality.hpp"
#include "zintra_simd_core/tiling.hpp"

namespace {

using namespace zintra_test;
using zintra_simd::dispatch::gemm::dispatch_tiled_gemm;

// A is m x k, B is k x n and C is m x n, all dense row-major in these tests.
struct Shape {
    std::size_t m, n, k;
};

// The definition every instance must reproduce bit for bit.
std::vector<float> reference_gemm(const std::vector<float>& a, const std::vector<float>& b, std::vector<float> c,
                                  Shape s) {
    // Each C entry is one chain over p ascending, starting from its old value, with one fmaf
    // rounding per step. c is taken by value and returned.
    for (std::size_t i = 0; i < s.m; ++i) {
        for (std::size_t j = 0; j < s.n; ++j) {
            float acc = c[i * s.n + j];
            for (std::size_t p = 0; p < s.k; ++p) acc = std::fmaf(a[i * s.k + p], b[p * s.n + j], acc);
            c[i * s.n + j] = acc;
        }
    }
    return c;
}

std::uint64_t releases() { return zintra_simd_core::numa::locality::alloc_generation(); }

// Runs the product on guarded copies (each ends at an inaccessible page) and
// compares with the reference; returns how many packed buffers it released.
std::uint64_t expect_matches_reference(Shape s, std::uint64_t seed) {
    // Three consecutive seeds give A, B and C different contents.
    const auto a0 = random_floats(s.m * s.k, seed);
    const auto b0 = random_floats(s.k * s.n, seed + 1);
    const auto c0 = random_floats(s.m * s.n, seed + 2);
    GuardedFloats a(a0), b(b0), c(c0);
    const std::uint64_t before = releases();
    EXPECT_EQ(dispatch_tiled_gemm(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), s.m, s.n, s.k), DONE);
    // The counter's growth during this single call is what the test reports as released packed
    // buffers.
    const std::uint64_t released = releases() - before;
    EXPECT_TRUE(same_floats(c.values(), reference_gemm(a0, b0, c0, s))) << s.m << "x" << s.n << "x" << s.k;
    EXPECT_TRUE(same_floats(a.values(), a0));
    EXPECT_TRUE(same_floats(b.values(), b0));
    return released;
}

TEST(GemmChecks, StatusTable) {
    struct Case {
        const char* what;
        std::size_t a_len, b_len, c_len, m, n, k;
        std::uint8_t status;
    };
    // Lengths are counted in floats: the 2 x 4 x 3 shape needs 6 for A, 12 for B and 8 for C.
    // Longer spans are accepted, and an overflowing extent product fails even when a is empty.
    const Case cases[] = {
        {"exact fit", 6, 12, 8, 2, 4, 3, DONE},
        {"longer spans", 60, 120, 80, 2, 4, 3, DONE},
        {"c one short", 6, 12, 7, 2, 4, 3, FAILED},
        {"b one short", 6, 11, 8, 2, 4, 3, FAILED},
        {"a one short", 5, 12, 8, 2, 4, 3, FAILED},
        {"m times k overflows with empty a", 0, 0, 0, HUGE_SIZE / 2, 0, 3, FAILED},
        {"k times n overflows", HUGE_SIZE, HUGE_SIZE, HUGE_SIZE, 1, HUGE_SIZE / 2, 3, FAILED},
        {"m times n overflows", HUGE_SIZE, HUGE_SIZE, HUGE_SIZE, HUGE_SIZE / 2, 3, 1, FAILED},
        {"empty extents", 0, 0, 0, 0, 0, 0, DONE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zintra_simd_core::tiling::check_tiled_gemm_dimensions(c.a_len, c.b_len, c.c_len, c.m, c.n, c.k),
                  c.status)
            << c.what;
    }
}

TEST(GemmThresholds, PathsAndPacking) {
    namespace tiling = zintra_simd_core::tiling;
    // These expectations pin the boundaries. At 16 x 16, depth 32 takes the large path and 31 does
    // not, and 15 rows or 15 columns never do. b_byte_size saturates at HUGE_SIZE instead of
    // wrapping, and 2 x 3 floats are 24 bytes.
    EXPECT_FALSE(tiling::uses_large_path(16, 16, 31));
    EXPECT_TRUE(tiling::uses_large_path(16, 16, 32));
    EXPECT_FALSE(tiling::uses_large_path(15, 100, 100));
    EXPECT_FALSE(tiling::uses_large_path(100, 15, 100));
    EXPECT_EQ(tiling::b_byte_size(HUGE_SIZE, 2), HUGE_SIZE);
    EXPECT_EQ(tiling::b_byte_size(std::size_t{1} << 31, std::size_t{1} << 31), HUGE_SIZE);
    EXPECT_EQ(tiling::b_byte_size(2, 3), 24u);
    // 128 x 1024 floats is 524288 bytes, where large-path packing begins. One fewer in the second
    // argument does not pack, and neither does 63 against 64 in the first and third, even with a
    // far larger second.
    EXPECT_TRUE(tiling::large_path_packs(128, 1024, 64));
    EXPECT_FALSE(tiling::large_path_packs(128, 1023, 64));
    EXPECT_FALSE(tiling::large_path_packs(63, 1u << 20, 64));
    EXPECT_TRUE(tiling::small_path_packs(2, 16, 8192, 16));
    EXPECT_FALSE(tiling::small_path_packs(1, 16, 1u << 20, 16));
    EXPECT_FALSE(tiling::small_path_packs(2, 15, 1u << 20, 16));
}

using Gemm = PerInstance;
ZINTRA_INSTANTIATE_PER_INSTANCE(Gemm);

TEST_P(Gemm, EqualsTheFusedTripleLoopOnEveryPath) {
    const Shape shapes[] = {
        // Small path: too few rows, columns or depth; tails of every width.
        {1, 1, 1}, {3, 5, 7}, {1, 37, 40}, {15, 64, 64}, {16, 16, 31}, {7, 129, 33}, {40, 15, 50},
        // Large path: whole panels, partial row blocks, masked column blocks.
        {16, 16, 32}, {16, 63, 32}, {17, 64, 40}, {23, 100, 61}, {48, 128, 96}, {31, 200, 33},
    };
    std::uint64_t seed = 100;
    for (const Shape s : shapes) {
        // Every shape here keeps B far below half a mebibyte, so each call must release no packed
        // buffer.
        EXPECT_EQ(expect_matches_reference(s, seed += 10), 0u) << "small B is read in place";
    }
}

TEST_P(Gemm, PacksExactlyFromHalfAMebibyteOfB) {
    const std::size_t L = lanes();
    // W is the large-path panel width in floats for this instance's lane count.
    const std::size_t W = zintra_simd_core::tiling::large_path_tile(L).vectors * L;
    struct Case {
        Shape s;
        std::uint64_t packed_buffers;
    };
    // A depth of 131072 / n + 1 makes B just over 131072 floats (524288 bytes) for the given
    // column count n.
    const Case cases[] = {
        {{16, 128, 1024}, 1},               // B of exactly 524288 bytes
        {{16, 128, 1023}, 0},               // one row of B less
        {{2, 16, 8192}, 1},                 // small path, two rows
        {{1, 16, 8192}, 0},                 // a single row never packs
        // No whole panel on the large path; with 4 lanes (W = 12) the 11
        // columns take the small path, which packs.
        {{16, W - 1, 131072 / (W - 1) + 1}, W - 1 >= 16 ? 0u : 1u},
        {{16, W + 5, 131072 / (W + 5) + 1}, 1},  // one whole panel and a tail
    };
    std::uint64_t seed = 300;
    for (const auto& c : cases) {
        EXPECT_EQ(expect_matches_reference(c.s, seed += 10), c.packed_buffers)
            << c.s.m << "x" << c.s.n << "x" << c.s.k;
    }
}

TEST_P(Gemm, EmptyExtentsAndFailedChecksLeaveCAlone) {
    const std::vector<float> a(64, 1.0f), b(64, 1.0f);
    const auto c0 = random_floats(64, 7);
    for (const Shape s : {Shape{0, 4, 4}, Shape{4, 0, 4}, Shape{4, 4, 0}}) {
        auto c = c0;
        EXPECT_EQ(dispatch_tiled_gemm(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), s.m, s.n, s.k),
                  DONE);
        EXPECT_TRUE(same_floats(c, c0));
    }
    auto c = c0;
    // c_len 15 is one short of 4 x 4, and the overflowing m with an empty A must also fail.
    // Neither failure may write C.
    EXPECT_EQ(dispatch_tiled_gemm(a.data(), a.size(), b.data(), b.size(), c.data(), 15, 4, 4, 4), FAILED);
    EXPECT_EQ(dispatch_tiled_gemm(a.data(), 0, b.data(), b.size(), c.data(), c.size(), HUGE_SIZE / 2, 1, 3), FAILED);
    EXPECT_TRUE(same_floats(c, c0));
}

TEST_P(Gemm, ZerosMultiplyInfinitiesAndNaNsLikeAnyValue) {
    const Shape s{17, 70, 40};
    auto a = random_floats(s.m * s.k, 400);
    auto b = random_floats(s.k * s.n, 401);
    a[3] = 0.0f;
    b[3 * s.n + 5] = std::numeric_limits<float>::infinity();
    b[7 * s.n + 69] = std::numeric_limits<float>::quiet_NaN();
    a[5 * s.k + 1] = -std::numeric_limits<float>::infinity();
    const auto c0 = random_floats(s.m * s.n, 402);
    auto c = c0;
    ASSERT_EQ(dispatch_tiled_gemm(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), s.m, s.n, s.k), DONE);
    const auto want = reference_gemm(a, b, c0, s);
    // want[5] is row 0, column 5. Its p = 3 term is 0 * infinity, so the reference has a NaN there
    // that the kernel must match.
    EXPECT_TRUE(std::isnan(want[5]));
    EXPECT_TRUE(same_floats(c, want));
}

TEST_P(Gemm, AccumulatesIntoC) {
    const Shape s{20, 50, 33};
    const auto a = random_floats(s.m * s.k, 500);
    const auto b = random_floats(s.k * s.n, 501);
    const auto c0 = random_floats(s.m * s.n, 502);
    auto c = c0;
    for (int call = 0; call < 2; ++call) {
        ASSERT_EQ(dispatch_tiled_gemm(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), s.m, s.n, s.k),
                  DONE);
    }
    // Two calls must equal the reference applied twice, so the kernel adds to C rather than
    // overwriting it.
    EXPECT_TRUE(same_floats(c, reference_gemm(a, b, reference_gemm(a, b, c0, s), s)));
}

TEST(GemmAcrossInstances, SameBitsEverywhere) {
    const Shape s{37, 131, 45};
    const auto a = random_floats(s.m * s.k, 600);
    const auto b = random_floats(s.k * s.n, 601);
    const auto c0 = random_floats(s.m * s.n, 602);
    // on_each_instance runs the lambda once per available instance, and every result is then
    // compared with the first.
    const auto results = on_each_instance([&] {
        auto c = c0;
        EXPECT_EQ(dispatch_tiled_gemm(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), s.m, s.n, s.k),
                  DONE);
        return c;
    });
    for (const auto& r : results) EXPECT_TRUE(same_floats(r, results.front()));
}

}  // namespace
