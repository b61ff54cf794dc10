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
        if (scope->claim(chunk)) {
            run_chunk(*scope, body, start, end);
            scope->complete_task();
        }
        scope->release();
        return true;
    }
    // The caller runs a chunk whose job never runs.
    void discard() noexcept { scope->release(); }
};
static_assert(job::InlineBody<ChunkBody>);

// A loop run in order on the calling thread; a fault ends it with an error.
Status run_inline(BodyRef body, std::size_t n) noexcept {
    try {
        for (std::size_t i = 0; i < n; ++i) body(i);
    } catch (...) {
        return support::err(ExecutorError::spawn_failed(sorvan_core::TaskError::Kind::Panicked));
    }
    return {};
}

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

void ThreadScheduler::withdraw_chunk_job(SchedulerScopeState& scope, std::size_t chunk) noexcept {
    SchedulerScopeState::Placement& place = scope.placement(chunk);
    if (!place.position) return;
    if (inner_->workers[place.worker]->queues->withdraw(*place.position)) {
        inner_->queued.fetch_sub(1);
        scope.release();  // the withdrawn job's hold
    }
    place.position.reset();
}

Status ThreadScheduler::for_each_indexed_ref(Priority priority, std::optional<std::size_t> hint, std::size_t n,
                                             BodyRef body) {
    if (is_shutting_down()) return support::err(ExecutorError(ExecutorError::Kind::ShuttingDown));
    if (n == 0) return {};
    if (current_worker.scheduler != nullptr || is_in_indexed_region()) return run_inline(body, n);
    const std::size_t c = indexed_chunk_count(n, worker_count());
    if (c == 1) {
        IndexedRegionGuard region;
        return run_inline(body, n);
    }
    // The last thing here that may throw: nothing is queued yet.
    SchedulerScopeState* scope = SchedulerScopeState::create(c);
    Status result = run_chunks(*scope, priority, hint, n, c, body);
    scope->release();
    return result;
}

Status ThreadScheduler::run_chunks(SchedulerScopeState& scope, Priority priority, std::optional<std::size_t> hint,
                                   std::size_t n, std::size_t c, BodyRef body) noexcept {
    for (std::size_t i = 1; i < c; ++i) {
        const ChunkBounds b = indexed_chunk_bounds(n, c, i);
        // Waking a parked worker is a system call of several microseconds,
        // paid on the caller's critical path: the loop pays for one, each
        // worker that finds more queued work wakes two more, and the caller
        // runs itself the chunks nobody has started.
        //
        // A job refused for a full injector or for shutdown has let go of the
        // scope; its chunk, and those after it, run here.
        ScheduledJob job = ScheduledJob::from_body(ChunkBody{scope.acquire(), body, b.start, b.end, i});
        if (!submit(priority, hint, std::move(job), i == 1, &scope.placement(i)).queued()) break;
    }
    bool chunk0_failed = false;
    {
        IndexedRegionGuard region;
        const ChunkBounds b0 = indexed_chunk_bounds(n, c, 0);
        try {
            for (std::size_t i = b0.start; i < b0.end; ++i) body(i);
        } catch (...) {
            chunk0_failed = true;
        }
        // Chunks that no worker has started yet run here, newest first,
        // rather than waiting for a worker to wake up for them; their jobs
        // leave the injectors first, so that no worker takes them for nothing.
        for (std::size_t i = c - 1; i >= 1; --i) {
            if (!scope.claim(i)) continue;
            withdraw_chunk_job(scope, i);
            const ChunkBounds b = indexed_chunk_bounds(n, c, i);
            run_chunk(scope, body, b.start, b.end);
            scope.complete_task();
        }
    }
    // Only chunks that workers are running are left.
    scope.wait();
    if (scope.failed() || chunk0_failed) {
        return support::err(ExecutorError::spawn_failed(sorvan_core::TaskError::Kind::Panicked));
    }
    return {};
}

}  // namespace sorvan_executor::schedule::runtime
