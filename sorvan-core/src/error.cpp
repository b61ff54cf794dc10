/*
 * Produces the text forms of the runtime errors from one table per enum. Each table is indexed by
 * the enumerator's numeric value, and each row holds the variant name used by debug and the text
 * used by display. Kinds that carry a value have a "{}" placeholder that support::format fills,
 * and their debug form wraps the carried value's debug text in parentheses. Nesting recurses, so
 * an ExecutorError that wraps a TaskError renders both levels. The file also defines
 * ExecutorError's kind-only constructor, which refuses kinds that need a value.
 */
#include "sorvan_core/error.hpp"

#include "support/fault.hpp"
#include "support/format.hpp"

namespace sorvan_core::error {

namespace {

struct Texts {
    const char* name;
    const char* display;
};

// Rows follow TaskErrorKind's enumerator order exactly; adding or reordering an enumerator without
// the matching row would give it another variant's texts. The three tables below follow their Kind
// enums the same way.
constexpr Texts kKindTexts[] = {
    {"Io", "I/O error"},
    {"Network", "Network error"},
    {"FileSystem", "File system error"},
    {"PermissionDenied", "Permission denied"},
    {"NotFound", "Resource not found"},
    {"WouldBlock", "Operation would block"},
    {"Interrupted", "Operation interrupted"},
    {"InvalidInput", "Invalid input"},
    {"Other", "Other error"},
};

constexpr Texts kTaskTexts[] = {
    {"Cancelled", "Task was cancelled"},
    {"Panicked", "Task panicked during execution"},
    {"Timeout", "Task exceeded execution time limit"},
    {"ResourceExhausted", "Task failed due to resource exhaustion"},
    {"InvalidOperation", "Invalid operation"},
    {"ExecutionFailed", "Task execution failed: {}"},
    {"ExecutionTimeout", "Task execution timed out"},
    {"ResultNotFound", "Task result not found"},
    {"SpawnFailed", "Task failed to spawn"},
    {"InvalidState", "Task is not in a valid state for the operation"},
    {"AlreadyCompleted", "Task has already completed"},
};

constexpr Texts kSchedulerTexts[] = {
    {"QueueFull", "Task queue is full"},
    {"QueueEmpty", "Task queue is empty"},
    {"StealFailed", "Work stealing failed"},
    {"InvalidState", "Invalid scheduler state"},
    {"SystemFailure", "System failure: {}"},
    {"InvalidScheduler", "Invalid scheduler reference"},
};

constexpr Texts kExecutorTexts[] = {
    {"ShuttingDown", "Executor is shutting down"},
    {"AlreadyRunning", "Executor is already running"},
    {"InvalidConfiguration", "Invalid executor configuration"},
    {"ThreadPoolCreationFailed", "Failed to create thread pool"},
    {"SpawnFailed", "Failed to spawn task: {}"},
    {"ResourceExhausted", "Resource exhausted: {}"},
    {"PerformanceAnomaly", "Performance anomaly: {}"},
    {"NoSchedulerAvailable", "No scheduler available"},
    {"SchedulerError", "Scheduler error: {}"},
};

template <std::size_t N, class E>
const Texts& texts_of(const Texts (&table)[N], E kind) {
    return table[static_cast<std::size_t>(kind)];
}

// "Name(inner)"
std::string wrapped(const char* name, const std::string& inner) { return std::string(name) + "(" + inner + ")"; }

}  // namespace

std::string display(TaskErrorKind e) { return texts_of(kKindTexts, e).display; }
std::string debug(TaskErrorKind e) { return texts_of(kKindTexts, e).name; }

std::string display(const TaskError& e) {
    const Texts& t = texts_of(kTaskTexts, e.kind());
    // The cause's display fills the placeholder, so WouldBlock gives "Task execution failed:
    // Operation would block".
    if (e.kind() == TaskError::Kind::ExecutionFailed) return support::format(t.display, display(e.failure()));
    return t.display;
}

std::string debug(const TaskError& e) {
    const Texts& t = texts_of(kTaskTexts, e.kind());
    // For example, a WouldBlock cause gives "ExecutionFailed(WouldBlock)".
    if (e.kind() == TaskError::Kind::ExecutionFailed) return wrapped(t.name, debug(e.failure()));
    return t.name;
}

std::string display(const SchedulerError& e) {
    const Texts& t = texts_of(kSchedulerTexts, e.kind());
    if (e.kind() == SchedulerError::Kind::SystemFailure) return support::format(t.display, e.text());
    return t.display;
}

std::string debug(const SchedulerError& e) {
    const Texts& t = texts_of(kSchedulerTexts, e.kind());
    // The text goes through support::debug_str, which the tests show as a quoted string, e.g.
    // SystemFailure("x").
    if (e.kind() == SchedulerError::Kind::SystemFailure) return wrapped(t.name, support::debug_str(e.text()));
    return t.name;
}

// Kinds whose display has a placeholder must come from their factories. Otherwise a SpawnFailed,
// for instance, would carry the default Panicked task error and report it as its cause.
ExecutorError::ExecutorError(Kind kind) : kind_(kind) {
    support::fault_unless(kind != Kind::SpawnFailed && kind != Kind::ResourceExhausted &&
                              kind != Kind::PerformanceAnomaly && kind != Kind::SchedulerError,
                          "executor error variant needs its value");
}

std::string display(const ExecutorError& e) {
    using K = ExecutorError::Kind;
    const Texts& t = texts_of(kExecutorTexts, e.kind());
    switch (e.kind()) {
        // Nested display: the inner error's full display fills the placeholder, so a wrapped
        // SystemFailure("x") reads "Scheduler error: System failure: x".
        case K::SpawnFailed: return support::format(t.display, display(e.task_error()));
        case K::ResourceExhausted:
        case K::PerformanceAnomaly: return support::format(t.display, e.text());
        case K::SchedulerError: return support::format(t.display, display(e.scheduler()));
        default: return t.display;
    }
}

std::string debug(const ExecutorError& e) {
    using K = ExecutorError::Kind;
    const Texts& t = texts_of(kExecutorTexts, e.kind());
    switch (e.kind()) {
        case K::SpawnFailed: return wrapped(t.name, debug(e.task_error()));
        case K::ResourceExhausted:
        // Both text-carrying kinds quote their text in debug form, e.g. ResourceExhausted("...").
        case K::PerformanceAnomaly: return wrapped(t.name, support::debug_str(e.text()));
        case K::SchedulerError: return wrapped(t.name, debug(e.scheduler()));
        default: return t.name;
    }
}

}  // namespace sorvan_core::error
