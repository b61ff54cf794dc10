#include "sorvan_executor/hybrid.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "corvath/topology.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"

namespace sorvan_executor {

namespace hybrid {

HybridExecutor::HybridExecutor(ExecutorConfig config, ThreadScheduler scheduler)
    : config_(std::move(config)),
      scheduler_(std::move(scheduler)),
      metrics_{std::chrono::steady_clock::now(), scheduler_.worker_count()} {}

HybridExecutor::~HybridExecutor() {
    shutdown_->store(true);
    scheduler_.shutdown();
}

support::Result<std::shared_ptr<HybridExecutor>, ExecutorError> HybridExecutor::create(ExecutorConfig config) {
    SUPPORT_TRY(ThreadScheduler scheduler, ThreadScheduler::create(config.worker_count, config.thread_name_prefix));
    return std::shared_ptr<HybridExecutor>(new HybridExecutor(std::move(config), std::move(scheduler)));
}

support::Result<std::shared_ptr<HybridExecutor>, ExecutorError> ExecutorBuilder::build(std::size_t workers,
                                                                                       std::size_t secondary) {
    ExecutorConfig config = ExecutorConfig::defaults();
    config.worker_count = workers;
    config.secondary_count = secondary;
    return HybridExecutor::create(std::move(config));
}

}  // namespace hybrid

namespace {

// The process-wide executor, built by its first user and never destroyed:
// nothing may tear the pool down at exit.
//
// A child made by fork has none of the workers, so its fork handler forgets
// the executor and the child's first user builds one of its own. The
// parent's executor is leaked in the child on purpose: destroying it would
// join threads that do not exist there.
constinit std::mutex g_global_mutex;
constinit std::atomic<const std::shared_ptr<HybridExecutor>*> g_global{nullptr};
bool g_fork_handlers = false;  // under g_global_mutex

// Holding the mutex across the fork keeps a build in progress from being
// cut in half in the child.
void before_fork() { g_global_mutex.lock(); }
void after_fork_in_parent() { g_global_mutex.unlock(); }
void after_fork_in_child() {
    g_global.store(nullptr, std::memory_order_relaxed);
    g_global_mutex.unlock();
}

const std::shared_ptr<HybridExecutor>& global_executor() {
    if (const auto* cell = g_global.load(std::memory_order_acquire)) return *cell;
    std::lock_guard lock(g_global_mutex);
    if (const auto* cell = g_global.load(std::memory_order_relaxed)) return *cell;
    // An unreadable count is not evidence of a single processor.
    const auto n = static_cast<std::size_t>(corvath::available_processor_count().value_or(4));
    auto built = ExecutorBuilder::build(n, 4);
    if (!built) support::raise_fault("initialize global Sorvan executor", debug(built.error()));
    // Installed after the first build, so that these handlers run before
    // the allocator's on the way into a fork: a build waited for here needs
    // the allocator's locks.
    if (!g_fork_handlers) g_fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    const auto* cell = new std::shared_ptr<HybridExecutor>(std::move(built).value());
    g_global.store(cell, std::memory_order_release);
    return *cell;
}

}  // namespace

HybridExecutor& global() { return *global_executor(); }

std::shared_ptr<HybridExecutor> shared() { return global_executor(); }

void drovik_executor_bridge(std::size_t count, void (*function)(std::size_t, void*), void* context) {
    auto status = global().scheduler().for_each_indexed(sorvan_core::Priority::Normal, std::nullopt, count,
                                                        [&](std::size_t i) { function(i, context); });
    if (!status) {
        support::raise_fault(
            support::format("Sorvan executor failure in Drovik parallel driver: {}", debug(status.error())));
    }
}

}  // namespace sorvan_executor
