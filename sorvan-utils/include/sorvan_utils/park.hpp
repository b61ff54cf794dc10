#pragma once
// Thread parking with a one-shot token. Every thread has one parker; a handle
// on it can unpark the thread from anywhere. An unpark that arrives while the
// thread is not parked leaves the token set, so the thread's next park (in
// whatever code) returns at once and consumes it. A park may also return for
// no reason; callers re-check their condition.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace sorvan_utils::park {

class Parker {
public:
    // Only the owning thread parks.
    void park() noexcept;
    void park_timeout(std::chrono::nanoseconds timeout) noexcept;
    // Any thread.
    void unpark() noexcept;

private:
    // Consumes a pending token (false) or moves to the parked state (true).
    bool enter_parked() noexcept;

    static constexpr std::uint32_t kEmpty = 0;
    static constexpr std::uint32_t kNotified = 1;
    static constexpr std::uint32_t kParked = 2;
    std::atomic<std::uint32_t> state_{kEmpty};
};

// A shared handle on one thread's parker; it stays valid after the thread ends.
class ThreadHandle {
public:
    ThreadHandle() = default;
    explicit ThreadHandle(std::shared_ptr<Parker> parker) : parker_(std::move(parker)) {}
    void unpark() const noexcept {
        if (parker_) parker_->unpark();
    }
    bool empty() const noexcept { return !parker_; }
    friend bool operator==(const ThreadHandle&, const ThreadHandle&) = default;

private:
    std::shared_ptr<Parker> parker_;
};

// The calling thread's handle.
ThreadHandle current() noexcept;
// Parks the calling thread until unparked (or spuriously).
void park() noexcept;
// The same, but for at most `timeout`.
void park_timeout(std::chrono::nanoseconds timeout) noexcept;

}  // namespace sorvan_utils::park
