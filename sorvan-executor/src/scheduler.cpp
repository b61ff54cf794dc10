#include "sorvan_executor/scheduler.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "brannic_local/heap.hpp"
#include "corvath/topology.hpp"
#include "sorvan_scheduler/topology.hpp"
#include "sorvan_sync/spin_lock.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"

namespace sorvan_executor::schedule::runtime {

using job::ScheduledJob;
using queue::WorkerQueueOwner;
using queue::WorkerQueues;
using sorvan_sync::cpu_pause;
namespace park = sorvan_utils::park;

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

namespace {

constexpr int kSpinRounds = 8192;
constexpr int kProbeEvery = 32;
constexpr std::size_t kProbeWorkers = 8;
constexpr auto kMaintenanceInterval = std::chrono::milliseconds(500);
constexpr int kScopeSpinChecks = 131072;
constexpr int kHelpPauses = 64;
constexpr auto kHelpWait = std::chrono::microseconds(50);

struct WorkerIdentity {
    const SchedulerInner* scheduler = nullptr;
    std::size_t id = 0;
};

thread_local WorkerIdentity current_worker;
thread_local std::uint64_t steal_state = 0;
thread_local std::optional<std::chrono::steady_clock::time_point> last_maintenance;
thread_local std::uint64_t round_robin_ticket = 0;
thread_local std::size_t region_depth = 0;

std::uint64_t next_steal_start() noexcept {
    std::uint64_t x = steal_state;
    if (x == 0) x = reinterpret_cast<std::uintptr_t>(&steal_state) + 1;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    steal_state = x;
    return x;
}

void execute_job_with_counters(SchedulerInner& s, ScheduledJob job) {
    s.running.fetch_add(1);
    s.queued.fetch_sub(1);
    const bool ok = std::move(job).execute();
    (ok ? s.completed : s.failed).fetch_add(1);
    s.running.fetch_sub(1);
}

// One pass over the other workers from a random start; with `same_node`
// only those on worker i's node (none when i has no node).
std::optional<ScheduledJob> steal_round(SchedulerInner& s, WorkerQueueOwner& owner, std::size_t i, bool same_node) {
    const std::optional<std::uint32_t> home = s.worker_nodes[i];
    if (same_node && !home) return std::nullopt;
    const std::size_t n = s.n();
    const std::uint64_t x = next_steal_start();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t v = static_cast<std::size_t>((x + k) % n);
        if (v == i) continue;
        if (same_node && s.worker_nodes[v] != home) continue;
        WorkerState& victim = *s.workers[v];
        if (auto job = owner.steal_batch(*victim.queues)) return job;
        if (auto job = victim.slot.steal()) return job;
    }
    return std::nullopt;
}

// Spins until work may have appeared (true) or the spin budget is spent.
bool spin_for_work(SchedulerInner& s, const WorkerState& me, std::size_t i) {
    const std::size_t n = s.n();
    for (int round = 0; round < kSpinRounds; ++round) {
        cpu_pause();
        if (me.queues->pending() != 0 || me.slot.full() || s.leaving()) return true;
        if (round % kProbeEvery == 0) {
            const std::uint64_t x = next_steal_start();
            for (std::size_t k = 0; k < std::min(kProbeWorkers, n); ++k) {
                const std::size_t v = static_cast<std::size_t>((x + k) % n);
                if (v == i) continue;
                if (s.workers[v]->queues->pending() > 0 || s.workers[v]->slot.full()) return true;
            }
            if (s.leaving()) return true;
        }
    }
    return false;
}

void idle_maintenance() {
    const auto now = std::chrono::steady_clock::now();
    if (last_maintenance && now - *last_maintenance < kMaintenanceInterval) return;
    last_maintenance = now;
    brannic_local::periodic_defragmentation_sweep();
}

void name_thread(const std::string& prefix, std::size_t i) {
    std::string name = support::format("{}-{}", prefix, i);
    if (name.size() > 15) name.resize(15);  // the kernel refuses 16 bytes and more
    pthread_setname_np(pthread_self(), name.c_str());
}

void unpark_worker(const SchedulerInner& s, std::size_t w) { s.workers[w]->unpark(); }

void worker_loop(std::shared_ptr<SchedulerInner> shared, std::size_t i, WorkerQueueOwner owner) {
    SchedulerInner& s = *shared;
    name_thread(s.prefix, i);
    current_worker = {&s, i};
    WorkerState& me = *s.workers[i];
    me.thread = park::current();
    me.thread_ready.store(true, std::memory_order_release);

    for (;;) {
        std::optional<ScheduledJob> job = me.slot.pop();
        if (!job) job = owner.pop_local();
        if (!job) job = steal_round(s, owner, i, /*same_node=*/true);
        if (!job) job = steal_round(s, owner, i, /*same_node=*/false);
        if (job) {
            // More work than this job waiting: pass the wake on, to two
            // workers, so that a parked pool wakes in a few rounds.
            const std::int64_t waiting = s.queued.load() - 1;
            for (std::int64_t k = 0; k < std::min<std::int64_t>(waiting, 2); ++k) {
                const auto w = s.idle.claim_one(s.n());
                if (!w) break;
                unpark_worker(s, *w);
            }
            execute_job_with_counters(s, std::move(*job));
            continue;
        }
        if (s.leaving()) break;
        if (spin_for_work(s, me, i)) continue;
        idle_maintenance();
        // The idle bit goes up before the count is checked, and a submitter
        // counts before it looks at the bits: one of the two sees the other.
        // A waker that claimed the bit cleared it, so it goes up again before
        // every park: a parked worker is always findable.
        for (;;) {
            s.idle.set(i);
            if (s.queued.load() != 0 || s.shutdown.load(std::memory_order_acquire)) break;
            park::park();
        }
        s.idle.clear(i);
    }
    current_worker = {};
}

void wake_after_submit(SchedulerInner& s, std::size_t t, std::int64_t q) {
    const std::size_t n = s.n();
    if (const auto w = s.idle.claim_one(n)) {
        unpark_worker(s, *w);
        return;
    }
    const auto uq = static_cast<std::size_t>(std::max<std::int64_t>(q, 0));
    if (uq == 0) {
        unpark_worker(s, t);
    } else if (uq < n) {
        unpark_worker(s, t);
        if (n >= 2) unpark_worker(s, (t + uq) % n);
    } else {
        unpark_worker(s, (t + uq) % n);
    }
}

std::optional<ScheduledJob> next_shared_job(SchedulerInner& s, std::size_t i) {
    WorkerState& me = *s.workers[i];
    if (auto job = me.slot.pop()) return job;
    if (auto job = me.queues->steal_one()) return job;
    const std::size_t n = s.n();
    const std::uint64_t x = next_steal_start();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t v = static_cast<std::size_t>((x + k) % n);
        if (v == i) continue;
        if (auto job = s.workers[v]->queues->steal_one()) return job;
        if (auto job = s.workers[v]->slot.steal()) return job;
    }
    return std::nullopt;
}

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
    void discard() noexcept {
        if (scope->claim(chunk)) scope->complete_task();
        scope->release();
    }
};
static_assert(job::InlineBody<ChunkBody>);

