#pragma once
// ThreadScheduler: the pool of worker threads. Each worker takes jobs from
// its one-job slot and its queues, steals from other workers (its own NUMA
// node first), spins, sweeps the allocator when idle and parks; submissions
// wake it. `for_each_indexed` runs balanced chunks of an index range on the
// workers and reports a faulting body as an error.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "sorvan_core/error.hpp"
#include "sorvan_core/priority.hpp"
#include "sorvan_executor/job.hpp"
#include "sorvan_executor/lifo_slot.hpp"
#include "sorvan_executor/queue.hpp"
#include "sorvan_utils/park.hpp"
#include "support/result.hpp"

namespace sorvan_executor::schedule::runtime {

using sorvan_core::ExecutorError;
using sorvan_core::Priority;
using Status = support::Status<ExecutorError>;

// min(n, max(workers, 1) + 1), the addition saturating.
std::size_t indexed_chunk_count(std::size_t n, std::size_t workers) noexcept;

struct ChunkBounds {
    std::size_t start;
    std::size_t end;
    friend bool operator==(const ChunkBounds&, const ChunkBounds&) = default;
};
// Chunk i of n indices split into c chunks whose sizes differ by at most one,
// the larger first. c = 0 is an internal fault.
ChunkBounds indexed_chunk_bounds(std::size_t n, std::size_t c, std::size_t i);

// Marks the calling thread as running a loop body; nested loops then run inline.
class IndexedRegionGuard {
public:
    IndexedRegionGuard();
    ~IndexedRegionGuard();
    IndexedRegionGuard(const IndexedRegionGuard&) = delete;
    IndexedRegionGuard& operator=(const IndexedRegionGuard&) = delete;

private:
    std::size_t previous_;
};
bool is_in_indexed_region() noexcept;

// The completion state of one loop, shared by the caller and its chunk jobs
// and freed by whichever lets go last.
//
// Chunk 0 is the caller's; each other chunk is claimed once, by its job or
// by the caller, who runs the chunks no worker has started yet instead of
// waiting for a worker to wake up. Pending counts those chunks not yet run,
// so the loop returns as soon as every index has run. A job whose chunk the
// caller took is inert: it only lets go of the state. The caller withdraws
// such jobs from the injectors; one a worker has already taken out runs
// later as a no-op.
class SchedulerScopeState {
public:
    // Where a chunk's job was queued: its worker and, when it went through
    // that worker's injector, its position there.
    struct Placement {
        std::size_t worker = 0;
        std::optional<std::uint64_t> position;
    };

    static SchedulerScopeState* create(std::size_t chunks);
    SchedulerScopeState* acquire() noexcept;
    void release() noexcept;

    // True for the one caller that gets chunk i.
    bool claim(std::size_t chunk) noexcept { return !chunks_[chunk].claimed.exchange(true); }
    // Written and read by the loop's caller only.
    Placement& placement(std::size_t chunk) noexcept { return chunks_[chunk].placement; }

    std::int64_t pending() const noexcept { return pending_.load(); }
    void mark_failed() noexcept { failed_.store(true); }
    bool failed() const noexcept { return failed_.load(); }

    // One of chunks 1 to c - 1 has run.
    void complete_task() noexcept;
    // Returns when nothing is pending: a bounded spin, then the condition variable.
    void wait();
    // Sleeps until the last completion or the timeout, whichever comes first.
    void wait_briefly(std::chrono::microseconds timeout);

private:
    struct Chunk {
        std::atomic<bool> claimed{false};
        Placement placement;
    };
    explicit SchedulerScopeState(std::size_t chunks)
        : chunks_(new Chunk[chunks]), pending_(static_cast<std::int64_t>(chunks) - 1) {}
    std::unique_ptr<Chunk[]> chunks_;
    std::atomic<std::int64_t> pending_;
    std::atomic<std::uint32_t> refs_{1};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable done_;
};

// A loop body seen through its address and a call thunk; it outlives the loop call.
struct BodyRef {
    const void* object;
    void (*call)(const void* object, std::size_t index);
    void operator()(std::size_t i) const { call(object, i); }
};

class IdleBitset {
public:
    explicit IdleBitset(std::size_t workers);
    void set(std::size_t worker) noexcept;
    void clear(std::size_t worker) noexcept;
    bool test(std::size_t worker) const noexcept;
    // Clears and returns the lowest set bit below `limit`.
    std::optional<std::size_t> claim_one(std::size_t limit) noexcept;

private:
    struct alignas(64) Word {
        std::atomic<std::uint64_t> bits{0};
    };
    std::unique_ptr<Word[]> words_;
    std::size_t count_;
};

struct WorkerState {
    types::LifoSlot slot;
    std::atomic<bool> thread_ready{false};
    sorvan_utils::park::ThreadHandle thread;  // written once before thread_ready
    std::shared_ptr<queue::WorkerQueues> queues;

