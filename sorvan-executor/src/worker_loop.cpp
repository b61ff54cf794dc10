#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "brannic_local/heap.hpp"
#include "scheduler_inner.hpp"
#include "sorvan_sync/spin_lock.hpp"
#include "support/format.hpp"

namespace sorvan_executor::schedule::runtime::detail {

using job::ScheduledJob;
using queue::WorkerQueueOwner;
using sorvan_sync::cpu_pause;
namespace park = sorvan_utils::park;

thread_local constinit WorkerIdentity current_worker;

namespace {

constexpr int kSpinRounds = 8192;
constexpr int kProbeEvery = 32;
constexpr std::size_t kProbeWorkers = 8;
constexpr auto kMaintenanceInterval = std::chrono::milliseconds(500);

thread_local std::uint64_t steal_state = 0;
thread_local std::optional<std::chrono::steady_clock::time_point> last_maintenance;

std::uint64_t next_steal_start() noexcept {
    std::uint64_t x = steal_state;
    if (x == 0) x = reinterpret_cast<std::uintptr_t>(&steal_state) + 1;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    steal_state = x;
    return x;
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

}  // namespace

void execute_job_with_counters(SchedulerInner& s, ScheduledJob job) {
    s.running.fetch_add(1);
    s.queued.fetch_sub(1);
    const bool ok = std::move(job).execute();
    (ok ? s.completed : s.failed).fetch_add(1);
    s.running.fetch_sub(1);
}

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

}  // namespace sorvan_executor::schedule::runtime::detail
