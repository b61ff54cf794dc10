/*
 * Declares the runtime's error values as small classes that each hold a Kind and, for a few kinds,
 * one payload: a TaskErrorKind cause, a text, a nested TaskError or a nested SchedulerError. The
 * public constructors take a bare kind. Payload-carrying kinds are built through named static
 * factories that call private constructors. Free display and debug functions turn each value into
 * text. Equality is member-wise, so unused payload fields hold fixed defaults that compare equal.
 */
#pragma once
// The task runtime's errors. Each variant has one fixed display text; the
// debug form is the variant name, followed by the carried value's debug form
// in parentheses for a variant that carries one.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace sorvan_core::error {

// display and debug use the enumerator's numeric value as a row index into a text table, so
// enumerators must stay in the same order as their table rows; the same holds for each Kind below.
enum class TaskErrorKind : std::uint8_t {
    Io,
    Network,
    FileSystem,
    PermissionDenied,
    NotFound,
    WouldBlock,
    Interrupted,
    InvalidInput,
    Other,
};

class TaskError {
public:
    enum class Kind : std::uint8_t {
        Cancelled,
        Panicked,
        Timeout,
        ResourceExhausted,
        InvalidOperation,
        ExecutionFailed,
        ExecutionTimeout,
        ResultNotFound,
        SpawnFailed,
        InvalidState,
        AlreadyCompleted,
    };

    // Implicit, so a bare Kind converts wherever a TaskError is expected;
    // spawn_failed(TaskError::Kind::Panicked) relies on this.
    constexpr TaskError(Kind kind) noexcept : kind_(kind) {}
    static constexpr TaskError execution_failed(TaskErrorKind why) noexcept {
        return TaskError(Kind::ExecutionFailed, why);
    }
    constexpr Kind kind() const noexcept { return kind_; }
    constexpr TaskErrorKind failure() const noexcept { return failure_; }
    // Compares failure_ as well, so two ExecutionFailed errors with different causes are unequal,
    // while other kinds keep the default cause and compare by kind alone.
    friend constexpr bool operator==(const TaskError&, const TaskError&) = default;

private:
    constexpr TaskError(Kind kind, TaskErrorKind why) noexcept : kind_(kind), failure_(why) {}
    Kind kind_;
    TaskErrorKind failure_ = TaskErrorKind::Other;  // meaningful for ExecutionFailed only
};

class SchedulerError {
public:
    enum class Kind : std::uint8_t { QueueFull, QueueEmpty, StealFailed, InvalidState, SystemFailure, InvalidScheduler };

    // Implicit, which lets the scheduler_ member default below be written as a bare Kind.
    SchedulerError(Kind kind) : kind_(kind) {}
    // The factory that attaches a text, used with SystemFailure, the one kind whose display fills
    // in a text.
    static SchedulerError system_failure(std::string text) { return SchedulerError(Kind::SystemFailure, std::move(text)); }
    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    friend bool operator==(const SchedulerError&, const SchedulerError&) = default;

private:
    SchedulerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    // Stays empty for every kind built through the public constructor.
    std::string text_;
};

class ExecutorError {
public:
    enum class Kind : std::uint8_t {
        ShuttingDown,
        AlreadyRunning,
        InvalidConfiguration,
        ThreadPoolCreationFailed,
        SpawnFailed,
        ResourceExhausted,
        PerformanceAnomaly,
        NoSchedulerAvailable,
        SchedulerError,
    };

    // The variants without a value.
    ExecutorError(Kind kind);
    // The nested TaskError is kept by value, and its own display and debug texts are composed into
    // this error's texts.
    static ExecutorError spawn_failed(TaskError e) { return ExecutorError(Kind::SpawnFailed, e); }
    static ExecutorError resource_exhausted(std::string text) {
        return ExecutorError(Kind::ResourceExhausted, std::move(text));
    }
    static ExecutorError performance_anomaly(std::string text) {
        return ExecutorError(Kind::PerformanceAnomaly, std::move(text));
    }
    // Builds an error of kind SchedulerError through the private explicit constructor, so a
    // SchedulerError never converts to an ExecutorError implicitly.
    static ExecutorError scheduler_error(SchedulerError e) { return ExecutorError(std::move(e)); }

    Kind kind() const noexcept { return kind_; }
    // The carried value of SpawnFailed, ResourceExhausted / PerformanceAnomaly
    // and SchedulerError respectively.
    const TaskError& task_error() const noexcept { return task_; }
    const std::string& text() const noexcept { return text_; }
    const SchedulerError& scheduler() const noexcept { return scheduler_; }

    // Compares all four members; because unused payloads keep the defaults below, two errors of
    // one kind with equal payloads compare equal.
    friend bool operator==(const ExecutorError&, const ExecutorError&) = default;

private:
    ExecutorError(Kind kind, TaskError e) : kind_(kind), task_(e) {}
    ExecutorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    explicit ExecutorError(SchedulerError e) : kind_(Kind::SchedulerError), scheduler_(std::move(e)) {}

    Kind kind_;
    // Placeholders for kinds that carry no such payload; they need a value because neither class
    // has a default constructor.
    TaskError task_ = TaskError::Kind::Panicked;
    std::string text_;
    SchedulerError scheduler_ = SchedulerError::Kind::QueueFull;
};

std::string display(TaskErrorKind e);
std::string debug(TaskErrorKind e);
std::string display(const TaskError& e);
std::string debug(const TaskError& e);
std::string display(const SchedulerError& e);
std::string debug(const SchedulerError& e);
std::string display(const ExecutorError& e);
std::string debug(const ExecutorError& e);

}  // namespace sorvan_core::error

namespace sorvan_core {
using error::ExecutorError;
using error::SchedulerError;
using error::TaskError;
using error::TaskErrorKind;
}  // namespace sorvan_core
