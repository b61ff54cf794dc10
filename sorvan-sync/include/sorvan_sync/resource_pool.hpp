#pragma once
// ShardedResourcePool<T>: reusable items (GPU buffers) kept in 4 shards of 64
// power-of-two size classes, each class under its own spin lock, with per-shard
// item and byte limits. A thread works in one shard, chosen once; foreign
// shards are only tried, never waited for; items leave the pool (are
// destroyed) outside every lock.
//
// Requirement: T is movable and reports its size by `byte_size()`.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sorvan_sync/spin_lock.hpp"
#include "support/fault.hpp"

namespace sorvan_sync {

namespace resource_pool {

template <class T>
concept PoolItem = std::movable<T> && requires(const T& item) {
    { item.byte_size() } -> std::convertible_to<std::uint64_t>;
};

inline constexpr std::size_t kShards = 4;
inline constexpr std::size_t kClasses = 64;

// 0 for 0 and 1; otherwise the smallest c with 2^c >= n (class 64 for n above 2^63).
constexpr unsigned size_class(std::uint64_t n) noexcept {
    return n <= 1 ? 0u : 64u - static_cast<unsigned>(std::countl_zero(n - 1));
}

// The calling thread's shard, 0 to 3: SipHash-1-3 (zero keys) of its identity
// number, fixed at first use and shared by every pool of the process.
std::size_t get_shard_index() noexcept;

// A 64-bit number naming the calling thread, unique in the process, from 1.
std::uint64_t current_thread_number() noexcept;

template <PoolItem T>
class ShardedResourcePool {
public:
    ShardedResourcePool(std::size_t max_items, std::size_t max_bytes)
        : max_items_per_shard_(std::max<std::size_t>(1, max_items / kShards)),
          max_bytes_per_shard_(max_bytes / kShards) {}
    ShardedResourcePool(const ShardedResourcePool&) = delete;
    ShardedResourcePool& operator=(const ShardedResourcePool&) = delete;

    std::size_t max_items_per_shard() const noexcept { return max_items_per_shard_; }
    std::size_t max_bytes_per_shard() const noexcept { return max_bytes_per_shard_; }
    std::uint64_t shard_items(std::size_t k) const noexcept { return shards_.at(k).items.load(); }
    std::uint64_t shard_bytes(std::size_t k) const noexcept { return shards_.at(k).bytes.load(); }

    // A pooled item of at least `bytes` bytes: from the own shard the newest
    // fitting item of the request's class, else the newest of the smallest
    // larger non-empty class; then the same from the other shards, skipping
    // busy classes.
    std::optional<T> take_at_least(std::uint64_t bytes) {
        const std::size_t k = get_shard_index();
        const unsigned c = size_class(bytes);
        for (std::size_t step = 0; step < kShards; ++step) {
            Shard& shard = shards_[(k + step) % kShards];
            if (shard.items.load() == 0 || shard.bytes.load() < bytes) continue;
            if (auto item = take_from(shard, c, bytes, /*wait=*/step == 0)) return item;
        }
        return std::nullopt;
    }

    // Keeps the item in the calling thread's shard, evicting the oldest items
    // of the smallest non-empty classes while the shard is over a limit; an
    // item larger than a shard's byte limit is released at once.
    void recycle(T item) {
        const std::uint64_t size = item.byte_size();
        if (size > max_bytes_per_shard_) return;  // `item` is released here
        Shard& shard = shards_[get_shard_index()];
        const unsigned c = size_class(size);
        std::vector<T> evicted;
        {
            auto own = shard.classes[c].lock();
            std::uint64_t count = shard.items.fetch_add(1) + 1;
            std::uint64_t sum = shard.bytes.fetch_add(size) + size;
            while (count > max_items_per_shard_ || sum > max_bytes_per_shard_) {
                std::optional<T> victim = evict_oldest(shard, c, *own);
                if (!victim) break;  // every other class busy or empty
                const std::uint64_t victim_size = victim->byte_size();
                --count;
                sum = sum > victim_size ? sum - victim_size : 0;
                evicted.push_back(std::move(*victim));
            }
            own->push_back(std::move(item));
        }
        // `evicted` is released here, after the lock.
    }

    // Releases every pooled item.
    void clear() {
        std::vector<T> drained;
        for (Shard& shard : shards_) {
            std::vector<typename ClassLock::Guard> held;
            held.reserve(kClasses);
            for (ClassLock& cls : shard.classes) held.push_back(cls.lock());
            for (auto& queue : held) {
                for (T& item : *queue) drained.push_back(std::move(item));
                queue->clear();
            }
            shard.bytes.store(0);
            shard.items.store(0);
        }
    }

private:
    using ClassLock = SpinLock<std::vector<T>>;  // front = oldest, back = newest

    struct Shard {
        std::array<ClassLock, kClasses> classes;
        alignas(64) std::atomic<std::uint64_t> bytes{0};
        alignas(64) std::atomic<std::uint64_t> items{0};
    };

    template <class Guard>
    std::optional<T> lock_class(Shard& shard, unsigned c, bool wait, Guard&& use) {
        if (wait) return use(shard.classes[c].lock());
        auto guard = shard.classes[c].try_lock();
        if (!guard) return std::nullopt;
        return use(std::move(*guard));
    }

    std::optional<T> take_from(Shard& shard, unsigned c, std::uint64_t bytes, bool wait) {
        if (c >= kClasses) return std::nullopt;  // above 2^63 bytes: nothing can fit
        auto fitting = lock_class(shard, c, wait, [&](auto guard) -> std::optional<T> {
            std::vector<T>& queue = *guard;
            for (std::size_t pos = queue.size(); pos-- > 0;) {
                if (queue[pos].byte_size() >= bytes) return remove_at(shard, queue, pos);
            }
            return std::nullopt;
        });
        if (fitting) return fitting;
        for (unsigned larger = c + 1; larger < kClasses; ++larger) {
            auto item = lock_class(shard, larger, wait, [&](auto guard) -> std::optional<T> {
                std::vector<T>& queue = *guard;
                if (queue.empty()) return std::nullopt;
                return remove_at(shard, queue, queue.size() - 1);
            });
            if (item) return item;
        }
        return std::nullopt;
    }

    // The oldest item of the first non-empty class, scanning upwards; `held`
    // is class c's queue, already locked by the caller.
    std::optional<T> evict_oldest(Shard& shard, unsigned c, std::vector<T>& held) {
        for (unsigned cls = 0; cls < kClasses; ++cls) {
            if (cls == c) {
                if (!held.empty()) return remove_at(shard, held, 0);
                continue;
            }
            auto guard = shard.classes[cls].try_lock();
            if (guard && !(*guard)->empty()) return remove_at(shard, **guard, 0);
        }
        return std::nullopt;
    }

    static std::optional<T> remove_at(Shard& shard, std::vector<T>& queue, std::size_t pos) {
        support::fault_unless(pos < queue.size(), "element exists at pos");
        T item = std::move(queue[pos]);
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(pos));
        shard.bytes.fetch_sub(item.byte_size());
        shard.items.fetch_sub(1);
        return item;
    }

    std::array<Shard, kShards> shards_;
    std::size_t max_items_per_shard_;
    std::size_t max_bytes_per_shard_;
};

}  // namespace resource_pool

using resource_pool::ShardedResourcePool;

}  // namespace sorvan_sync
