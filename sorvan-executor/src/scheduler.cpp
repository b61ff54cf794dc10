/*
 * Builds a worker pool whose threads and handles share one SchedulerInner: each worker gets a
 * WorkerQueues that its thread owns through a WorkerQueueOwner and that other threads reach
 * through its WorkerState. submit picks a target worker, counts the job in queued, checks shutdown
 * again, then places the job in the caller's own slot or in the target's injector, and may wake a
 * worker. shutdown raises the flag, unparks every worker and, unless called from a worker of this
 * pool, joins the threads. create returns only once every worker has reported ready.
 */
#include "sorvan_executor/scheduler.hpp"

#include <sched.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "corvath/topology.hpp"
#include "scheduler_inner.hpp"
#include "sorvan_scheduler/topology.hpp"
#include "support/format.hpp"

namespace sorvan_executor::schedule::runtime {

using detail::current_worker;
using job::ScheduledJob;
using queue::WorkerQueueOwner;
using queue::WorkerQueues;

namespace {

// Per-thread, so that submitting threads rotate targets without sharing a counter.
thread_local std::uint64_t round_robin_ticket = 0;

}  // namespace

support::Result<ThreadScheduler, ExecutorError> ThreadScheduler::create(std::size_t count, std::string_view prefix) {
    // An index that no worker reaches, so no failure is injected.
    return create_failing_at(count, prefix, std::numeric_limits<std::size_t>::max());
}

support::Result<ThreadScheduler, ExecutorError> ThreadScheduler::create_failing_at(std::size_t count,
                                                                                   std::string_view prefix,
                                                                                   std::size_t fail_at) {
    // A count of zero still yields one worker.
    const std::size_t n = std::max<std::size_t>(count, 1);
    auto inner = std::make_shared<SchedulerInner>(n);
    std::vector<WorkerQueueOwner> owners;
    owners.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto queues = std::make_shared<WorkerQueues>();
        // The owner goes to the thread, while WorkerState keeps the same queues reachable for
        // pushes and steals.
        owners.emplace_back(queues);
        auto state = std::make_shared<WorkerState>();
        state->queues = std::move(queues);
        inner->workers.push_back(std::move(state));
    }
    const auto topology = sorvan_scheduler::topology::CpuTopology::from_corvath(corvath::CpuTopology::detect());
    for (std::size_t i = 0; i < n; ++i) inner->worker_nodes.push_back(topology.worker_node(i));
    inner->prefix = std::string(prefix);

    ThreadScheduler scheduler(inner);
    for (std::size_t i = 0; i < n; ++i) {
        std::thread thread;
        try {
            // Injected failure takes the same path as a real thread-start failure.
            if (i == fail_at) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            thread = std::thread(detail::worker_loop, inner, i, std::move(owners[i]));
        } catch (const std::system_error&) {
            // The workers already running would otherwise stay parked for ever.
            scheduler.shutdown();
            return support::err(ExecutorError(ExecutorError::Kind::ThreadPoolCreationFailed));
        }
        // Taken under the mutex that shutdown holds while joining.
        std::lock_guard lock(inner->handles_mutex);
        inner->handles.push_back(std::move(thread));
    }
    // Waits, yielding the processor, until every worker has set thread_ready.
    for (const auto& w : inner->workers) {
        while (!w->thread_ready.load(std::memory_order_acquire)) sched_yield();
    }
    return scheduler;
}

ThreadScheduler::~ThreadScheduler() {
    // Shuts down only when this handle holds the sole reference to the shared state.
    if (inner_ && inner_.use_count() == 1) shutdown();
}

std::size_t ThreadScheduler::worker_count() const noexcept { return inner_->n(); }
bool ThreadScheduler::is_shutting_down() const noexcept { return inner_->shutdown.load(std::memory_order_acquire); }
std::int64_t ThreadScheduler::queued_jobs() const noexcept { return inner_->queued.load(); }
std::int64_t ThreadScheduler::running_jobs() const noexcept { return inner_->running.load(); }
std::uint64_t ThreadScheduler::completed_jobs() const noexcept { return inner_->completed.load(); }
std::uint64_t ThreadScheduler::failed_jobs() const noexcept { return inner_->failed.load(); }
bool ThreadScheduler::is_worker_idle(std::size_t worker) const noexcept { return inner_->idle.test(worker); }

