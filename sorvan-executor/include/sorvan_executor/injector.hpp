#pragma once
// Injector: the bounded multi-producer, multi-consumer ring through which
// other threads hand a worker jobs. A producer may also withdraw its own
// entry, wherever it sits, in constant time: the entry becomes a tombstone,
// which the next thread to meet it at the head skips and which a producer
// that finds the ring full fills again. Withdrawn entries therefore never
// fill the ring: it refuses a job only while every cell holds a queued one.
//
// Each cell has one state word, (position << 2) | state, so that a word
// names the lap it belongs to and a stale withdrawal cannot touch a later
// lap's entry:
//   free      ready for the producer of that position
//   queued    holds a job
//   withdrawn a tombstone
//   busy      one thread is copying a job in or out, or clearing a tombstone
// Whoever moves a cell to busy owns it until it stores the next state.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "sorvan_executor/job.hpp"

namespace sorvan_executor::schedule::queue {

class Injector {
public:
    struct Entry {
        std::uint8_t priority;
        job::JobRecord record;
    };

    // `capacity` cells, a power of two.
    explicit Injector(std::size_t capacity);
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    // The entry's position, or none when every cell holds a queued job. A
    // full ring with a withdrawal under way waits for its tombstone, backing
    // off from spinning to sleeping.
    std::optional<std::uint64_t> try_push(std::uint8_t priority, const job::JobRecord& record) noexcept;
    // The oldest queued entry, tombstones skipped.
    std::optional<Entry> try_pop() noexcept;
    // Takes the entry pushed at `position` out of the queue while it is still
    // there; for its producer only, which then owns what the job holds: the
    // ring neither runs nor drops a withdrawn job.
    bool withdraw(std::uint64_t position) noexcept;

    // Tombstones not yet cleared.
    std::int64_t withdrawn() const noexcept { return withdrawn_.load(); }

private:
    friend struct InjectorProbe;  // tests and benchmarks: a withdrawal held between its two steps

    enum State : std::uint64_t { kFree = 0, kQueued = 1, kWithdrawn = 2, kBusy = 3 };
    static constexpr std::uint64_t word(std::uint64_t position, State state) noexcept { return position << 2 | state; }

    struct alignas(64) Cell {
        std::atomic<std::uint64_t> word{0};
        std::uint8_t priority = 0;
        job::JobRecord record{};
    };

    void fill(Cell& cell, std::uint64_t position, std::uint8_t priority, const job::JobRecord& record) noexcept;
    // The cell of `position`, which this thread claimed at the head: its
    // entry, or none for a tombstone. Frees the cell for the next lap.
    std::optional<Entry> take_claimed(Cell& cell, std::uint64_t position) noexcept;
    // Clears tombstones at the head.
    void sweep() noexcept;
    // Puts the job in place of a tombstone; its position, or none when there is none.
    std::optional<std::uint64_t> refill(std::uint8_t priority, const job::JobRecord& record) noexcept;
    // The two steps of a withdrawal. The count goes up first, so that a
    // producer that finds the ring full waits for the tombstone to come
    // rather than refuse; mark takes the count back when the entry has gone.
    void count_withdrawal() noexcept { withdrawn_.fetch_add(1); }
    bool mark_withdrawn(std::uint64_t position) noexcept;

    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::atomic<std::int64_t> withdrawn_{0};
    // Rounds in which producers found the ring full while a withdrawal was
    // pending, each followed by a back-off: what waiting costs them.
    alignas(64) std::atomic<std::uint64_t> full_ring_rounds_{0};
    alignas(64) std::size_t capacity_;
    std::size_t mask_;
    std::unique_ptr<Cell[]> cells_;
};

}  // namespace sorvan_executor::schedule::queue
