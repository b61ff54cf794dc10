#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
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

TEST(HeaderStack, EntriesAreLinkedThroughTheirPoolLinkTopFirst) {
    alignas(64) static SegmentHeader a, b, c;
    HeaderStack s;
    EXPECT_EQ(s.pop(), nullptr);
    s.push(&a);
    s.push(&b);
    s.push(&c);
    EXPECT_EQ(s.top(), &c);
    EXPECT_EQ(HeaderStack::below(&c), &b);
    EXPECT_EQ(HeaderStack::below(&b), &a);
    EXPECT_EQ(HeaderStack::below(&a), nullptr);
    // Out of the middle: the one above it links the one below it.
    s.unlink(&b, &c);
    EXPECT_EQ(b.pool_link, 0u);
    EXPECT_EQ(HeaderStack::below(&c), &a);
    EXPECT_EQ(s.pop(), &c);
    EXPECT_EQ(c.pool_link, 0u);
    EXPECT_EQ(s.top(), &a);
    s.unlink(&a, nullptr);
    EXPECT_EQ(s.top(), nullptr);
    s.push(&a);
    s.push(&b);
    EXPECT_EQ(s.take_all(), &b);
    EXPECT_EQ(s.top(), nullptr);
    EXPECT_EQ(HeaderStack::below(&b), &a);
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

// The header before a large block.
SegmentHeader* header_of(void* block) {
    return reinterpret_cast<SegmentHeader*>(reinterpret_cast<std::uintptr_t*>(block)[-1]);
}

// Unmaps mappings taken off the cache, then whatever the cache still lists:
// a mapping a test expected to be taken but was not is never unmapped while
// listed, so a wrong choice fails that test alone.
void unmap_taken_and_purge(std::initializer_list<SegmentHeader*> taken) {
    for (SegmentHeader* h : taken) {
        if (h == nullptr) continue;
        EXPECT_TRUE(brannic_backend::MemoryBackendWrapper::deallocate(reinterpret_cast<void*>(h->mapping_base),
                                                                      brannic_core::large_mapping_length(h)));
    }
    GlobalHugePool::purge();
}

TEST(HugePool, ARequestTakesTheMappingWhoseBlocksReachedClosestToItsOwnEnd) {
    // Four mappings in one bin, their blocks 700 KiB, 512 KiB, 128 KiB and
    // 1 MiB, the last freed on top.
    const std::size_t slot = corvath::current_numa_node() % kNodeSlots;
    GlobalHugePool::purge();
    constexpr std::size_t KiB = 1024;
    const std::size_t sizes[] = {700 * KiB, 512 * KiB, 128 * KiB, 1024 * KiB};
    SegmentHeader* headers[4];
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
    SegmentHeader* const first = GlobalHugePool::pop_from_node(request(600 * KiB), slot, 8);
    EXPECT_EQ(first, headers[0]);
    EXPECT_EQ(pool_counts().huge_bin[slot][8], start.huge_bin[slot][8] + 3);
    SegmentHeader* const second = GlobalHugePool::pop_from_node(request(800 * KiB), slot, 8);
    EXPECT_EQ(second, headers[3]);
    // 560 KiB: none holds it; the one that reaches farthest short of its end.
    SegmentHeader* const third = GlobalHugePool::pop_from_node(request(560 * KiB), slot, 8);
    EXPECT_EQ(third, headers[1]);
    // Every header stays mapped until the end, whichever was taken: read at will.
    EXPECT_EQ(brannic_core::large_passes(headers[2]), 0u);
    // A block that reaches not half as far as what is left: nothing, and
    // the mapping counts the pass.
    SegmentHeader* const none = GlobalHugePool::pop_from_node(request(8 * KiB), slot, 8);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(brannic_core::large_passes(headers[2]), 1u);
    SegmentHeader* const last = GlobalHugePool::pop_from_node(request(100 * KiB), slot, 8);
    EXPECT_EQ(last, headers[2]);
    EXPECT_EQ(pool_counts().huge_bin[slot][8], start.huge_bin[slot][8]);
    EXPECT_EQ(pool_counts().huge_cached[slot], start.huge_cached[slot]);
    EXPECT_EQ(brannic_backend::counters().map_calls, maps);
    unmap_taken_and_purge({first, second, third, none, last});
}

TEST(HugePool, AMappingPassedOverLongEnoughIsTakenByAMuchShorterBlock) {
    const std::size_t slot = corvath::current_numa_node() % kNodeSlots;
    GlobalHugePool::purge();
    void* big = allocate_large_or_huge(std::size_t{1} << 20, 64);
    ASSERT_NE(big, nullptr);
    SegmentHeader* header = header_of(big);
    EXPECT_TRUE(deallocate_large_or_huge(big, nullptr));
    const LargeRequest small{std::size_t{16} << 10, 64, (std::size_t{16} << 10) + kPageSize + kSegmentSize};
    for (unsigned i = 1; i < kPassesBeforeGivingBack; ++i) {
        SegmentHeader* const early = GlobalHugePool::pop_from_node(small, slot, 8);
        EXPECT_EQ(early, nullptr) << i;
        if (early != nullptr) return unmap_taken_and_purge({early});
        EXPECT_EQ(brannic_core::large_passes(header), i);
    }
    SegmentHeader* const taken = GlobalHugePool::pop_from_node(small, slot, 8);
    EXPECT_EQ(taken, header);
    unmap_taken_and_purge({taken});
}

// Blocks of `sizes` live together, then freed in order into the cache (the
// last on top of its bin); returns their headers, in order.
std::vector<SegmentHeader*> cache_blocks(std::initializer_list<std::size_t> sizes) {
    std::vector<void*> blocks;
    for (std::size_t size : sizes) blocks.push_back(allocate_large_or_huge(size, 64));
    std::vector<SegmentHeader*> headers;
    for (void* p : blocks) {
        if (p == nullptr) return {};
        headers.push_back(header_of(p));
        deallocate_large_or_huge(p, nullptr);
    }
    return headers;
}

// Long blocks that take back the mapping freed last, item after item, may
// leave those under it idle for a while (threads not quite in step need
// fewer at once, now and then all of them): much shorter blocks passing
// them over again and again map their own, or the next time every long
// block lives at once one faults its whole length in anew.
TEST(HugePool, LongMappingsUnderOneStillTakenBackAreNotGivenToShortBlocks) {
    GlobalHugePool::purge();
    constexpr std::size_t kLong = 1'900'000;
    const auto headers = cache_blocks({kLong, kLong, kLong, kLong});
    ASSERT_EQ(headers.size(), 4u);
    std::vector<void*> kept;
    for (unsigned i = 0; i < 2 * kPassesBeforeGivingBack; ++i) {
        void* const scratch = allocate_large_or_huge(kLong, 64);
        ASSERT_NE(scratch, nullptr);
        deallocate_large_or_huge(scratch, nullptr);
        kept.push_back(allocate_large_or_huge(9000, 64));
        ASSERT_NE(kept.back(), nullptr);
        EXPECT_EQ(std::count(headers.begin(), headers.end(), header_of(kept.back())), 0) << i;
    }
    for (SegmentHeader* h : headers) EXPECT_EQ(brannic_core::large_farthest_end(h), kPageSize + kLong);
    for (void* p : kept) deallocate_large_or_huge(p, nullptr);
    GlobalHugePool::purge();
}

// Whether every page of [begin, end) is resident.
bool all_resident(std::uintptr_t begin, std::uintptr_t end) {
    const std::uintptr_t first = begin & ~std::uintptr_t{4095};
    std::vector<unsigned char> pages((end - first + 4095) / 4096);
    if (mincore(reinterpret_cast<void*>(first), end - first, pages.data()) != 0) return false;
    return std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
}
// Whether no page of [begin, end) is.
bool none_resident(std::uintptr_t begin, std::uintptr_t end) {
    std::vector<unsigned char> pages((end - begin + 4095) / 4096);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()) != 0) return false;
    return std::none_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
}

