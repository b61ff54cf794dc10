/*
 * Gives each thread a process-unique number from a shared counter and, from its hash, a shard
 * index that stays fixed after first use.
 */
#include "sorvan_sync/resource_pool.hpp"

#include <optional>

#include "sorvan_sync/siphash.hpp"

namespace sorvan_sync::resource_pool {

std::uint64_t current_thread_number() noexcept {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}

std::size_t get_shard_index() noexcept {
    thread_local std::optional<std::size_t> shard;
    // Masking with kShards - 1 keeps the index in 0 to 3, because kShards is a power of two.
    if (!shard) shard = static_cast<std::size_t>(hash_key(0, 0, current_thread_number()) & (kShards - 1));
    return *shard;
}

}  // namespace sorvan_sync::resource_pool
