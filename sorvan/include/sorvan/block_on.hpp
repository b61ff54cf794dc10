#pragma once
// block_on: runs one asynchronous request (a future) to completion on the
// calling thread, sleeping between polls, and returns its output unchanged.
//
// The future interface
// --------------------
// A future is any type F with
//
//     using Output = ...;                       // not void
//     sorvan::Poll<Output> poll(sorvan::Context& cx);
//
// `poll` is called repeatedly on the calling thread of block_on (never on a
// worker) until it answers ready; it is never called again after that. Between
// polls the thread parks with no time limit, so a poll that answers pending
// must have arranged to be polled again, in one of three ways:
//
//   1. Keep a clone of `cx.waker()` (or its raw form, `Waker::into_raw`, as the
//      user data of a C callback) and wake it when progress is possible. A
//      wake that lands before the thread parks is not lost: the park returns
//      at once. Each call waits for its own waker, so a block_on nested in a
//      poll neither takes the outer call's wake nor leaves it waiting.
//   2. Call `cx.poll_again_within(d)`: the next park lasts at most d. This
//      suits a request that only advances when polled, for example one that
//      is driven by waiting on a WebGPU future with a timeout of 0 inside
//      `poll`.
//   3. Call `cx.waker().wake_by_ref()` to be polled again immediately, for
//      example after a poll that itself blocked for a bounded time (waiting
//      on a WebGPU future with a bounded timeout inside `poll`).
//
// A pending answer that arranged none of these blocks the caller for ever.
// An exception thrown by `poll` leaves block_on; the future and the waker
// reference are released on the way out.
//
// The first call in the process creates the global task runtime (its worker
// threads start) even though block_on uses none of it.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "sorvan/global.hpp"
#include "sorvan_utils/park.hpp"

namespace sorvan {

// Ready with a value, or pending.
template <class T>
class [[nodiscard]] Poll {
public:
    static Poll pending() { return Poll(); }
    static Poll ready(T value) { return Poll(std::move(value)); }
    Poll(T value) : value_(std::move(value)) {}

    bool is_ready() const noexcept { return value_.has_value(); }
    bool is_pending() const noexcept { return !value_.has_value(); }
    T take() && { return std::move(*value_); }

private:
    Poll() = default;
    std::optional<T> value_;
};

// The wake target of one block_on call: the waiting thread, reference-counted
// so that copies kept by callbacks outlive the call. Waking a copy after the
// call has returned only leaves the thread's park token set.
class Waker {
public:
    static Waker for_thread(sorvan_utils::park::ThreadHandle thread);

    Waker(const Waker& other) noexcept;
    Waker(Waker&& other) noexcept : target_(std::exchange(other.target_, nullptr)) {}
    Waker& operator=(Waker other) noexcept {
        std::swap(target_, other.target_);
        return *this;
    }
    ~Waker();

    // Unparks the thread and releases this reference.
    void wake() &&;
    // Unparks the thread; the reference stays.
    void wake_by_ref() const;

    // One reference as an opaque pointer, for a C callback's user data; give it
    // back with from_raw (exactly once) or wake_raw.
    void* into_raw() && noexcept { return std::exchange(target_, nullptr); }
    static Waker from_raw(void* raw) noexcept { return Waker(static_cast<Target*>(raw)); }
    static void wake_raw(void* raw) { from_raw(raw).wake(); }

    bool will_wake(const Waker& other) const noexcept { return target_ == other.target_; }

    // True once for each time this waker or a clone was woken since the
    // last call: what block_on waits for, beside the thread's park token.
    bool take_wake() const noexcept;

private:
    struct Target;
    explicit Waker(Target* target) noexcept : target_(target) {}
    Target* target_;
};

// What a poll is given: the waker of its block_on call and a way to ask for a
// bounded sleep before the next poll.
class Context {
public:
    explicit Context(const Waker& waker) noexcept : waker_(waker) {}
    const Waker& waker() const noexcept { return waker_; }

    // Poll again after at most d, woken or not. The shortest request of a
    // poll counts; it applies to the next sleep only.
    void poll_again_within(std::chrono::nanoseconds d) noexcept {
        if (!repoll_ || d < *repoll_) repoll_ = d;
    }
    std::optional<std::chrono::nanoseconds> take_repoll() noexcept { return std::exchange(repoll_, std::nullopt); }

private:
    const Waker& waker_;
    std::optional<std::chrono::nanoseconds> repoll_;
};

template <class F>
concept Future = !std::is_void_v<typename F::Output> && requires(F& f, Context& cx) {
    { f.poll(cx) } -> std::same_as<Poll<typename F::Output>>;
};

template <Future F>
typename F::Output block_on(F future) {
    (void)global::global();
    const Waker waker = Waker::for_thread(sorvan_utils::park::current());
    Context cx(waker);
    std::optional<F> pinned(std::in_place, std::move(future));
    for (;;) {
        Poll<typename F::Output> answer = pinned->poll(cx);
        if (answer.is_ready()) {
            pinned.reset();
            return std::move(answer).take();
        }
        // A park that returns for another wait's token (a nested block_on
        // shares this thread's) parks again.
        if (const auto within = cx.take_repoll()) {
            if (!waker.take_wake()) sorvan_utils::park::park_timeout(*within);
        } else {
            while (!waker.take_wake()) sorvan_utils::park::park();
        }
    }
}

}  // namespace sorvan
