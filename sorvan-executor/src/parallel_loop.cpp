#include <chrono>
#include <limits>

#include "scheduler_inner.hpp"
#include "sorvan_sync/spin_lock.hpp"
#include "support/fault.hpp"

namespace sorvan_executor::schedule::runtime {

using detail::current_worker;
using job::ScheduledJob;
using sorvan_sync::cpu_pause;

namespace {

constexpr int kHelpPauses = 64;
constexpr auto kHelpWait = std::chrono::microseconds(50);
constexpr int kTakeBackSpinRounds = 64;
constexpr int kTakeBackPauses = 16;

thread_local std::size_t region_depth = 0;

// Runs indices [start, end) of a loop; a fault skips the rest of the chunk
// and marks the loop failed.
void run_chunk(SchedulerScopeState& scope, BodyRef body, std::size_t start, std::size_t end) noexcept {
    try {
        for (std::size_t i = start; i < end; ++i) body(i);
    } catch (...) {
        scope.mark_failed();
    }
}

// A chunk of a loop, stored inline in its job.
struct ChunkBody {
    SchedulerScopeState* scope;
    BodyRef body;
    std::size_t start;
    std::size_t end;
    std::size_t chunk;

    bool execute() {
        if (scope->claim(chunk)) run_chunk(*scope, body, start, end);
        scope->complete_task();
        scope->release();
        return true;
    }
    void discard() noexcept {
        scope->complete_task();
        scope->release();
    }
};
static_assert(job::InlineBody<ChunkBody>);

void run_serially(BodyRef body, std::size_t start, std::size_t end) {
    for (std::size_t i = start; i < end; ++i) body(i);
}

ExecutorError panicked() { return ExecutorError::spawn_failed(sorvan_core::TaskError::Kind::Panicked); }

}  // namespace

std::size_t indexed_chunk_count(std::size_t n, std::size_t workers) noexcept {
    std::size_t w = std::max<std::size_t>(workers, 1);
    w = w == std::numeric_limits<std::size_t>::max() ? w : w + 1;
    return std::min(n, w);
}

ChunkBounds indexed_chunk_bounds(std::size_t n, std::size_t c, std::size_t i) {
    if (c == 0) support::raise_fault("attempt to divide by zero: no chunks");
    const std::size_t q = n / c;
    const std::size_t r = n % c;
    const std::size_t start = i * q + std::min(i, r);
    return {start, start + q + (i < r ? 1 : 0)};
}

IndexedRegionGuard::IndexedRegionGuard() : previous_(region_depth) {
    if (previous_ == std::numeric_limits<std::size_t>::max())
        support::raise_fault("invariant: indexed-region nesting depth fits usize");
    region_depth = previous_ + 1;
}

IndexedRegionGuard::~IndexedRegionGuard() { region_depth = previous_; }

bool is_in_indexed_region() noexcept { return region_depth > 0; }

void ThreadScheduler::drain_scope(SchedulerScopeState& scope) {
    SchedulerInner& s = *inner_;
    if (current_worker.scheduler == &s) {
        const std::size_t i = current_worker.id;
        int pauses = 0;
        while (scope.pending() > 0) {
            if (auto job = detail::next_shared_job(s, i)) {
                detail::execute_job_with_counters(s, std::move(*job));
                pauses = 0;
            } else if (pauses < kHelpPauses) {
                cpu_pause();
                ++pauses;
            } else {
                scope.wait_briefly(kHelpWait);
                pauses = 0;
            }
        }
    }
    scope.wait();
}

void ThreadScheduler::take_back_queued_chunks(SchedulerScopeState& scope, std::size_t chunks) {
    SchedulerInner& s = *inner_;
    for (int round = 0;; ++round) {
        bool behind_others = false;
        for (std::size_t i = 1; i < chunks; ++i) {
            SchedulerScopeState::Placement& place = scope.placement(i);
            if (!place.position) continue;
            queue::WorkerQueues& queues = *s.workers[place.worker]->queues;
            if (auto job = queues.withdraw(*place.position)) {
                s.queued.fetch_sub(1);  // before the drop completes the chunk
            } else if (!queues.has_left(*place.position)) {
                behind_others = true;
                continue;
            }
            place.position.reset();
        }
        if (!behind_others) return;
        // Entries of other loops come first; their callers take them back
        // as this one does, or a worker takes them.
        if (round < kTakeBackSpinRounds) {
            for (int k = 0; k < kTakeBackPauses; ++k) cpu_pause();
        } else {
            scope.wait_briefly(kHelpWait);
        }
    }
}

Status ThreadScheduler::for_each_indexed_ref(Priority priority, std::optional<std::size_t> hint, std::size_t n,
                                             BodyRef body) {
    if (is_shutting_down()) return support::err(ExecutorError(ExecutorError::Kind::ShuttingDown));
    if (n == 0) return {};
    if (current_worker.scheduler != nullptr || is_in_indexed_region()) {
        run_serially(body, 0, n);
        return {};
    }
    const std::size_t c = indexed_chunk_count(n, worker_count());
    if (c == 1) {
        IndexedRegionGuard region;
        try {
            run_serially(body, 0, n);
        } catch (...) {
            return support::err(panicked());
        }
        return {};
    }

    SchedulerScopeState* scope = SchedulerScopeState::create(c);
    Status result;
    bool all_queued = true;
    for (std::size_t i = 1; i < c; ++i) {
        scope->add_pending();
        const ChunkBounds b = indexed_chunk_bounds(n, c, i);
        // Waking a parked worker is a system call of several microseconds,
        // paid on the caller's critical path: the loop pays for one, each
        // worker that finds more queued work wakes two more, and the caller
        // runs itself the chunks nobody has started.
        auto queued = submit(priority, hint,
                             ScheduledJob::from_body(ChunkBody{scope->acquire(), body, b.start, b.end, i}), i == 1,
                             &scope->placement(i));
        if (!queued) {
            result = std::move(queued);
            all_queued = false;
            break;
        }
    }
    bool chunk0_failed = false;
    if (all_queued) {
        IndexedRegionGuard region;
        const ChunkBounds b0 = indexed_chunk_bounds(n, c, 0);
        try {
            run_serially(body, b0.start, b0.end);
        } catch (...) {
            chunk0_failed = true;
        }
        // Chunks that no worker has started yet run here, newest first,
        // rather than waiting for a worker to wake up for them.
        for (std::size_t i = c - 1; i >= 1; --i) {
            if (!scope->claim(i)) continue;
            const ChunkBounds b = indexed_chunk_bounds(n, c, i);
            run_chunk(*scope, body, b.start, b.end);
        }
        take_back_queued_chunks(*scope, c);
    }
    drain_scope(*scope);
    if (scope->failed() || chunk0_failed) result = support::err(panicked());
    scope->release();
    return result;
}

}  // namespace sorvan_executor::schedule::runtime