// A block that takes a long block's mapping passed over long enough keeps
// the pages it lies on, its last partial page included, and the mapping
// gives back what lies past the allocator page boundary after its end: at
// every alignment, for blocks that end anywhere in a page.
TEST(HugePool, AGiveBackKeepsEveryPageOfTheBlockThatTakesTheMapping) {
    constexpr std::size_t KiB = 1024;
    constexpr std::size_t MiB = 1024 * KiB;
    const std::size_t alignments[] = {64, 4 * KiB, 64 * KiB, 1 * MiB, 2 * MiB, 4 * MiB};
    const std::size_t sizes[] = {100000, 64 * KiB + 4000, 130 * KiB + 1};
    for (std::size_t alignment : alignments) {
        for (std::size_t size : sizes) {
            GlobalHugePool::purge();
            auto* big = static_cast<unsigned char*>(allocate_large_or_huge(10 * MiB, alignment));
            ASSERT_NE(big, nullptr);
            std::memset(big, 1, 10 * MiB);
            SegmentHeader* const header = header_of(big);
            deallocate_large_or_huge(big, nullptr);
            // Requests that pass it over map anew, until the last of them.
            std::vector<void*> passing;
            void* p = nullptr;
            for (unsigned i = 0; i < kPassesBeforeGivingBack && (p == nullptr || header_of(p) != header); ++i) {
                if (p != nullptr) passing.push_back(p);
                p = allocate_large_or_huge(size, alignment);
                ASSERT_NE(p, nullptr);
            }
            ASSERT_EQ(header_of(p), header) << alignment << " " << size;
            const auto block = reinterpret_cast<std::uintptr_t>(p);
            const std::uintptr_t kept_to = (block + size + kPageSize - 1) & ~std::uintptr_t{kPageSize - 1};
            EXPECT_TRUE(all_resident(block, block + size)) << alignment << " " << size;
            EXPECT_TRUE(none_resident(kept_to, reinterpret_cast<std::uintptr_t>(big) + 10 * MiB))
                << alignment << " " << size;
            EXPECT_EQ(brannic_core::large_farthest_end(header), block + size - reinterpret_cast<std::uintptr_t>(header));
            for (void* q : passing) deallocate_large_or_huge(q, nullptr);
            deallocate_large_or_huge(p, nullptr);
        }
    }
    GlobalHugePool::purge();
}

