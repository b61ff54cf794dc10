#pragma once
// ChaseLevDeque<T>: a work-stealing deque. The owner pushes and pops at the
// bottom; any thread steals from the top. Slots are arrays of atomic words so
// that a thief's copy of a slot the owner is rewriting is a benign atomic
// read (its claim then fails) and never a data race. Arrays replaced by
// growth stay allocated until the deque goes, so a thief holding an old array
// still reads valid memory.
//
// The owner's pop always orders its bottom store before its top load
// (sequentially consistent); skipping that ordering when many items remain
// lets a thief and the owner take the same item.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "support/fault.hpp"

namespace sorvan_scheduler::deque::chase_lev {

namespace storage {

// Capacity of a new deque: 16 below 2, otherwise the next power of two of
// the request, at least 16.
constexpr std::size_t initial_capacity(std::size_t request) noexcept {
    if (request < 2) return 16;
    const std::size_t pow2 = std::bit_ceil(request);
    return pow2 < 16 ? 16 : pow2;
}

// Memory for `bytes` bytes aligned to 64 from the allocator's thread heap;
// allocation failure aborts.
void* allocate_block(std::size_t bytes);
void free_block(void* block, std::size_t bytes) noexcept;

// `capacity` slots of `words` 64-bit atomic words each.
class Array {
public:
    Array(std::size_t capacity, std::size_t words);
    ~Array();
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t mask() const noexcept { return capacity_ - 1; }
    std::atomic<std::uint64_t>* slot(std::int64_t index) const noexcept {
        return words_ + (static_cast<std::size_t>(index) & mask()) * stride_;
    }

private:
    std::atomic<std::uint64_t>* words_;
    std::size_t capacity_;
    std::size_t stride_;
};

}  // namespace storage

// What a deque does with items still queued when it is destroyed.
struct KeepQueued {
    template <class T>
    void operator()(T&) const noexcept {}
};

template <class T, class Discard = KeepQueued>
class ChaseLevDeque {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved by copying their words");
    static_assert(sizeof(T) % 8 == 0);
    static constexpr std::size_t kWords = sizeof(T) / 8;

public:
    explicit ChaseLevDeque(std::size_t capacity)
        : array_(new storage::Array(storage::initial_capacity(capacity), kWords)) {}
    ChaseLevDeque(const ChaseLevDeque&) = delete;
    ChaseLevDeque& operator=(const ChaseLevDeque&) = delete;

    ~ChaseLevDeque() {
        storage::Array* a = array_.load(std::memory_order_relaxed);
        const std::int64_t b = bottom_.load(std::memory_order_relaxed);
        for (std::int64_t i = top_.load(std::memory_order_relaxed); i < b; ++i) {
            T item = read(a, i);
            Discard{}(item);
        }
        delete a;
        std::lock_guard lock(retired_mutex_);
        for (storage::Array* old : retired_) delete old;
    }

    // Owner's view of the current capacity.
    std::size_t capacity() const noexcept { return array_.load(std::memory_order_relaxed)->capacity(); }
    // A snapshot of how many items are held (never negative).
    std::size_t size() const noexcept {
        const std::int64_t t = top_.load(std::memory_order_seq_cst);
        const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
        return b > t ? static_cast<std::size_t>(b - t) : 0;
    }
    bool empty() const noexcept { return size() == 0; }

    // Owner only. Never fails; at capacity - 1 items the storage doubles first.
    void push(const T& item) {
        const std::int64_t b = bottom_.load(std::memory_order_relaxed);
        const std::int64_t t = top_.load(std::memory_order_acquire);
        storage::Array* a = array_.load(std::memory_order_relaxed);
        if (b - t >= static_cast<std::int64_t>(a->capacity()) - 1) a = grow(a);
        write(a, b, item);
        bottom_.store(b + 1, std::memory_order_release);
    }

    // Owner only: the newest item.
    std::optional<T> pop() noexcept {
        const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
        storage::Array* a = array_.load(std::memory_order_relaxed);
        bottom_.store(b, std::memory_order_seq_cst);
        std::int64_t t = top_.load(std::memory_order_seq_cst);
        if (b - t < 0) {
            bottom_.store(b + 1, std::memory_order_relaxed);
            return std::nullopt;
        }
        T item = read(a, b);
        if (b == t) {
            // The last item: race the thieves for it.
            const bool won = top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                                          std::memory_order_relaxed);
            bottom_.store(b + 1, std::memory_order_relaxed);
            if (!won) return std::nullopt;
        }
        return item;
    }

    // Any thread: the oldest item; retries while items remain but a claim
    // was lost to another taker.
    std::optional<T> steal() noexcept {
        for (;;) {
            std::int64_t t = top_.load(std::memory_order_seq_cst);
            const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
            if (b - t <= 0) return std::nullopt;
            storage::Array* a = array_.load(std::memory_order_acquire);
            T item = read(a, t);
            if (top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                return item;
            }
        }
    }

    // Any thread: up to min(max(n / 2, 1), limit) of the oldest items, n the
    // count seen at the start, handed to `sink` oldest first; returns how
    // many. Each item is claimed on its own: claiming a range in one step
    // would let the owner pop an item of that range meanwhile.
    template <class Sink>
    std::size_t steal_batch(std::size_t limit, Sink&& sink) {
        const std::size_t n = size();
        if (n == 0) return 0;
        const std::size_t k = std::min(std::max<std::size_t>(n / 2, 1), limit);
        std::size_t taken = 0;
        while (taken < k) {
            std::optional<T> item = steal();
            if (!item) break;
            sink(*item);
            ++taken;
        }
        return taken;
    }

private:
    static void write(storage::Array* a, std::int64_t index, const T& item) noexcept {
        std::uint64_t words[kWords];
        std::memcpy(words, &item, sizeof(T));
        std::atomic<std::uint64_t>* slot = a->slot(index);
        for (std::size_t w = 0; w < kWords; ++w) slot[w].store(words[w], std::memory_order_relaxed);
    }

    static T read(storage::Array* a, std::int64_t index) noexcept {
        std::uint64_t words[kWords];
        const std::atomic<std::uint64_t>* slot = a->slot(index);
        for (std::size_t w = 0; w < kWords; ++w) words[w] = slot[w].load(std::memory_order_relaxed);
        T item;
        std::memcpy(&item, words, sizeof(T));
        return item;
    }

    storage::Array* grow(storage::Array* old) {
        auto* bigger = new storage::Array(old->capacity() * 2, kWords);
        const std::int64_t b = bottom_.load(std::memory_order_relaxed);
        const std::int64_t t = top_.load(std::memory_order_acquire);
        for (std::int64_t i = t; i < b; ++i) write(bigger, i, read(old, i));
        array_.store(bigger, std::memory_order_release);
        std::lock_guard lock(retired_mutex_);
        retired_.push_back(old);
        return bigger;
    }

    alignas(64) std::atomic<std::int64_t> bottom_{0};
    alignas(64) std::atomic<std::int64_t> top_{0};
    alignas(64) std::atomic<storage::Array*> array_;
    std::mutex retired_mutex_;
    std::vector<storage::Array*> retired_;
};

}  // namespace sorvan_scheduler::deque::chase_lev

namespace sorvan_scheduler {
using deque::chase_lev::ChaseLevDeque;
}  // namespace sorvan_scheduler
