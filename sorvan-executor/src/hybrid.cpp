#include "sorvan_executor/hybrid.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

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
// A child made by fork has none of the workers, nor the thread that may have
// been building the executor at that moment: its fork handler forgets both,
// and the child's first user builds an executor of its own. The parent's is
// leaked in the child on purpose: destroying it would join threads that do
// not exist there. The handler is in place from load time, before any thread
// can be building, and it holds nothing across the fork, so a fork never
// waits for a build (which needs the allocator's locks that the allocator's
// own fork handler holds).
enum class Build : int { kNone, kRunning, kDone };
constinit std::atomic<Build> g_build{Build::kNone};
constinit std::atomic<const std::shared_ptr<HybridExecutor>*> g_global{nullptr};

void forget_in_child() {
    g_global.store(nullptr, std::memory_order_relaxed);
    g_build.store(Build::kNone, std::memory_order_relaxed);
}

[[maybe_unused]] const bool kForkHandlerInstalled = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;

const std::shared_ptr<HybridExecutor>& global_executor() {
    for (;;) {
        if (const auto* cell = g_global.load(std::memory_order_acquire)) return *cell;
        Build state = Build::kNone;
        if (g_build.compare_exchange_strong(state, Build::kRunning)) break;
        if (state == Build::kRunning) g_build.wait(Build::kRunning);
    }
    // An unreadable count is not evidence of a single processor.
    const auto n = static_cast<std::size_t>(corvath::available_processor_count().value_or(4));
    auto built = ExecutorBuilder::build(n, 4);
    if (!built) {
        g_build.store(Build::kNone);
        g_build.notify_all();
        support::raise_fault("initialize global Sorvan executor", debug(built.error()));
    }
    const auto* cell = new std::shared_ptr<HybridExecutor>(std::move(built).value());
    g_global.store(cell, std::memory_order_release);
    g_build.store(Build::kDone);
    g_build.notify_all();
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
