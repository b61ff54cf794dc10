#pragma once
// Host replays of the exact fold order of the axis kernels: lanes of a block
// each fold their strided share, then a halving tree (along axis 0 a sum's
// lanes take their shares in runs and the tree joins them compensated); a
// scan folds chunks, turns the chunk totals into exclusive prefixes and adds
// them. Values whose rounding betrays any other order, and a comparison to
// the bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "run_replay.hpp"
#include "support/checked.hpp"
#include "support/run_sums.hpp"

namespace tarvok_gpu::testing::replay {

using Combine = std::function<float(float, float)>;

struct Fold {
    float identity;
    Combine combine;
};

inline const Fold kSum{0.0f, [](float l, float r) { return l + r; }};
inline const Fold kMin{std::numeric_limits<float>::max(), [](float l, float r) { return r < l ? r : l; }};
inline const Fold kMax{-std::numeric_limits<float>::max(), [](float l, float r) { return r > l ? r : l; }};

// One line reduced by a block of `width` lanes.
inline float tree_fold(const Fold& f, const float* line, std::size_t len, std::uint32_t width) {
    std::vector<float> lanes(width, f.identity);
    for (std::size_t lane = 0; lane < width; ++lane) {
        for (std::size_t i = lane; i < len; i += width) lanes[lane] = f.combine(lanes[lane], line[i]);
    }
    for (std::uint32_t stride = width / 2; stride > 0; stride /= 2) {
        for (std::uint32_t lane = 0; lane < stride; ++lane) lanes[lane] = f.combine(lanes[lane], lanes[lane + stride]);
    }
    return lanes[0];
}

// One column summed along axis 0 by the tiled kernel's `lanes` row lanes:
// each lane takes every lanes-th element in runs, and the tree joins the
// lanes' totals with their carried errors. A column within one run per lane
// keeps the plain tree of float sums.
inline float tiled_sum(const float* column, std::size_t len, std::uint32_t lanes) {
    std::vector<runs::Joined> partial(lanes);
    for (std::size_t lane = 0; lane < lanes && lane < len; ++lane) {
        const std::size_t count = (len - lane + lanes - 1) / lanes;
        partial[lane] = runs::joined(count, [&](std::size_t p) { return column[lane + p * lanes]; });
    }
    for (std::uint32_t stride = lanes / 2; stride > 0; stride /= 2) {
        for (std::uint32_t lane = 0; lane < stride; ++lane) {
            const runs::Joined& other = partial[lane + stride];
            partial[lane] = runs::join({partial[lane].sum, partial[lane].carried + other.carried}, other.sum);
        }
    }
    return len > lanes * support::run_sums::kChainTerms ? runs::total(partial[0]) : partial[0].sum;
}

// One line scanned by a block of `width` lanes, each owning a chunk.
inline std::vector<float> chunked_scan(const float* line, std::size_t len, std::uint32_t width) {
    const std::size_t chunk = support::ceil_div(len, width);
    std::vector<float> out(len), totals(width, 0.0f);
    for (std::size_t lane = 0; lane < width; ++lane) {
        float acc = 0.0f;
        for (std::size_t s = lane * chunk; s < std::min(len, (lane + 1) * chunk); ++s) out[s] = acc = acc + line[s];
        totals[lane] = acc;
    }
    float prefix = 0.0f;
    for (std::size_t lane = 0; lane < width; ++lane) {
        const float total = totals[lane];
        totals[lane] = prefix;
        prefix = prefix + total;
    }
    for (std::size_t s = 0; s < len; ++s) out[s] = totals[s / chunk] + out[s];
    return out;
}

// Magnitudes far apart, so that a change of order changes the rounding;
// signed zeros and, for the minimum and maximum, infinities.
inline std::vector<float> awkward_values(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float mantissa = 1.0f + static_cast<float>((i * 7919) % 1000) / 997.0f;
        v[i] = std::ldexp((i % 3 == 0 ? -mantissa : mantissa), static_cast<int>((i * 31) % 40) - 20);
        if (i % 11 == 5) v[i] = -0.0f;
    }
    return v;
}

inline void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
            << what << " at " << i << ": " << got[i] << " vs " << want[i];
    }
}

}  // namespace tarvok_gpu::testing::replay
