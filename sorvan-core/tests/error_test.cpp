#include "sorvan_core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvan_core/config.hpp"
#include "support/format.hpp"

namespace {

using sorvan_core::ExecutorError;
using sorvan_core::SchedulerError;
using sorvan_core::TaskError;
using sorvan_core::TaskErrorKind;

struct Case {
    ExecutorError error;
    std::string display;
    std::string debug;
};

TEST(ExecutorError, DisplayAndDebugTexts) {
    using K = ExecutorError::Kind;
    const std::vector<Case> table = {
        {K::ShuttingDown, "Executor is shutting down", "ShuttingDown"},
        {K::AlreadyRunning, "Executor is already running", "AlreadyRunning"},
        {K::InvalidConfiguration, "Invalid executor configuration", "InvalidConfiguration"},
        {K::ThreadPoolCreationFailed, "Failed to create thread pool", "ThreadPoolCreationFailed"},
        {ExecutorError::spawn_failed(TaskError::Kind::Panicked),
         "Failed to spawn task: Task panicked during execution", "SpawnFailed(Panicked)"},
        {ExecutorError::spawn_failed(TaskError::execution_failed(TaskErrorKind::WouldBlock)),
         "Failed to spawn task: Task execution failed: Operation would block",
         "SpawnFailed(ExecutionFailed(WouldBlock))"},
        {ExecutorError::resource_exhausted("worker 3 scheduler admission queue is full"),
         "Resource exhausted: worker 3 scheduler admission queue is full",
         "ResourceExhausted(\"worker 3 scheduler admission queue is full\")"},
        {ExecutorError::performance_anomaly("slow"), "Performance anomaly: slow", "PerformanceAnomaly(\"slow\")"},
        {K::NoSchedulerAvailable, "No scheduler available", "NoSchedulerAvailable"},
        {ExecutorError::scheduler_error(SchedulerError::Kind::StealFailed), "Scheduler error: Work stealing failed",
         "SchedulerError(StealFailed)"},
        {ExecutorError::scheduler_error(SchedulerError::system_failure("x")), "Scheduler error: System failure: x",
         "SchedulerError(SystemFailure(\"x\"))"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(display(c.error), c.display);
        EXPECT_EQ(debug(c.error), c.debug);
        EXPECT_EQ(support::format("{}", c.error), c.display);
    }
}

TEST(TaskError, DisplayTexts) {
    using K = TaskError::Kind;
    const std::vector<std::pair<TaskError, std::string>> table = {
        {K::Cancelled, "Task was cancelled"},
        {K::Panicked, "Task panicked during execution"},
        {K::Timeout, "Task exceeded execution time limit"},
        {K::ResourceExhausted, "Task failed due to resource exhaustion"},
        {K::InvalidOperation, "Invalid operation"},
        {TaskError::execution_failed(TaskErrorKind::Io), "Task execution failed: I/O error"},
        {K::ExecutionTimeout, "Task execution timed out"},
        {K::ResultNotFound, "Task result not found"},
        {K::SpawnFailed, "Task failed to spawn"},
        {K::InvalidState, "Task is not in a valid state for the operation"},
        {K::AlreadyCompleted, "Task has already completed"},
    };
    for (const auto& [e, text] : table) EXPECT_EQ(display(e), text);
}

TEST(TaskErrorKind, DisplayTexts) {
    const std::vector<std::pair<TaskErrorKind, std::string>> table = {
        {TaskErrorKind::Io, "I/O error"},
        {TaskErrorKind::Network, "Network error"},
        {TaskErrorKind::FileSystem, "File system error"},
        {TaskErrorKind::PermissionDenied, "Permission denied"},
        {TaskErrorKind::NotFound, "Resource not found"},
        {TaskErrorKind::WouldBlock, "Operation would block"},
        {TaskErrorKind::Interrupted, "Operation interrupted"},
        {TaskErrorKind::InvalidInput, "Invalid input"},
        {TaskErrorKind::Other, "Other error"},
    };
    for (const auto& [e, text] : table) EXPECT_EQ(display(e), text);
}

TEST(SchedulerError, DisplayTexts) {
    using K = SchedulerError::Kind;
    const std::vector<std::pair<SchedulerError, std::string>> table = {
        {K::QueueFull, "Task queue is full"},
        {K::QueueEmpty, "Task queue is empty"},
        {K::StealFailed, "Work stealing failed"},
        {K::InvalidState, "Invalid scheduler state"},
        {SchedulerError::system_failure("boom"), "System failure: boom"},
        {K::InvalidScheduler, "Invalid scheduler reference"},
    };
    for (const auto& [e, text] : table) EXPECT_EQ(display(e), text);
}

TEST(ExecutorConfig, Defaults) {
    const auto config = sorvan_core::ExecutorConfig::defaults();
    EXPECT_EQ(config.thread_name_prefix, "sorvan-worker");
    EXPECT_GE(config.worker_count, 1u);
    EXPECT_EQ(config.secondary_count, config.worker_count < 4 ? 1 : config.worker_count / 4);
}

}  // namespace
