#pragma once
// What the scheduler's files share: the state behind every ThreadScheduler
// handle, the identity of the calling worker, and the worker loop's entry
// points.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sorvan_executor/job.hpp"
#include "sorvan_executor/queue.hpp"
#include "sorvan_executor/scheduler.hpp"

namespace sorvan_executor::schedule::runtime {

struct SchedulerInner {
    alignas(64) std::atomic<std::int64_t> queued{0};
    alignas(64) std::atomic<std::int64_t> running{0};
    alignas(64) std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> failed{0};
    alignas(64) std::atomic<bool> shutdown{false};

    std::mutex handles_mutex;
    std::vector<std::thread> handles;
    std::mutex shutdown_lock;

    std::vector<std::shared_ptr<WorkerState>> workers;
    IdleBitset idle;
    std::vector<std::optional<std::uint32_t>> worker_nodes;
    std::string prefix;

    explicit SchedulerInner(std::size_t n) : idle(n) {}
    ~SchedulerInner() {
        // Only a worker can drop the last reference while threads are
        // unjoined (shutdown from a worker itself); it cannot join itself.
        for (auto& t : handles) {
            if (t.joinable()) t.detach();
        }
    }

    std::size_t n() const noexcept { return workers.size(); }
    bool leaving() const noexcept { return shutdown.load(std::memory_order_acquire) && queued.load() == 0; }
};

namespace detail {

struct WorkerIdentity {
    const SchedulerInner* scheduler = nullptr;
    std::size_t id = 0;
};

// Which scheduler's worker the calling thread is, if any.
extern thread_local constinit WorkerIdentity current_worker;

void worker_loop(std::shared_ptr<SchedulerInner> shared, std::size_t i, queue::WorkerQueueOwner owner);
// Wakes a worker for a job just queued on worker t, q jobs having been queued before it.
void wake_after_submit(SchedulerInner& s, std::size_t t, std::int64_t q);
// A job for worker i helping a loop: its slot, its queues, then any other worker's.
std::optional<job::ScheduledJob> next_shared_job(SchedulerInner& s, std::size_t i);
void execute_job_with_counters(SchedulerInner& s, job::ScheduledJob job);

}  // namespace detail

}  // namespace sorvan_executor::schedule::runtime
