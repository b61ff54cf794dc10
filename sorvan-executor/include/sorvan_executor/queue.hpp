#pragma once
// A worker's queues: four work-stealing deques (one per priority, 3 served
// first) and a bounded injector ring through which other threads hand it
// jobs. WorkerQueues is the side every thread reaches; WorkerQueueOwner is
// what the worker thread itself holds.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "sorvan_core/priority.hpp"
#include "sorvan_executor/injector.hpp"
#include "sorvan_executor/job.hpp"
#include "sorvan_scheduler/chase_lev.hpp"

namespace sorvan_executor::schedule::queue {

using job::JobRecord;
using job::ScheduledJob;
using sorvan_core::Priority;

inline constexpr std::size_t kDequeCapacity = 256;
inline constexpr std::size_t kInjectorCapacity = 1024;
inline constexpr std::size_t kStealBatch = 16;

using JobDeque = sorvan_scheduler::ChaseLevDeque<JobRecord, job::DiscardRecord>;

class WorkerQueues {
public:
    WorkerQueues();
    ~WorkerQueues();
    WorkerQueues(const WorkerQueues&) = delete;
    WorkerQueues& operator=(const WorkerQueues&) = delete;

    // Appends to the injector; hands the job back when the ring is full.
    // `position`, when given, receives the job's place in the injector.
    std::optional<ScheduledJob> try_push_external(Priority priority, ScheduledJob job,
                                                  std::uint64_t* position = nullptr) noexcept;
    // Takes the job pushed at `position` back out of the injector while it is
    // still there, for a producer that no longer wants it run; false once a
    // thread has taken it out. The job is neither run nor dropped: the
    // producer releases what it holds.
    bool withdraw(std::uint64_t position) noexcept;
    // One job for any thread: the oldest of the highest non-empty deque, else
    // the injector's next.
    std::optional<ScheduledJob> steal_one();

    // Jobs held in the injector and the deques.
    std::int64_t pending() const noexcept { return pending_.load(); }
    const JobDeque& deque(Priority p) const noexcept { return *deques_[static_cast<std::size_t>(p)]; }

private:
    friend class WorkerQueueOwner;

    alignas(64) std::atomic<std::int64_t> pending_{0};
    alignas(64) Injector injector_{kInjectorCapacity};
    std::array<std::shared_ptr<JobDeque>, sorvan_core::kPriorityLevels> deques_;
};

class WorkerQueueOwner {
public:
    explicit WorkerQueueOwner(std::shared_ptr<WorkerQueues> queues);

    // The worker's next job: its deques from priority 3 down, after moving
    // the whole injector into them when they are empty.
    std::optional<ScheduledJob> pop_local();
    // Up to 16 jobs from a victim: half of its highest non-empty deque (at
    // least one), else up to 16 injector entries. Returns the oldest and keeps
    // the rest in this worker's deques of their priorities.
    std::optional<ScheduledJob> steal_batch(WorkerQueues& victim);
    // Owner's push onto its own deque of that priority.
    void push_local(Priority priority, ScheduledJob job);

    WorkerQueues& queues() const noexcept { return *queues_; }

private:
    std::optional<ScheduledJob> pop_deques();
    void push_record(std::uint8_t priority, const JobRecord& record);

    std::array<std::shared_ptr<JobDeque>, sorvan_core::kPriorityLevels> deques_;
    std::shared_ptr<WorkerQueues> queues_;
};

}  // namespace sorvan_executor::schedule::queue

namespace sorvan_executor {
using schedule::queue::WorkerQueueOwner;
using schedule::queue::WorkerQueues;
}  // namespace sorvan_executor
