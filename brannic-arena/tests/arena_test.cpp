#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "brannic_arena/arena.hpp"
#include "brannic_backend/backend.hpp"
#include "brannic_core/options.hpp"
#include "corvath/query.hpp"

namespace {

using namespace brannic_arena;
using brannic_core::kPageSize;
using brannic_core::kSegmentSize;

TEST(HugeBins, BinsByMappingLength) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {1, 0},           {16384, 0},          {16385, 1},           {32768, 1},  {32769, 2},
        {2u << 20, 7},    {(2u << 20) + 1, 8}, {4u << 20, 8},        {(4u << 20) + 1, 9},
        {8u << 20, 9},    {16u << 20, 10},
    };
    for (auto [length, bin] : cases) EXPECT_EQ(huge_bin(length), bin) << length;
    const std::pair<std::size_t, std::uint64_t> caps[] = {{0, 1024}, {4, 1024}, {5, 512}, {8, 64}, {9, 32}, {10, 16}};
    for (auto [bin, cap] : caps) EXPECT_EQ(huge_bin_cap(bin), cap) << bin;
}

TEST(TaggedStack, EveryChangeBumpsTheTag) {
    alignas(64) static SegmentHeader a, b;
    TaggedStack s;
    s.push(&a);
    s.push(&b);
    EXPECT_EQ(s.word() >> 48, 2u);
    EXPECT_EQ(s.pop(), &b);
    EXPECT_EQ(b.pool_link, 0u);
    EXPECT_EQ(s.pop(), &a);
    EXPECT_EQ(s.pop(), nullptr);
    EXPECT_EQ(s.word() >> 48, 4u);
    EXPECT_EQ(s.word() & brannic_core::kPointerMask, 0u);
}

TEST(SpinLock, ExcludesAcrossThreads) {
    SpinLock lock;
    std::uint64_t counter = 0;
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                lock.lock();
                ++counter;
                lock.unlock();
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(counter, threads * 20000u);
}

TEST(HugePool, ARequestTakesTheMappingWhoseBlocksReachedClosestToItsOwnEnd) {
    // Four mappings in one bin, their blocks 700 KiB, 512 KiB, 128 KiB and
    // 1 MiB, the last freed on top.
    const std::size_t slot = corvath::current_numa_node() % kNodeSlots;
    GlobalHugePool::purge();
    constexpr std::size_t KiB = 1024;
    const std::size_t sizes[] = {700 * KiB, 512 * KiB, 128 * KiB, 1024 * KiB};
    SegmentHeader* headers[4];
    auto header_of = [](void* p) { return reinterpret_cast<SegmentHeader*>(reinterpret_cast<std::uintptr_t*>(p)[-1]); };
    void* blocks[4];
    for (int i = 0; i < 4; ++i) {
        blocks[i] = allocate_large_or_huge(sizes[i], 64);
        ASSERT_NE(blocks[i], nullptr);
        headers[i] = header_of(blocks[i]);
        ASSERT_EQ(huge_bin(brannic_core::large_mapping_length(headers[i])), 8u);
        EXPECT_EQ(brannic_core::large_farthest_end(headers[i]), kPageSize + sizes[i]);
    }
    const auto start = pool_counts();
    for (void* b : blocks) EXPECT_TRUE(deallocate_large_or_huge(b, nullptr));
    const auto maps = brannic_backend::counters().map_calls;
    auto request = [](std::size_t size) { return LargeRequest{size, 64, size + kPageSize + kSegmentSize}; };
    // 600 KiB: the 700 KiB block's mapping holds it with the least beyond
    // its end (the 1 MiB one on top holds it too, with more).
    EXPECT_EQ(GlobalHugePool::pop_from_node(request(600 * KiB), slot, 8), headers[0]);
    EXPECT_EQ(pool_counts().huge_bin[slot][8], start.huge_bin[slot][8] + 3);
    EXPECT_EQ(GlobalHugePool::pop_from_node(request(800 * KiB), slot, 8), headers[3]);
    // 560 KiB: none holds it; the one that reaches farthest short of its end.
    EXPECT_EQ(GlobalHugePool::pop_from_node(request(560 * KiB), slot, 8), headers[1]);
    EXPECT_EQ(brannic_core::large_passes(headers[2]), 0u);
    // A block that reaches not half as far as what is left: nothing, and
    // the mapping counts the pass.
    EXPECT_EQ(GlobalHugePool::pop_from_node(request(8 * KiB), slot, 8), nullptr);
    EXPECT_EQ(brannic_core::large_passes(headers[2]), 1u);
    EXPECT_EQ(GlobalHugePool::pop_from_node(request(100 * KiB), slot, 8), headers[2]);
    EXPECT_EQ(pool_counts().huge_bin[slot][8], start.huge_bin[slot][8]);
    EXPECT_EQ(pool_counts().huge_cached[slot], start.huge_cached[slot]);
    EXPECT_EQ(brannic_backend::counters().map_calls, maps);
    for (SegmentHeader* h : headers) {
        EXPECT_TRUE(brannic_backend::MemoryBackendWrapper::deallocate(reinterpret_cast<void*>(h->mapping_base),
                                                                      brannic_core::large_mapping_length(h)));
    }
}

