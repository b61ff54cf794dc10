/*
 * Tests ShardedResourcePool with a move-only Item that logs its id when destroyed while it still
 * owns one, so each test can see which items the pool released and when. The cases cover size
 * classes, per-shard limits, take order, eviction, clear and a concurrent count check.
 * on_other_shard puts items into a shard other than the test thread's.
 */
#include "sorvan_sync/resource_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

using sorvan_sync::resource_pool::get_shard_index;
using sorvan_sync::resource_pool::size_class;

// An item that logs its id to `released` when it is destroyed while owned.
class Item {
public:
    Item(std::uint64_t size, int id, std::vector<int>* released) : size_(size), id_(id), released_(released) {}
    // Moving hands the id over and leaves -1 behind, so only the final owner logs it and moves
    // inside the pool log nothing.
    Item(Item&& o) noexcept : size_(o.size_), id_(std::exchange(o.id_, -1)), released_(o.released_) {}
    Item& operator=(Item&& o) noexcept {
        release();
        size_ = o.size_;
        id_ = std::exchange(o.id_, -1);
        released_ = o.released_;
        return *this;
    }
    ~Item() { release(); }
    std::uint64_t byte_size() const { return size_; }
    int id() const { return id_; }

private:
    void release() {
        // A null log means the test ignores releases.
        if (id_ >= 0 && released_) released_->push_back(id_);
        id_ = -1;
    }
    std::uint64_t size_;
    int id_;
    std::vector<int>* released_;
};

using Pool = sorvan_sync::ShardedResourcePool<Item>;

std::optional<int> take_id(Pool& pool, std::uint64_t bytes) {
    auto item = pool.take_at_least(bytes);
    if (!item) return std::nullopt;
    return item->id();
}

// Runs f on a fresh thread whose shard differs from the caller's.
template <class F>
void on_other_shard(F&& f) {
    // Fresh threads get fresh numbers and so possibly other shards. They are started one at a time
    // until one lands outside the caller's shard, and f runs only on that thread; `ran` is read
    // after join, which orders the write before the read.
    const std::size_t mine = get_shard_index();
    for (int attempt = 0; attempt < 256; ++attempt) {
        bool ran = false;
        std::thread([&] {
            if (get_shard_index() == mine) return;
            f();
            ran = true;
        }).join();
        if (ran) return;
    }
    FAIL() << "no thread landed on another shard";
}

TEST(ResourcePool, SizeClasses) {
    // Class c holds sizes 2^(c-1)+1 to 2^c. So 3 and 4 give 2, 5 gives 3, and one past 2^63 gives
    // 64, beyond the last queue.
    const std::pair<std::uint64_t, unsigned> table[] = {
        {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1048576, 20}, {1048577, 21},
        {std::uint64_t{1} << 63, 63}, {(std::uint64_t{1} << 63) + 1, 64},
    };
    for (auto [n, c] : table) EXPECT_EQ(size_class(n), c) << n;
}

TEST(ResourcePool, PerShardLimits) {
    struct Case {
        std::size_t items, bytes, per_items, per_bytes;
    };
    // Limits are divided by four: 3 items give max(1, 0) = 1, and 10 bytes give 2, while 0 bytes
    // stays 0.
    const Case table[] = {
        {8, 536870912, 2, 134217728}, {32, 1048576, 8, 262144}, {3, 10, 1, 2}, {0, 0, 1, 0},
    };
    for (const auto& c : table) {
        Pool pool(c.items, c.bytes);
        EXPECT_EQ(pool.max_items_per_shard(), c.per_items);
        EXPECT_EQ(pool.max_bytes_per_shard(), c.per_bytes);
    }
}

TEST(ResourcePool, ZeroLimitsReleaseEveryNonEmptyItem) {
    std::vector<int> released;
    Pool pool(0, 0);
    // A 1-byte item exceeds the 0-byte shard limit, so recycle destroys it at once and nothing is
    // pooled.
    pool.recycle(Item(1, 1, &released));
    EXPECT_EQ(released, std::vector<int>{1});
    EXPECT_FALSE(pool.take_at_least(0));
}

TEST(ResourcePool, EmptyPoolGivesNothing) {
    Pool pool(8, 1 << 20);
    EXPECT_FALSE(pool.take_at_least(0));
    EXPECT_FALSE(pool.take_at_least(100));
}

TEST(ResourcePool, TakeNeedsAFittingSizeNotJustTheClass) {
    Pool pool(8, 1 << 20);
    pool.recycle(Item(100, 1, nullptr));
    // The shard holds only 100 bytes, so a 101-byte request skips it. A 64-byte request (class 6)
    // reaches the class-7 item through the larger-class search.
    EXPECT_FALSE(take_id(pool, 101));
    EXPECT_EQ(take_id(pool, 100), 1);
    pool.recycle(Item(100, 2, nullptr));
    EXPECT_EQ(take_id(pool, 64), 2);
    EXPECT_FALSE(take_id(pool, 1));
}

TEST(ResourcePool, NewestFittingItemFirst) {
    Pool pool(32, 1 << 20);
    pool.recycle(Item(120, 1, nullptr));
    pool.recycle(Item(70, 2, nullptr));
    pool.recycle(Item(110, 3, nullptr));
    // All three sizes are class 7, and the queue is scanned from its newest end: 110 is taken
    // first, then 70 is passed over for 120.
    EXPECT_EQ(take_id(pool, 100), 3);
    EXPECT_EQ(take_id(pool, 100), 1);
    EXPECT_EQ(take_id(pool, 70), 2);
}