void run_serially(BodyRef body, std::size_t start, std::size_t end) {
    for (std::size_t i = start; i < end; ++i) body(i);
}

ExecutorError panicked() { return ExecutorError::spawn_failed(sorvan_core::TaskError::Kind::Panicked); }

}  // namespace

// ---------------------------------------------------------------- chunks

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

// ---------------------------------------------------------------- scope

SchedulerScopeState* SchedulerScopeState::create(std::size_t chunks) { return new SchedulerScopeState(chunks); }

SchedulerScopeState* SchedulerScopeState::acquire() noexcept {
    refs_.fetch_add(1, std::memory_order_relaxed);
    return this;
}

void SchedulerScopeState::release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void SchedulerScopeState::complete_task() noexcept {
    for (;;) {
        std::int64_t p = pending_.load();
        if (p > 1) {
            if (pending_.compare_exchange_weak(p, p - 1)) return;
            continue;
        }
        if (p < 1) {
            support::report_fault("scope completion without a pending chunk", std::source_location::current());
            std::abort();
        }
        std::lock_guard lock(mutex_);
        if (pending_.compare_exchange_strong(p, 0)) {
            done_.notify_all();
            return;
        }
    }
}

void SchedulerScopeState::wait() {
    for (int check = 0; check < kScopeSpinChecks; ++check) {
        if (pending_.load() <= 0) return;
        cpu_pause();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_.load() <= 0; });
}

void SchedulerScopeState::wait_briefly(std::chrono::microseconds timeout) {
    std::unique_lock lock(mutex_);
    if (pending_.load() > 0) done_.wait_for(lock, timeout);
}

// ---------------------------------------------------------------- idle bits

IdleBitset::IdleBitset(std::size_t workers) : words_(new Word[(workers + 63) / 64]), count_((workers + 63) / 64) {}

void IdleBitset::set(std::size_t w) noexcept { words_[w / 64].bits.fetch_or(std::uint64_t{1} << (w % 64)); }

void IdleBitset::clear(std::size_t w) noexcept { words_[w / 64].bits.fetch_and(~(std::uint64_t{1} << (w % 64))); }

bool IdleBitset::test(std::size_t w) const noexcept {
    return (words_[w / 64].bits.load() >> (w % 64)) & 1;
}

