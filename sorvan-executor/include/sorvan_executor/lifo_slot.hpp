#pragma once
// LifoSlot: one job that a worker's own thread hands itself, taken by the
// owner (pop) or by another thread (steal). The state byte guards the record:
// 0 empty, 1 owner or pusher busy, 2 full, 3 a thief copying.

#include <atomic>
#include <cstdint>
#include <optional>

#include "sorvan_executor/job.hpp"

namespace sorvan_executor::schedule::runtime::types {

using job::JobRecord;
using job::ScheduledJob;

class LifoSlot {
public:
    LifoSlot() = default;
    LifoSlot(const LifoSlot&) = delete;
    LifoSlot& operator=(const LifoSlot&) = delete;
    ~LifoSlot() {
        if (state_.load() == kFull) job::discard_record(record_);
    }

    // Hands the job back when the slot is not empty.
    std::optional<ScheduledJob> try_push(ScheduledJob job) noexcept {
        if (!claim(kEmpty, kBusy)) return job;
        record_ = std::move(job).into_record();
        state_.store(kFull, std::memory_order_release);
        return std::nullopt;
    }
    std::optional<ScheduledJob> pop() { return take(kBusy); }
    std::optional<ScheduledJob> steal() { return take(kStealing); }
    bool full() const noexcept { return state_.load(std::memory_order_relaxed) == kFull; }

private:
    static constexpr std::uint8_t kEmpty = 0, kBusy = 1, kFull = 2, kStealing = 3;

    // Reads first, so that a slot in another state costs no locked instruction.
    bool claim(std::uint8_t from, std::uint8_t to) noexcept {
        if (state_.load(std::memory_order_relaxed) != from) return false;
        return state_.compare_exchange_strong(from, to, std::memory_order_acquire, std::memory_order_relaxed);
    }

    std::optional<ScheduledJob> take(std::uint8_t taking) {
        if (!claim(kFull, taking)) return std::nullopt;
        const JobRecord r = record_;
        state_.store(kEmpty, std::memory_order_release);
        return ScheduledJob::from_record(r);
    }

    JobRecord record_{};
    std::atomic<std::uint8_t> state_{kEmpty};
};

}  // namespace sorvan_executor::schedule::runtime::types

namespace sorvan_executor {
using schedule::runtime::types::LifoSlot;
}  // namespace sorvan_executor
