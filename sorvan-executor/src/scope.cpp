/*
 * Tracks completion of a group of chunks and lets threads wait for it. complete_task counts
 * pending_ down, taking mutex_ only for the final step to zero, so the notify on done_ cannot fall
 * between a blocked waiter's check and its sleep. wait spins before it blocks, and wait_briefly
 * blocks at most once. The object is deleted by the release that takes refs_ from 1 to 0.
 */
#include <mutex>
#include <source_location>

#include "sorvan_executor/scheduler.hpp"
#include "sorvan_sync/spin_lock.hpp"
#include "support/fault.hpp"

namespace sorvan_executor::schedule::runtime {

namespace {

constexpr int kScopeSpinChecks = 131072;

}  // namespace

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
        // Above 1 this is not the last completion, so a lock-free decrement is enough; a failed
        // exchange reloads the count and retries.
        if (p > 1) {
            if (pending_.compare_exchange_weak(p, p - 1)) return;
            continue;
        }
        if (p < 1) {
            support::report_fault("scope completion without a pending chunk", std::source_location::current());
            std::abort();
        }
        // Only the step from 1 to 0 takes the lock; if pending_ changed in the meantime the
        // exchange fails and the loop starts over.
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
        sorvan_sync::cpu_pause();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_.load() <= 0; });
}

void SchedulerScopeState::wait_briefly(std::chrono::microseconds timeout) {
    std::unique_lock lock(mutex_);
    if (pending_.load() > 0) done_.wait_for(lock, timeout);
}

}  // namespace sorvan_executor::schedule::runtime
