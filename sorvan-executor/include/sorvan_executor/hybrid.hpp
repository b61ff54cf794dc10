#pragma once
// HybridExecutor: the executor that owns a ThreadScheduler, and the
// process-wide executor created on first use and never destroyed (its
// workers live until the process ends; static destructors would run while
// they do).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sorvan_core/config.hpp"
#include "sorvan_core/error.hpp"
#include "sorvan_executor/scheduler.hpp"
#include "support/result.hpp"

namespace sorvan_executor::hybrid {

using sorvan_core::ExecutorConfig;
using sorvan_core::ExecutorError;

class HybridExecutor {
public:
    static support::Result<std::shared_ptr<HybridExecutor>, ExecutorError> create(ExecutorConfig config);
    // Sets the shutdown flag and shuts the scheduler down (running every
    // queued job and joining the workers).
    ~HybridExecutor();
    HybridExecutor(const HybridExecutor&) = delete;
    HybridExecutor& operator=(const HybridExecutor&) = delete;

    const ExecutorConfig& config() const noexcept { return config_; }
    ThreadScheduler& scheduler() noexcept { return scheduler_; }

private:
    struct Registry {
        std::mutex mutex;
        std::vector<std::uint64_t> tasks;
        std::uint64_t next_id = 1;
    };
    struct Metrics {
        std::chrono::steady_clock::time_point created;
        std::size_t workers;
    };

    HybridExecutor(ExecutorConfig config, ThreadScheduler scheduler);

    ExecutorConfig config_;
    ThreadScheduler scheduler_;
    Registry registry_;
    Metrics metrics_;
    std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
};

struct ExecutorBuilder {
    // The default configuration with both counts replaced.
    static support::Result<std::shared_ptr<HybridExecutor>, ExecutorError> build(std::size_t workers,
                                                                                 std::size_t secondary);
};

}  // namespace sorvan_executor::hybrid

namespace sorvan_executor {

using hybrid::ExecutorBuilder;
using hybrid::HybridExecutor;

// The process-wide executor: one worker per available processor, threads
// named "sorvan-worker-<i>". Created by the first caller (concurrent first
// callers wait for it); failing to start it is an internal fault.
HybridExecutor& global();
std::shared_ptr<HybridExecutor> shared();

// Runs function(i, context) for every i below count as an indexed loop on
// the global executor; a failed loop is an internal fault.
void drovik_executor_bridge(std::size_t count, void (*function)(std::size_t, void*), void* context);

}  // namespace sorvan_executor
