/*
 * Checks the per-instance probes directly. For each instance, masked loads and stores built from a
 * leading mask must touch exactly the first count lanes, and the horizontal sum must match
 * reduce_tree bit for bit. probes_for picks the probe table for the fixture's instance, and the
 * PerInstance fixture skips any instance the processor lacks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "probe/probe.hpp"
#include "test_support.hpp"

namespace {

using namespace zintra_test;

// Portable breaks out of the switch, so it and any value outside the named cases reach the
// portable probes below.
zintra_probe::Probes probes_for(Instance instance) {
    switch (instance) {
        case Instance::Avx512f: return zintra_probe::avx512f_probes();
        case Instance::Avx2Fma: return zintra_probe::avx2_fma_probes();
        case Instance::Portable: break;
    }
    return zintra_probe::portable_probes();
}

using Intrinsics = PerInstance;
ZINTRA_INSTANTIATE_PER_INSTANCE(Intrinsics);

TEST_P(Intrinsics, LeadingMasksSelectExactlyTheFirstLanes) {
    const auto probes = probes_for(GetParam());
    // The probe table's lane count must agree with lanes_of for the same instance, or the lane
    // loops below would use the wrong width.
    ASSERT_EQ(probes.lanes, lanes());
    const std::size_t L = probes.lanes;
    const auto values = random_floats(L, 90);
    // count runs from 0 to L inclusive, so both the empty mask and the full mask are exercised.
    for (std::size_t count = 0; count <= L; ++count) {
        // The selected lanes end at an inaccessible page: touching an
        // unselected lane would fault.
        GuardedFloats src(std::vector<float>(values.begin(), values.begin() + count));
        std::vector<float> loaded(L);
        probes.masked_load(src.data(), count, -7.0f, loaded.data());
        GuardedFloats dst(std::vector<float>(count, 3.0f));
        // The store reads a full vector of L floats from values, but dst holds only count floats
        // ending at the guard page, so a write to any unselected lane faults.
        probes.masked_store(values.data(), count, dst.data());
        for (std::size_t lane = 0; lane < L; ++lane) {
            EXPECT_TRUE(same_float(loaded[lane], lane < count ? values[lane] : -7.0f))
                << "count " << count << " lane " << lane;
        }
        EXPECT_TRUE(same_floats(dst.values(), std::vector<float>(values.begin(), values.begin() + count)))
            << "count " << count;
    }
}

TEST_P(Intrinsics, HorizontalSumFollowsTheFixedTree) {
    const auto probes = probes_for(GetParam());
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        const auto lanes_values = random_floats(probes.lanes, 1000 + seed);
        EXPECT_TRUE(same_float(probes.sum_reduce(lanes_values.data()), reduce_tree(lanes_values.data(), probes.lanes)))
            << "seed " << seed;
    }
}

}  // namespace
