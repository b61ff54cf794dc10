#include "sorvan_utils/park.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace sorvan_utils::park {

namespace {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout) noexcept {
    // Returns on wake, on a changed word (EAGAIN), on a signal or at the timeout;
    // the caller re-checks in every case.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout,
            nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

std::shared_ptr<Parker>& thread_parker() noexcept {
    thread_local std::shared_ptr<Parker> parker = std::make_shared<Parker>();
    return parker;
}

}  // namespace

bool Parker::enter_parked() noexcept {
    // kNotified -> kEmpty consumes the token; kEmpty -> kParked goes to sleep.
    std::uint32_t expected = kNotified;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return false;
    expected = kEmpty;
    if (state_.compare_exchange_strong(expected, kParked, std::memory_order_acquire)) return true;
    // Notified in between.
    state_.store(kEmpty, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return false;
}

void Parker::park() noexcept {
    if (!enter_parked()) return;
    for (;;) {
        futex_wait(state_, kParked, nullptr);
        std::uint32_t expected = kNotified;
        if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;
        // Spurious: still parked.
    }
}

void Parker::park_timeout(std::chrono::nanoseconds timeout) noexcept {
    if (!enter_parked()) return;
    if (timeout.count() > 0) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
        const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((timeout - secs).count())};
        futex_wait(state_, kParked, &ts);
    }
    // Whatever woke us, leave the parked state; a token that arrived is consumed.
    state_.exchange(kEmpty, std::memory_order_acquire);
}

void Parker::unpark() noexcept {
    if (state_.exchange(kNotified, std::memory_order_release) == kParked) futex_wake_one(state_);
}

ThreadHandle current() noexcept { return ThreadHandle(thread_parker()); }

void park() noexcept { thread_parker()->park(); }

void park_timeout(std::chrono::nanoseconds timeout) noexcept { thread_parker()->park_timeout(timeout); }

}  // namespace sorvan_utils::park