// Taken out of the middle of its bin's stack, a mapping leaves those below
// it there: each is found again by a block of its own length.
TEST(HugePool, AMappingTakenFromTheMiddleOfItsBinLeavesTheOthersThere) {
    GlobalHugePool::purge();
    constexpr std::size_t KiB = 1024;
    // Bottom to top: 100 KiB, 300 KiB, 500 KiB, 1 MiB.
    const auto headers = cache_blocks({100 * KiB, 300 * KiB, 500 * KiB, 1024 * KiB});
    ASSERT_EQ(headers.size(), 4u);
    const auto maps = brannic_backend::counters().map_calls;
    // Each a little shorter than the block whose mapping it takes, so that
    // the search goes down the stack: the second from the top first.
    const std::pair<std::size_t, std::size_t> takes[] = {{450 * KiB, 2}, {280 * KiB, 1}, {90 * KiB, 0}, {1000 * KiB, 3}};
    std::vector<void*> blocks;
    for (auto [size, which] : takes) {
        void* p = allocate_large_or_huge(size, 64);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(header_of(p), headers[which]) << size;
        blocks.push_back(p);
    }
    EXPECT_EQ(brannic_backend::counters().map_calls, maps);
    for (void* p : blocks) deallocate_large_or_huge(p, nullptr);
    GlobalHugePool::purge();
}

// A bin's cap of long blocks taken back every cycle, then a shorter block of
// the bin freed: from the second cycle on, each block finds a mapping of its
// own length, so nothing maps, unmaps or gives back anew.
TEST(HugePool, ABinAtItsCapKeepsAFewShortMappingsPastIt) {
    constexpr std::size_t KiB = 1024;
    constexpr std::size_t MiB = 1024 * KiB;
    struct Case {
        std::size_t bin, long_size, short_size;
    };
    const Case cases[] = {
        {10, 13 * MiB, 6 * MiB}, {9, 5 * MiB, 2 * MiB}, {8, 1900000, 9000}, {8, 1 * MiB, 64 * KiB}};
    const std::size_t slot = corvath::current_numa_node() % kNodeSlots;
    for (const Case& c : cases) {
        GlobalHugePool::purge();
        const std::uint64_t cap = huge_bin_cap(c.bin);
        const auto cycle = [&] {
            std::vector<void*> live;
            for (std::uint64_t i = 0; i < cap; ++i) live.push_back(allocate_large_or_huge(c.long_size, 64));
            for (void* p : live) ASSERT_NE(p, nullptr);
            for (void* p : live) deallocate_large_or_huge(p, nullptr);
            deallocate_large_or_huge(allocate_large_or_huge(c.short_size, 64), nullptr);
        };
        cycle();
        EXPECT_EQ(pool_counts().huge_bin[slot][c.bin], cap + 1) << c.long_size;
        const auto before = brannic_backend::counters();
        for (int i = 0; i < 3; ++i) cycle();
        const auto after = brannic_backend::counters();
        EXPECT_EQ(after.map_calls - before.map_calls, 0u) << c.long_size << " then " << c.short_size;
        EXPECT_EQ(after.unmap_calls - before.unmap_calls, 0u) << c.long_size << " then " << c.short_size;
        EXPECT_EQ(after.decommit_calls - before.decommit_calls, 0u) << c.long_size << " then " << c.short_size;
    }
    GlobalHugePool::purge();
}