TEST(HugePool, AMappingPassedOverLongEnoughIsTakenByAMuchShorterBlock) {
    const std::size_t slot = corvath::current_numa_node() % kNodeSlots;
    GlobalHugePool::purge();
    void* big = allocate_large_or_huge(std::size_t{1} << 20, 64);
    ASSERT_NE(big, nullptr);
    SegmentHeader* header = reinterpret_cast<SegmentHeader*>(reinterpret_cast<std::uintptr_t*>(big)[-1]);
    EXPECT_TRUE(deallocate_large_or_huge(big, nullptr));
    const LargeRequest small{std::size_t{16} << 10, 64, (std::size_t{16} << 10) + kPageSize + kSegmentSize};
    for (unsigned i = 1; i < kPassesBeforeGivingBack; ++i) {
        EXPECT_EQ(GlobalHugePool::pop_from_node(small, slot, 8), nullptr) << i;
        EXPECT_EQ(brannic_core::large_passes(header), i);
    }
    EXPECT_EQ(GlobalHugePool::pop_from_node(small, slot, 8), header);
    EXPECT_TRUE(brannic_backend::MemoryBackendWrapper::deallocate(reinterpret_cast<void*>(header->mapping_base),
                                                                  brannic_core::large_mapping_length(header)));
}

TEST(HugePool, PurgeUnmapsEveryCachedMapping) {
    std::vector<void*> blocks;
    for (std::size_t size : {std::size_t{1} << 16, std::size_t{3} << 20, std::size_t{10} << 20}) {
        blocks.push_back(allocate_large_or_huge(size, 64));
    }
    for (void* b : blocks) deallocate_large_or_huge(b, nullptr);
    std::uint64_t cached = 0;
    for (auto n : pool_counts().huge_cached) cached += n;
    ASSERT_GE(cached, 3u);
    const auto before = brannic_backend::counters();
    GlobalHugePool::purge();
    const auto after = pool_counts();
    for (std::size_t n = 0; n < kNodeSlots; ++n) {
        EXPECT_EQ(after.huge_cached[n], 0u);
        EXPECT_EQ(after.huge_cached_bytes[n], 0u);
    }
    EXPECT_EQ(brannic_backend::counters().unmap_calls - before.unmap_calls, cached);
}

TEST(Segments, InitializeFindsTheAlignedSegmentAndItsSlack) {
    void* mapping = brannic_backend::MemoryBackendWrapper::allocate(brannic_core::kSegmentMapping);
    ASSERT_NE(mapping, nullptr);
    auto init = initialize_allocated_segment(mapping, 3);
    ASSERT_TRUE(init.has_value());
    const auto base = reinterpret_cast<std::uintptr_t>(mapping);
    const auto seg = reinterpret_cast<std::uintptr_t>(init->segment);
    EXPECT_EQ(seg % kSegmentSize, 0u);
    EXPECT_EQ(init->lead_begin, base);
    EXPECT_EQ(init->lead_end, seg);
    EXPECT_EQ(init->trail_begin, seg + kSegmentSize);
    EXPECT_EQ(init->trail_end, base + brannic_core::kSegmentMapping);
    EXPECT_EQ(init->segment->mapping_base, base);
    EXPECT_EQ(init->segment->node, 3u);
    for (std::size_t i = 0; i < brannic_core::kPagesPerSegment; ++i) {
        EXPECT_EQ(init->segment->pages[i].page_index, i);
        EXPECT_EQ(init->segment->pages[i].block_size, 0u);
    }
    EXPECT_FALSE(initialize_allocated_segment(reinterpret_cast<void*>(UINTPTR_MAX - 4096), 0).has_value());
    EXPECT_TRUE(brannic_backend::MemoryBackendWrapper::deallocate(mapping, brannic_core::kSegmentMapping));
}

TEST(Segments, NoRetentionMeansUnmapping) {
    void* mapping = brannic_backend::MemoryBackendWrapper::allocate(brannic_core::kSegmentMapping);
    auto init = initialize_allocated_segment(mapping, 7);
    ASSERT_TRUE(init.has_value());
    const auto saved = brannic_core::options::MAX_RETAINED_SEGMENTS.load();
    brannic_core::options::MAX_RETAINED_SEGMENTS.store(0);
    const auto before = brannic_backend::counters();
    const auto pooled = pool_counts().retained[7];
    deallocate_segment(init->segment);
    EXPECT_EQ(brannic_backend::counters().unmap_calls - before.unmap_calls, 1u);
    EXPECT_EQ(pool_counts().retained[7], pooled);
    brannic_core::options::MAX_RETAINED_SEGMENTS.store(saved);
}

}  // namespace
