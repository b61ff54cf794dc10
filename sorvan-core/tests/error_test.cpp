/*
 * Checks the composed text forms of ExecutorError for the kinds that carry a value: a nested task
 * error, a task error with a failure cause, a carried text, and a nested scheduler error with its
 * own text. Each row gives the exact display and debug strings expected.
 */
#include "sorvan_core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(ExecutorError, NestedDisplayAndDebugTexts) {
    // Nested errors and carried texts: the composed display and debug forms.
    const std::vector<Case> table = {
        {ExecutorError::spawn_failed(TaskError::Kind::Panicked),
         "Failed to spawn task: Task panicked during execution", "SpawnFailed(Panicked)"},
        {ExecutorError::spawn_failed(TaskError::execution_failed(TaskErrorKind::WouldBlock)),
         "Failed to spawn task: Task execution failed: Operation would block",
         "SpawnFailed(ExecutionFailed(WouldBlock))"},
        {ExecutorError::resource_exhausted("worker 3 scheduler admission queue is full"),
         "Resource exhausted: worker 3 scheduler admission queue is full",
         "ResourceExhausted(\"worker 3 scheduler admission queue is full\")"},
        {ExecutorError::scheduler_error(SchedulerError::system_failure("x")), "Scheduler error: System failure: x",
         "SchedulerError(SystemFailure(\"x\"))"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(display(c.error), c.display);
        EXPECT_EQ(debug(c.error), c.debug);
        // Also requires support::format with "{}" to render an ExecutorError as its display text,
        // not its debug text.
        EXPECT_EQ(support::format("{}", c.error), c.display);
    }
}

}  // namespace