// Past its cap a bin takes kOverCap mappings that reach at most half its
// length, and no more; a mapping reaching farther only while fewer than the
// cap of those cached do.
TEST(HugePool, PastItsCapABinTakesOnlyAFewShortMappings) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    const std::size_t slot = corvath::current_numa_node() % kNodeSlots;
    GlobalHugePool::purge();
    const std::uint64_t cap = huge_bin_cap(10);
    std::vector<void*> long_blocks, short_blocks;
    for (std::uint64_t i = 0; i <= cap; ++i) long_blocks.push_back(allocate_large_or_huge(13 * MiB, 64));
    for (std::uint64_t i = 0; i <= kOverCap; ++i) short_blocks.push_back(allocate_large_or_huge(6 * MiB, 64));
    for (void* p : long_blocks) ASSERT_NE(p, nullptr);
    for (void* p : short_blocks) ASSERT_NE(p, nullptr);
    void* last_long = long_blocks.back();
    long_blocks.pop_back();
    for (void* p : long_blocks) deallocate_large_or_huge(p, nullptr);
    ASSERT_EQ(pool_counts().huge_bin[slot][10], cap);

    auto before = brannic_backend::counters();
    deallocate_large_or_huge(last_long, nullptr);
    EXPECT_EQ(brannic_backend::counters().unmap_calls - before.unmap_calls, 1u);
    for (void* p : short_blocks) deallocate_large_or_huge(p, nullptr);
    EXPECT_EQ(pool_counts().huge_bin[slot][10], cap + kOverCap);
    EXPECT_EQ(brannic_backend::counters().unmap_calls - before.unmap_calls, 2u);

    // A long block takes a long one's mapping; freed, it finds the cap of
    // long ones short of one and comes back.
    before = brannic_backend::counters();
    deallocate_large_or_huge(allocate_large_or_huge(13 * MiB, 64), nullptr);
    EXPECT_EQ(pool_counts().huge_bin[slot][10], cap + kOverCap);
    EXPECT_EQ(brannic_backend::counters().map_calls - before.map_calls, 0u);
    EXPECT_EQ(brannic_backend::counters().unmap_calls - before.unmap_calls, 0u);
    GlobalHugePool::purge();
}

// A mapping that holds the block with nothing to fault in, though in a
// higher bin, comes before one of the block's own bin that it would grow.
TEST(HugePool, AMappingThatHoldsTheBlockInAHigherBinComesBeforeOneItWouldGrow) {
    GlobalHugePool::purge();
    constexpr std::size_t KiB = 1024;
    const auto headers = cache_blocks({1024 * KiB, 2560 * KiB});
    ASSERT_EQ(headers.size(), 2u);
    ASSERT_EQ(huge_bin(brannic_core::large_mapping_length(headers[0])), 8u);
    ASSERT_EQ(huge_bin(brannic_core::large_mapping_length(headers[1])), 9u);
    const auto maps = brannic_backend::counters().map_calls;
    void* held = allocate_large_or_huge(1536 * KiB, 64);
    EXPECT_EQ(header_of(held), headers[1]);
    void* grown = allocate_large_or_huge(1536 * KiB, 64);
    EXPECT_EQ(header_of(grown), headers[0]);
    EXPECT_EQ(brannic_core::large_farthest_end(headers[0]), kPageSize + 1536 * KiB);
    EXPECT_EQ(brannic_backend::counters().map_calls, maps);
    deallocate_large_or_huge(held, nullptr);
    deallocate_large_or_huge(grown, nullptr);
    GlobalHugePool::purge();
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
