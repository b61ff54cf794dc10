#pragma once
// LockFreeQueue<T>: a bounded multi-producer, multi-consumer ring of
// (priority byte, T) entries with one sequence word per slot. A slot's
// sequence equals its position when free for that lap, position + 1 when
// filled; the entry itself is written and read only by the one thread that
// claimed the position, so plain copies suffice. A producer may take its
// entry back by position while it is the next one out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/fault.hpp"

namespace sorvan_utils::queue {

inline constexpr std::uint8_t kEmptySlot = 255;

template <class T>
class LockFreeQueue {
    static_assert(std::is_trivially_copyable_v<T>, "entries are moved by copying their bytes");
    static_assert(alignof(T) <= 64 && sizeof(T) <= 128);

public:
    struct Entry {
        std::uint8_t priority;
        T value;
    };

    // `capacity` slots, a power of two of at least 2: with one slot, "filled
    // in this lap" (position + 1) and "free for the next" (position +
    // capacity) would be the same sequence.
    explicit LockFreeQueue(std::size_t capacity) : capacity_(capacity), mask_(capacity - 1) {
        support::fault_unless(capacity >= 2 && (capacity & mask_) == 0,
                              "ring capacity must be a power of two of at least 2");
        slots_.reset(new Slot[capacity]);
        for (std::size_t i = 0; i < capacity; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
    }
    LockFreeQueue(const LockFreeQueue&) = delete;
    LockFreeQueue& operator=(const LockFreeQueue&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    // False when the ring is full (the caller keeps its value).
    bool try_push(std::uint8_t priority, const T& value) noexcept { return try_push_tracked(priority, value).has_value(); }

    // The same, returning the entry's position, or none when the ring is full.
    std::optional<std::uint64_t> try_push_tracked(std::uint8_t priority, const T& value) noexcept {
        std::uint64_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[pos & mask_];
            const std::uint64_t seq = slot.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::int64_t>(seq - pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1)) {
                    slot.priority = priority;
                    slot.value = value;
                    slot.sequence.store(pos + 1, std::memory_order_release);
                    return pos;
                }
            } else if (diff < 0) {
                // The slot still holds its entry of the last lap. The ring
                // is full only while that entry is unclaimed; a consumer that
                // has claimed it frees the slot as soon as it has copied it.
                if (head_.load() + capacity_ <= pos) return std::nullopt;
                std::this_thread::yield();
                pos = tail_.load(std::memory_order_relaxed);
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    std::optional<Entry> try_pop() noexcept {
        std::uint64_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[pos & mask_];
            const std::uint64_t seq = slot.sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::int64_t>(seq - (pos + 1));
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1)) return take_claimed(slot, pos);
            } else if (diff < 0) {
                return std::nullopt;
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

    // The entry pushed at `position`, only while it is the next one out.
    std::optional<Entry> try_take(std::uint64_t position) noexcept {
        Slot& slot = slots_[position & mask_];
        if (slot.sequence.load(std::memory_order_acquire) != position + 1) return std::nullopt;
        std::uint64_t expected = position;
        if (!head_.compare_exchange_strong(expected, position + 1)) return std::nullopt;
        return take_claimed(slot, position);
    }

    // True once the entry pushed at `position` has been taken out.
    bool has_left(std::uint64_t position) const noexcept { return head_.load() > position; }

    // For the owner's destruction: the entries of slots still marked full
    // after every consumer is gone (a producer that never finished publishing).
    template <class F>
    void for_each_stranded(F&& f) noexcept {
        for (std::size_t i = 0; i < capacity_; ++i) {
            if (slots_[i].priority != kEmptySlot) {
                f(slots_[i].value);
                slots_[i].priority = kEmptySlot;
            }
        }
    }

private:
    struct alignas(64) Slot {
        std::uint8_t priority = kEmptySlot;
        alignas(64) T value{};
        alignas(64) std::atomic<std::uint64_t> sequence{0};
    };

    // Copies out the entry at `pos`, whose position this thread has claimed,
    // and frees its slot for the next lap.
    Entry take_claimed(Slot& slot, std::uint64_t pos) noexcept {
        Entry entry{slot.priority, slot.value};
        slot.priority = kEmptySlot;
        slot.sequence.store(pos + capacity_, std::memory_order_release);
        return entry;
    }

    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::size_t capacity_;
    std::size_t mask_;
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace sorvan_utils::queue

namespace sorvan_utils {
using queue::LockFreeQueue;
}  // namespace sorvan_utils
