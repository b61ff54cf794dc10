/*
 * Supplies the contended path of SpinLock and the shared wait step: lock_contended spins on plain
 * loads while the byte is held, and it retries the exchange only once the byte reads free.
 */
#include "brannic_core/spin_lock.hpp"

#include <sched.h>

namespace brannic_core {

namespace {

constexpr int kSpinsBeforeYield = 64;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void spin_wait(int& spins) noexcept {
    cpu_relax();
    if (++spins == kSpinsBeforeYield) {
        sched_yield();
        spins = 0;
    }
}

void SpinLock::lock_contended() noexcept {
    for (;;) {
        int spins = 0;
        while (byte_.load(std::memory_order_relaxed) != 0) spin_wait(spins);
        std::uint8_t expected = 0;
        if (byte_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
}

}  // namespace brannic_core
