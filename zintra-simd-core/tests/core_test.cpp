/*
 * Exercises the core's length check, the AlignedVec life cycle with the allocation generation it
 * advances on release, and the node allocator's free path. The generation tests read the shared
 * counter around a scope, so each expects exactly the frees its own vectors make.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

#include "brannic_local/heap.hpp"
#include "support/fault.hpp"
#include "zintra_simd_core/numa/allocator.hpp"
#include "zintra_simd_core/numa/locality.hpp"
#include "zintra_simd_core/vec.hpp"
#include "zintra_simd_core/view.hpp"

namespace {

using zintra_simd_core::numa::locality::alloc_generation;
using zintra_simd_core::vec::AlignedVecF32;

TEST(LengthCheck, EqualOrNot) {
    // STATUS_DONE reads as 0xFF and STATUS_FAILED as 0; two empty lengths count as equal.
    EXPECT_EQ(zintra_simd_core::view::check_lengths_equal(3, 3), 0xFF);
    EXPECT_EQ(zintra_simd_core::view::check_lengths_equal(0, 0), 0xFF);
    EXPECT_EQ(zintra_simd_core::view::check_lengths_equal(3, 4), 0);
}

TEST(AlignedVec, ZeroCapacityAllocatesAndCountsNothing) {
    const std::uint64_t before = alloc_generation();
    {
        auto v = AlignedVecF32::with_capacity(0);
        EXPECT_EQ(v.capacity(), 0u);
        EXPECT_EQ(v.len(), 0u);
        // An empty vector still hands out a non-null pointer aligned for float.
        EXPECT_NE(v.data(), nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % alignof(float), 0u);
    }
    // Dropping an empty vector frees nothing, so the generation is unchanged.
    EXPECT_EQ(alloc_generation(), before);
}

TEST(AlignedVec, StorageIsAlignedAndReleasedOnce) {
    for (std::size_t capacity : {std::size_t{1}, std::size_t{16}, std::size_t{1000}, std::size_t{1} << 20}) {
        // Read before allocating, so the +1 below also shows that allocation itself counts
        // nothing.
        const std::uint64_t before = alloc_generation();
        {
            auto v = AlignedVecF32::with_capacity(capacity);
            EXPECT_EQ(v.alignment(), 64u);
            EXPECT_EQ(v.capacity(), capacity);
            EXPECT_EQ(v.len(), 0u);
            EXPECT_FALSE(v.node().has_value());
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u);
            v.set_len(capacity);
            for (std::size_t i = 0; i < capacity; ++i) v.data()[i] = static_cast<float>(i);
            EXPECT_EQ(v.data()[capacity - 1], static_cast<float>(capacity - 1));
            // Moving hands the block over: the source reports capacity 0 and frees nothing, so the
            // scope ends with one release, not two.
            auto moved = std::move(v);
            EXPECT_EQ(moved.len(), capacity);
            EXPECT_EQ(v.capacity(), 0u);
        }
        EXPECT_EQ(alloc_generation(), before + 1) << capacity;
    }
}

TEST(AlignedVec, ReleasedOnAnotherThread) {
    auto v = AlignedVecF32::with_capacity(4096);
    const std::uint64_t before = alloc_generation();
    // The vector is moved into the lambda and dropped on another thread; that free still advances
    // the shared counter.
    std::thread([w = std::move(v)]() mutable { AlignedVecF32 drop = std::move(w); }).join();
    EXPECT_EQ(alloc_generation(), before + 1);
}

TEST(AlignedVec, LengthBeyondCapacityIsAFault) {
    auto v = AlignedVecF32::with_capacity(4);
    // set_len raises support::InternalFault rather than clamping.
    EXPECT_THROW(v.set_len(5), support::InternalFault);
}

TEST(AlignedVec, UnrepresentableSizesAreFaults) {
    struct Case {
        std::size_t capacity;
        const char* message;
    };
    // With 4-byte floats: 2^62 and SIZE_MAX wrap the byte count; 2^61 gives 2^63 bytes and 2^61 -
    // 15 gives 2^63 - 60, both above the limit 2^63 - 64.
    const Case cases[] = {
        {std::size_t{1} << 62, "Capacity overflow"},
        {std::numeric_limits<std::size_t>::max(), "Capacity overflow"},
        {std::size_t{1} << 61, "align is power-of-2, size validated by checked_mul"},
        {(std::size_t{1} << 61) - 15, "align is power-of-2, size validated by checked_mul"},
    };
    for (const auto& c : cases) {
        try {
            (void)AlignedVecF32::with_capacity(c.capacity);
            ADD_FAILURE() << c.capacity << " was accepted";
        } catch (const support::InternalFault& fault) {
            EXPECT_EQ(fault.message, c.message);
        }
    }
}

TEST(AlignedVecDeathTest, ExhaustedMemoryEndsTheProcess) {
    // The largest representable request: no machine can serve it.
    const std::size_t capacity = (std::size_t{1} << 61) - 16;
    // 2^61 - 16 floats are exactly 2^63 - 64 bytes, the largest size checked_block_bytes lets
    // through, so the request reaches the heap and fails there.
    EXPECT_DEATH((void)AlignedVecF32::with_capacity(capacity), "memory allocation of 9223372036854775744 bytes");
}

TEST(NumaAllocator, ReleaseCountsAGeneration) {
    void* block = brannic_local::thread_alloc(256, 64);
    ASSERT_NE(block, nullptr);
    const std::uint64_t before = alloc_generation();
    // Freeing through the node allocator counts one generation on its own, without AlignedVec.
    zintra_simd_core::numa::allocator::BrannicNumaAllocator::dealloc_on_node(block, {256, 64}, 0);
    EXPECT_EQ(alloc_generation(), before + 1);
}

}  // namespace
