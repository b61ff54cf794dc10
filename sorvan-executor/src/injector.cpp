#include "sorvan_executor/injector.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "sorvan_sync/spin_lock.hpp"
#include "support/fault.hpp"

namespace sorvan_executor::schedule::queue {

namespace {

constexpr int kPauses = 64;
constexpr int kYields = 64;
constexpr int kLongestSleepShift = 10;  // 1 µs << 10: about a millisecond

// Waits out another thread's few-instruction hold on a cell or a count. The
// holder may have been preempted in those few instructions: after a spin
// and some yields the waiter sleeps, longer each round, rather than keep
// the holder from a processor.
void back_off(int& rounds) noexcept {
    const int r = rounds++;
    if (r < kPauses) {
        sorvan_sync::cpu_pause();
    } else if (r < kPauses + kYields) {
        std::this_thread::yield();
    } else {
        const int shift = std::min(r - kPauses - kYields, kLongestSleepShift);
        std::this_thread::sleep_for(std::chrono::microseconds(1) * (1 << shift));
    }
}

}  // namespace

Injector::Injector(std::size_t capacity) : capacity_(capacity), mask_(capacity - 1) {
    support::fault_unless(capacity != 0 && (capacity & mask_) == 0, "ring capacity must be a power of two");
    cells_.reset(new Cell[capacity]);
    for (std::size_t i = 0; i < capacity; ++i) cells_[i].word.store(word(i, kFree), std::memory_order_relaxed);
}

void Injector::fill(Cell& cell, std::uint64_t position, std::uint8_t priority, const job::JobRecord& record) noexcept {
    cell.priority = priority;
    cell.record = record;
    cell.word.store(word(position, kQueued), std::memory_order_release);
}

std::optional<std::uint64_t> Injector::try_push(std::uint8_t priority, const job::JobRecord& record) noexcept {
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    int waits = 0;
    for (;;) {
        Cell& cell = cells_[pos & mask_];
        const std::uint64_t w = cell.word.load(std::memory_order_acquire);
        if (w == word(pos, kFree)) {
            if (tail_.compare_exchange_weak(pos, pos + 1)) {
                fill(cell, pos, priority, record);
                return pos;
            }
            continue;
        }
        if ((w >> 2) < pos) {
            // The cell still holds the last lap's entry or tombstone.
            if (head_.load() + capacity_ > pos) {
                // A consumer has claimed it and frees it once copied.
                back_off(waits);
            } else {
                sweep();
                if (head_.load() + capacity_ <= pos) {
                    if (auto at = refill(priority, record)) return at;
                    if (withdrawn_.load() <= 0) return std::nullopt;
                    // A withdrawal counted but not marked yet, or a tombstone
                    // another thread is clearing.
                    full_ring_rounds_.fetch_add(1, std::memory_order_relaxed);
                    back_off(waits);
                }
            }
        }
        pos = tail_.load(std::memory_order_relaxed);
    }
}

std::optional<Injector::Entry> Injector::try_pop() noexcept {
    std::uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells_[pos & mask_];
        const std::uint64_t w = cell.word.load(std::memory_order_acquire);
        if ((w >> 2) == pos && (w & 3) != kFree) {
            if (head_.compare_exchange_weak(pos, pos + 1)) {
                if (auto entry = take_claimed(cell, pos)) return entry;
                pos = head_.load(std::memory_order_relaxed);
            }
            continue;
        }
        // Nothing published at the head yet (or its last lap still being freed).
        if ((w >> 2) <= pos) return std::nullopt;
        pos = head_.load(std::memory_order_relaxed);
    }
}

std::optional<Injector::Entry> Injector::take_claimed(Cell& cell, std::uint64_t position) noexcept {
    for (int pauses = 0;; back_off(pauses)) {
        std::uint64_t w = cell.word.load(std::memory_order_acquire);
        if (w == word(position, kQueued)) {
            if (!cell.word.compare_exchange_strong(w, word(position, kBusy))) continue;
            Entry entry{cell.priority, cell.record};
            cell.word.store(word(position + capacity_, kFree), std::memory_order_release);
            return entry;
        }
        if (w == word(position, kWithdrawn)) {
            if (!cell.word.compare_exchange_strong(w, word(position, kBusy))) continue;
            withdrawn_.fetch_sub(1);
            cell.word.store(word(position + capacity_, kFree), std::memory_order_release);
            return std::nullopt;
        }
        // Busy: a refill or a sweep under way.
    }
}

bool Injector::withdraw(std::uint64_t position) noexcept {
    count_withdrawal();
    return mark_withdrawn(position);
}

bool Injector::mark_withdrawn(std::uint64_t position) noexcept {
    // No busy stage: the producer knows its job, so nothing is copied out,
    // and a consumer never waits for a withdrawal.
    std::uint64_t w = word(position, kQueued);
    if (!cells_[position & mask_].word.compare_exchange_strong(w, word(position, kWithdrawn))) {
        withdrawn_.fetch_sub(1);
        return false;
    }
    sweep();
    return true;
}

void Injector::sweep() noexcept {
    for (;;) {
        const std::uint64_t pos = head_.load();
        Cell& cell = cells_[pos & mask_];
        std::uint64_t w = word(pos, kWithdrawn);
        // Held busy first, so that no refill lands between the check and the claim.
        if (!cell.word.compare_exchange_strong(w, word(pos, kBusy))) return;
        std::uint64_t expected = pos;
        if (!head_.compare_exchange_strong(expected, pos + 1)) {
            // A consumer claimed it meanwhile and waits for the cell: its to clear.
            cell.word.store(word(pos, kWithdrawn), std::memory_order_release);
            return;
        }
        withdrawn_.fetch_sub(1);
        cell.word.store(word(pos + capacity_, kFree), std::memory_order_release);
    }
}

std::optional<std::uint64_t> Injector::refill(std::uint8_t priority, const job::JobRecord& record) noexcept {
    // Tombstones pile up right behind an entry that stays queued at the head.
    const std::uint64_t from = head_.load();
    for (std::size_t k = 0; k < capacity_ && withdrawn_.load() > 0; ++k) {
        Cell& cell = cells_[(from + k) & mask_];
        std::uint64_t w = cell.word.load(std::memory_order_relaxed);
        if ((w & 3) != kWithdrawn) continue;
        const std::uint64_t pos = w >> 2;
        if (!cell.word.compare_exchange_strong(w, word(pos, kBusy))) continue;
        withdrawn_.fetch_sub(1);
        fill(cell, pos, priority, record);
        return pos;
    }
    return std::nullopt;
}

}  // namespace sorvan_executor::schedule::queue
