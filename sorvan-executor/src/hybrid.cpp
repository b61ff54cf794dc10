#include "sorvan_executor/hybrid.hpp"

#include <algorithm>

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

const std::shared_ptr<HybridExecutor>& global_executor() {
    // Leaked on purpose: nothing may tear the pool down at exit.
    static const auto* cell = [] {
        // An unreadable count is not evidence of a single processor.
        const auto n = static_cast<std::size_t>(corvath::available_processor_count().value_or(4));
        auto built = ExecutorBuilder::build(n, 4);
        if (!built) support::raise_fault("initialize global Sorvan executor", debug(built.error()));
        return new std::shared_ptr<HybridExecutor>(std::move(built).value());
    }();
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
