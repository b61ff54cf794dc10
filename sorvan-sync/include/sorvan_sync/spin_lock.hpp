#pragma once
// SpinLock<T>: a one-byte lock beside the value it guards, the pair on its own
// cache line. Waiting pauses with exponential backoff (1, 2, 4, ... 64 pauses)
// and yields to the operating system once about a thousand pauses have gone
// by without success, then starts the backoff over.

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace sorvan_sync {

// The processor's spin-wait hint.
inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

namespace spin_lock {

template <class T>
class alignas(64) SpinLock {
public:
    // Holds the lock while it lives; movable, so that many can be kept at once.
    class [[nodiscard]] Guard {
    public:
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() { unlock(); }

        T& operator*() const noexcept { return lock_->value_; }
        T* operator->() const noexcept { return &lock_->value_; }

        // Releases early; the guard is then empty.
        void unlock() noexcept {
            if (lock_) std::exchange(lock_, nullptr)->flag_.store(0, std::memory_order_release);
        }

    private:
        friend class SpinLock;
        explicit Guard(SpinLock* lock) noexcept : lock_(lock) {}
        SpinLock* lock_;
    };

    SpinLock() = default;
    explicit SpinLock(T value) : value_(std::move(value)) {}
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    Guard lock() noexcept {
        unsigned backoff = 1;
        unsigned budget = 0;
        while (!attempt()) {
            for (unsigned i = 0; i < backoff; ++i) cpu_pause();
            if (backoff < 64) backoff *= 2;
            budget += backoff;
            if (budget > 999) {
                sched_yield();
                backoff = 1;
                budget = 0;
            }
        }
        return Guard(this);
    }

    std::optional<Guard> try_lock() noexcept {
        if (!attempt()) return std::nullopt;
        return Guard(this);
    }

private:
    // Reads first so that a held lock costs no locked instruction.
    bool attempt() noexcept {
        std::uint8_t expected = 0;
        return flag_.load(std::memory_order_relaxed) == 0 &&
               flag_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }

    std::atomic<std::uint8_t> flag_{0};
    T value_{};
};

}  // namespace spin_lock

using spin_lock::SpinLock;

}  // namespace sorvan_sync