    void unpark() const noexcept {
        if (thread_ready.load(std::memory_order_acquire)) thread.unpark();
    }
};

struct SchedulerInner;

class ThreadScheduler {
public:
    // `count` workers (at least one) named "<prefix>-<i>".
    static support::Result<ThreadScheduler, ExecutorError> create(std::size_t count, std::string_view prefix);
    // The same, but spawning worker `fail_at` fails as a refused thread would:
    // for exercising the clean-up of the workers already started.
    static support::Result<ThreadScheduler, ExecutorError> create_failing_at(std::size_t count,
                                                                              std::string_view prefix,
                                                                              std::size_t fail_at);

    ThreadScheduler(const ThreadScheduler&) = default;
    ThreadScheduler(ThreadScheduler&&) noexcept = default;
    ThreadScheduler& operator=(const ThreadScheduler&) = default;
    ThreadScheduler& operator=(ThreadScheduler&&) noexcept = default;
    // The last handle, once no worker holds the state any more, shuts down.
    ~ThreadScheduler();

    std::size_t worker_count() const noexcept;
    bool is_shutting_down() const noexcept;

    // Runs body(i) for every i below n; the body runs concurrently on
    // several threads for different indices. Returns once every index has
    // run. A scheduler already shutting down refuses with ShuttingDown before
    // any index runs; past that check the loop always completes, the caller
    // running whatever it cannot queue. A body that throws makes the loop
    // return SpawnFailed(Panicked), nested or not; the rest of its chunk
    // does not run. The loop throws only std::bad_alloc for its own state,
    // before anything is queued; once a chunk is queued it returns only
    // after every chunk has run or been taken back.
    template <class F>
        requires std::is_invocable_v<const F&, std::size_t>
    Status for_each_indexed(Priority priority, std::optional<std::size_t> hint, std::size_t n, const F& body) {
        const BodyRef ref{&body, [](const void* object, std::size_t i) { (*static_cast<const F*>(object))(i); }};
        return for_each_indexed_ref(priority, hint, n, ref);
    }
    Status for_each_indexed_ref(Priority priority, std::optional<std::size_t> hint, std::size_t n, BodyRef body);

    // Queues one job; a refused job is dropped (released unrun).
    Status schedule_job(Priority priority, std::optional<std::size_t> hint, job::ScheduledJob job);
    // Returns when the scope has nothing pending; a worker of this scheduler helps meanwhile.
    void drain_scope(SchedulerScopeState& scope);

    // Idempotent; joins every worker after they have run all queued jobs.
    void shutdown();

    // Counters, for tests and benchmarks.
    std::int64_t queued_jobs() const noexcept;
    std::int64_t running_jobs() const noexcept;
    std::uint64_t completed_jobs() const noexcept;
    std::uint64_t failed_jobs() const noexcept;
    bool is_worker_idle(std::size_t worker) const noexcept;

private:
    // What became of a submission. A refusal is told without allocating,
    // so that a loop's submissions cannot throw past its queued chunks.
    struct Submission {
        enum class Outcome : std::uint8_t { Queued, ShuttingDown, Full };
        Outcome outcome;
        std::size_t worker;  // the target, for Full
        bool queued() const noexcept { return outcome == Outcome::Queued; }
    };

    explicit ThreadScheduler(std::shared_ptr<SchedulerInner> inner) : inner_(std::move(inner)) {}
    // schedule_job, waking a worker only when `wake` is set; `placed`, when
    // given, learns where the job went. A refused job is dropped.
    Submission submit(Priority priority, std::optional<std::size_t> hint, job::ScheduledJob job, bool wake,
                      SchedulerScopeState::Placement* placed = nullptr) noexcept;
    // The loop once its scope exists: nothing past this point throws.
    Status run_chunks(SchedulerScopeState& scope, Priority priority, std::optional<std::size_t> hint,
                      std::size_t n, std::size_t chunks, BodyRef body) noexcept;
    // Takes chunk i's job back out of its injector if it is still there.
    void withdraw_chunk_job(SchedulerScopeState& scope, std::size_t chunk) noexcept;
    std::shared_ptr<SchedulerInner> inner_;
};

}  // namespace sorvan_executor::schedule::runtime

namespace sorvan_executor {
using schedule::runtime::IndexedRegionGuard;
using schedule::runtime::indexed_chunk_bounds;
using schedule::runtime::indexed_chunk_count;
using schedule::runtime::is_in_indexed_region;
using schedule::runtime::SchedulerScopeState;
using schedule::runtime::ThreadScheduler;
}  // namespace sorvan_executor
