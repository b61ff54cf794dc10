#pragma once
// ScheduledJob: the runtime's unit of work, a 128-byte record that carries its
// body inline (112 bytes) beside an execute and a drop function, so queuing
// never allocates and queues move jobs by copying words. Exactly one of the
// two functions consumes a body: execute runs it, drop releases it unrun.
//
// A body is trivially copyable (queues copy its bytes), fits 112 bytes and
// 64-byte alignment, and provides
//     bool execute();        // runs it; false when it failed
//     void discard() noexcept;  // releases what it holds without running it
// An exception escaping `execute` is caught by the job: the job counts as
// failed and the worker that ran it goes on.

#include <concepts>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace sorvan_executor::schedule::job {

inline constexpr std::size_t kBodyBytes = 112;

using ExecuteFn = bool (*)(void* body) noexcept;
using DropFn = void (*)(void* body) noexcept;

// The raw record as queues store it.
struct alignas(64) JobRecord {
    alignas(64) std::byte body[kBodyBytes];
    ExecuteFn execute;
    DropFn drop;
};
static_assert(sizeof(JobRecord) == 128 && std::is_trivially_copyable_v<JobRecord>);

template <class B>
concept InlineBody = std::is_trivially_copyable_v<B> && sizeof(B) <= kBodyBytes && alignof(B) <= 64 &&
                     requires(B& b) {
                         { b.execute() } -> std::same_as<bool>;
                         { b.discard() } noexcept;
                     };

// Releases a queued record that will never run.
inline void discard_record(JobRecord& record) noexcept {
    if (record.drop) record.drop(record.body);
}

struct DiscardRecord {
    void operator()(JobRecord& record) const noexcept { discard_record(record); }
};

class ScheduledJob {
public:
    template <InlineBody B>
    static ScheduledJob from_body(const B& body) noexcept {
        JobRecord r;
        std::memset(r.body, 0, kBodyBytes);
        std::memcpy(r.body, &body, sizeof(B));
        r.execute = &trampoline<B>;
        r.drop = &drop_body<B>;
        return ScheduledJob(r);
    }

    // Takes ownership of a record that a queue handed out.
    static ScheduledJob from_record(const JobRecord& record) noexcept { return ScheduledJob(record); }
    // Gives ownership to a queue.
    JobRecord into_record() && noexcept {
        JobRecord r = record_;
        record_.drop = nullptr;
        record_.execute = nullptr;
        return r;
    }

    ScheduledJob(ScheduledJob&& other) noexcept : record_(std::move(other).into_record()) {}
    ScheduledJob& operator=(ScheduledJob&& other) noexcept {
        if (this != &other) {
            discard_record(record_);
            record_ = std::move(other).into_record();
        }
        return *this;
    }
    ScheduledJob(const ScheduledJob&) = delete;
    ScheduledJob& operator=(const ScheduledJob&) = delete;
    ~ScheduledJob() { discard_record(record_); }

    // Runs the body; true when it succeeded.
    bool execute() && noexcept {
        const ExecuteFn run = std::exchange(record_.execute, nullptr);
        record_.drop = nullptr;  // consumed by running, whatever happens
        return run ? run(record_.body) : false;
    }

private:
    explicit ScheduledJob(const JobRecord& r) noexcept : record_(r) {}

    template <class B>
    static bool trampoline(void* body) noexcept {
        try {
            return std::launder(static_cast<B*>(body))->execute();
        } catch (...) {
            return false;
        }
    }

    template <class B>
    static void drop_body(void* body) noexcept {
        std::launder(static_cast<B*>(body))->discard();
    }

    JobRecord record_;
};

}  // namespace sorvan_executor::schedule::job

namespace sorvan_executor {
using schedule::job::JobRecord;
using schedule::job::ScheduledJob;
}  // namespace sorvan_executor