std::optional<std::size_t> IdleBitset::claim_one(std::size_t limit) noexcept {
    for (std::size_t word = 0; word < count_; ++word) {
        std::uint64_t bits = words_[word].bits.load();
        while (bits != 0) {
            const auto b = static_cast<std::size_t>(std::countr_zero(bits));
            const std::size_t w = word * 64 + b;
            if (w >= limit) break;
            if (words_[word].bits.compare_exchange_weak(bits, bits & ~(std::uint64_t{1} << b))) return w;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- scheduler

support::Result<ThreadScheduler, ExecutorError> ThreadScheduler::create(std::size_t count, std::string_view prefix) {
    return create_failing_at(count, prefix, std::numeric_limits<std::size_t>::max());
}

support::Result<ThreadScheduler, ExecutorError> ThreadScheduler::create_failing_at(std::size_t count,
                                                                                   std::string_view prefix,
                                                                                   std::size_t fail_at) {
    const std::size_t n = std::max<std::size_t>(count, 1);
    auto inner = std::make_shared<SchedulerInner>(n);
    std::vector<WorkerQueueOwner> owners;
    owners.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto queues = std::make_shared<WorkerQueues>();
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
            if (i == fail_at) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            thread = std::thread(worker_loop, inner, i, std::move(owners[i]));
        } catch (const std::system_error&) {
            // The workers already running would otherwise stay parked for ever.
            scheduler.shutdown();
            return support::err(ExecutorError(ExecutorError::Kind::ThreadPoolCreationFailed));
        }
        std::lock_guard lock(inner->handles_mutex);
        inner->handles.push_back(std::move(thread));
    }
    for (const auto& w : inner->workers) {
        while (!w->thread_ready.load(std::memory_order_acquire)) sched_yield();
    }
    return scheduler;
}

ThreadScheduler::~ThreadScheduler() {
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
    if (!s.shutdown.exchange(true)) {
        for (const auto& w : s.workers) w->unpark();
    }
    std::lock_guard shutdown_lock(s.shutdown_lock);
    std::lock_guard handles_lock(s.handles_mutex);
    while (!s.handles.empty()) {
        std::thread t = std::move(s.handles.back());
        s.handles.pop_back();
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // a worker shutting down its own pool ends by itself
        } else if (t.joinable()) {
            t.join();
        }
    }
}

Status ThreadScheduler::schedule_job(Priority priority, std::optional<std::size_t> hint, ScheduledJob job) {
    return submit(priority, hint, std::move(job), /*wake=*/true);
}

Status ThreadScheduler::submit(Priority priority, std::optional<std::size_t> hint, ScheduledJob job, bool wake) {
    SchedulerInner& s = *inner_;
    if (s.shutdown.load(std::memory_order_acquire)) return support::err(ExecutorError(ExecutorError::Kind::ShuttingDown));
    const std::size_t n = s.n();
    const auto p = static_cast<std::size_t>(priority);
    std::size_t t;
    if (hint) {
        t = *hint % n;
    } else if (s.queued.load() == 0 && s.running.load() < 2) {
        t = p % n;
    } else {
        t = static_cast<std::size_t>((p + round_robin_ticket++) % n);
    }
    const std::int64_t q = s.queued.fetch_add(1);
    // Workers leave once shutdown is set and nothing is counted: a job
    // counted after the flag went up could land where nobody pops.
    if (s.shutdown.load()) {
        s.queued.fetch_sub(1);
        return support::err(ExecutorError(ExecutorError::Kind::ShuttingDown));
    }
    WorkerState& target = *s.workers[t];
    std::optional<ScheduledJob> pending(std::move(job));
    if (current_worker.scheduler == &s && current_worker.id == t) pending = target.slot.try_push(std::move(*pending));
    if (pending) {
        if (auto refused = target.queues->try_push_external(priority, std::move(*pending))) {
            s.queued.fetch_sub(1);
            return support::err(
                ExecutorError::resource_exhausted(support::format("worker {} scheduler admission queue is full", t)));
        }
    }
    if (wake) wake_after_submit(s, t, q);
    return {};
}

void ThreadScheduler::drain_scope(SchedulerScopeState& scope) {
    SchedulerInner& s = *inner_;
    if (current_worker.scheduler == &s) {
        const std::size_t i = current_worker.id;
        int pauses = 0;
        while (scope.pending() > 0) {
            if (auto job = next_shared_job(s, i)) {
                execute_job_with_counters(s, std::move(*job));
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
                             ScheduledJob::from_body(ChunkBody{scope->acquire(), body, b.start, b.end, i}), i == 1);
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
            scope->complete_task();
        }
    }
    drain_scope(*scope);
    if (scope->failed() || chunk0_failed) result = support::err(panicked());
    scope->release();
    return result;
}

}  // namespace sorvan_executor::schedule::runtime