void ThreadScheduler::shutdown() {
    SchedulerInner& s = *inner_;
    // The exchange lets only the first caller unpark the workers; later callers go on to join.
    if (!s.shutdown.exchange(true)) {
        for (const auto& w : s.workers) w->unpark();
    }
    // A worker cannot wait for its own pool: a joiner may be waiting for it
    // to finish the job that called. It leaves by itself once the queued
    // jobs have run; a caller from outside the pool joins it.
    if (current_worker.scheduler == &s) return;
    // shutdown_lock then handles_mutex: a second outside caller blocks until the first has joined
    // every thread, so it returns with the pool stopped.
    std::lock_guard shutdown_lock(s.shutdown_lock);
    std::lock_guard handles_lock(s.handles_mutex);
    while (!s.handles.empty()) {
        std::thread t = std::move(s.handles.back());
        s.handles.pop_back();
        if (t.joinable()) t.join();
    }
}

Status ThreadScheduler::schedule_job(Priority priority, std::optional<std::size_t> hint, ScheduledJob job) {
    const Submission r = submit(priority, hint, std::move(job), /*wake=*/true);
    switch (r.outcome) {
        case Submission::Outcome::Queued: return {};
        case Submission::Outcome::ShuttingDown: return support::err(ExecutorError(ExecutorError::Kind::ShuttingDown));
        case Submission::Outcome::Full: break;
    }
    // Full reports which worker's injector refused the job.
    return support::err(ExecutorError::resource_exhausted(
        support::format("worker {} scheduler admission queue is full", r.worker)));
}

ThreadScheduler::Submission ThreadScheduler::submit(Priority priority, std::optional<std::size_t> hint,
                                                    ScheduledJob job, bool wake,
                                                    SchedulerScopeState::Placement* placed) noexcept {
    SchedulerInner& s = *inner_;
    // An early exit that skips touching the counters; the real guard is the recheck below.
    if (s.shutdown.load(std::memory_order_acquire)) return {Submission::Outcome::ShuttingDown, 0};
    const std::size_t n = s.n();
    const auto p = static_cast<std::size_t>(priority);
    std::size_t t;
    // A hint is taken modulo n. With an idle pool a priority always maps to the same worker, p %
    // n. Otherwise targets rotate: for n = 4, p = 2 and ticket 5, t = 7 % 4 = 3.
    if (hint) {
        t = *hint % n;
    } else if (s.queued.load() == 0 && s.running.load() < 2) {
        t = p % n;
    } else {
        t = static_cast<std::size_t>((p + round_robin_ticket++) % n);
    }
    // q, the count before this job, is what the wake decision uses.
    const std::int64_t q = s.queued.fetch_add(1);
    // Workers leave once shutdown is set and nothing is counted: a job
    // counted after the flag went up could land where nobody pops.
    if (s.shutdown.load()) {
        s.queued.fetch_sub(1);
        return {Submission::Outcome::ShuttingDown, t};
    }
    WorkerState& target = *s.workers[t];
    std::optional<ScheduledJob> pending(std::move(job));
    // Only a worker submitting to itself tries its slot; a slot that takes the job leaves pending
    // empty.
    if (current_worker.scheduler == &s && current_worker.id == t) pending = target.slot.try_push(std::move(*pending));
    std::optional<std::uint64_t> position;
    if (pending) {
        std::uint64_t pos = 0;
        // A refused job is uncounted and reported Full, and no worker is woken.
        if (auto refused = target.queues->try_push_external(priority, std::move(*pending), &pos)) {
            s.queued.fetch_sub(1);
            return {Submission::Outcome::Full, t};
        }
        position = pos;
    }
    // position stays empty for a slotted job, so withdraw_chunk_job leaves it alone.
    if (placed) *placed = {t, position};
    // Callers can skip the wake; run_chunks wakes only for its first chunk.
    if (wake) detail::wake_after_submit(s, t, q);
    return {Submission::Outcome::Queued, t};
}

}  // namespace sorvan_executor::schedule::runtime