// The own shard comes first even though the foreign 100 fits best. Class 7 is empty there, so
// class 9 (400, then 300) and class 10 are used before the foreign item.
TEST(ResourcePool, LargerClassOfOwnShardBeforeOtherShards) {
    Pool pool(32, 1 << 20);
    on_other_shard([&] { pool.recycle(Item(100, 9, nullptr)); });
    pool.recycle(Item(1000, 1, nullptr));
    pool.recycle(Item(300, 2, nullptr));
    pool.recycle(Item(400, 3, nullptr));
    EXPECT_EQ(take_id(pool, 100), 3);  // class 9 (257..512), newest
    EXPECT_EQ(take_id(pool, 100), 2);
    EXPECT_EQ(take_id(pool, 100), 1);
    EXPECT_EQ(take_id(pool, 100), 9);  // only now the other shard
    EXPECT_FALSE(take_id(pool, 100));
}

TEST(ResourcePool, EvictsOldestOfSmallestClass) {
    struct Case {
        std::vector<std::uint64_t> sizes;
        int evicted;  // index into sizes
    };
    const Case table[] = {
        {{1000, 5000, 3000}, 0},
        // 3000 is evicted: the incoming 1000 is not yet in its queue when the scan passes it.
        {{3000, 5000, 1000}, 0},
    };
    for (const auto& c : table) {
        std::vector<int> released;
        // With two items per shard, the third recycle holds its own class's lock and evicts the
        // oldest item of the lowest non-empty class. In the first case that is 1000 from class 10.
        Pool pool(8, 1 << 30);  // 2 items per shard
        for (std::size_t i = 0; i < c.sizes.size(); ++i) pool.recycle(Item(c.sizes[i], static_cast<int>(i), &released));
        EXPECT_EQ(released, std::vector<int>{c.evicted});
        const std::size_t k = get_shard_index();
        EXPECT_EQ(pool.shard_items(k), 2u);
        std::uint64_t kept = 0;
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            if (static_cast<int>(i) != c.evicted) kept += c.sizes[i];
        EXPECT_EQ(pool.shard_bytes(k), kept);
    }
}

TEST(ResourcePool, ByteLimitEvictsToo) {
    std::vector<int> released;
    Pool pool(400, 4000);  // 100 items, 1000 bytes per shard
    pool.recycle(Item(600, 1, &released));
    pool.recycle(Item(300, 2, &released));
    pool.recycle(Item(200, 3, &released));  // 1100 bytes
    EXPECT_EQ(released, std::vector<int>{2});  // 300 bytes, class 9: the 200 is not queued yet
    EXPECT_EQ(pool.shard_bytes(get_shard_index()), 800u);
}

TEST(ResourcePool, ItemAboveShardByteLimitIsReleased) {
    std::vector<int> released;
    Pool pool(8, 4000);
    // The shard byte limit is 4000 / 4 = 1000, so 1001 is released without touching the shard,
    // while exactly 1000 is kept.
    pool.recycle(Item(1001, 1, &released));
    EXPECT_EQ(released, std::vector<int>{1});
    EXPECT_EQ(pool.shard_items(get_shard_index()), 0u);
    pool.recycle(Item(1000, 2, &released));
    EXPECT_EQ(released.size(), 1u);
}

TEST(ResourcePool, HugeRequestGivesNothing) {
    Pool pool(8, 1 << 20);
    pool.recycle(Item(100, 1, nullptr));
    // 2^63 + 1 maps to class 64, past the last queue, and the shard's 100 bytes are below either
    // request anyway.
    EXPECT_FALSE(pool.take_at_least((std::uint64_t{1} << 63) + 1));
    EXPECT_FALSE(pool.take_at_least(~std::uint64_t{0}));
}

TEST(ResourcePool, ClearReleasesEverythingAndPoolStaysUsable) {
    std::vector<int> released;
    Pool pool(32, 1 << 20);
    pool.recycle(Item(10, 1, &released));
    pool.recycle(Item(5000, 2, &released));
    on_other_shard([&] { pool.recycle(Item(70, 3, &released)); });
    // All three ids are logged, the other shard's included, and every counter returns to zero.
    pool.clear();
    EXPECT_EQ(released.size(), 3u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(pool.shard_items(k), 0u);
        EXPECT_EQ(pool.shard_bytes(k), 0u);
    }
    EXPECT_FALSE(pool.take_at_least(0));
    pool.recycle(Item(10, 4, &released));
    EXPECT_EQ(take_id(pool, 10), 4);
}

TEST(ResourcePool, ShardIndexIsStableAndBelowFour) {
    const std::size_t k = get_shard_index();
    EXPECT_LT(k, 4u);
    EXPECT_EQ(get_shard_index(), k);
}

TEST(ResourcePool, ConcurrentRecycleAndTakeKeepEveryItemAccountedFor) {
    const int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    constexpr int kRounds = 2000;
    // Limits of 2^18 items and 2^38 bytes per shard are never reached, so nothing is evicted. Each
    // item is created once and counted in live, and every taken item goes back, so the pooled
    // total must equal live.
    Pool pool(1 << 20, std::size_t{1} << 40);  // no evictions
    std::atomic<long> live{0};
    std::vector<std::thread> pool_threads;
    for (int t = 0; t < threads; ++t) {
        pool_threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const std::uint64_t size = 1 + static_cast<std::uint64_t>((r * 31 + t) % 4096);
                if (auto item = pool.take_at_least(size)) {
                    EXPECT_GE(item->byte_size(), size);
                    pool.recycle(std::move(*item));
                } else {
                    live.fetch_add(1);
                    pool.recycle(Item(size, r, nullptr));
                }
            }
        });
    }
    for (auto& th : pool_threads) th.join();
    std::uint64_t held = 0;
    for (std::size_t k = 0; k < 4; ++k) held += pool.shard_items(k);
    EXPECT_EQ(held, static_cast<std::uint64_t>(live.load()));
}

}  // namespace
