#pragma once
// The allocator's lock: a test-and-test-and-set byte that pauses while held
// and yields every 64 spins. Its sections are short. Built on atomics alone:
// the fork handlers hold every one at once, more than a thread sanitizer
// keeps track of for ordinary mutexes.

#include <atomic>
#include <cstdint>

namespace brannic_core {

// One round of waiting out another thread's short section: a pause, and a
// yield every 64 rounds (`spins` counts them).
void spin_wait(int& spins) noexcept;

class SpinLock {
public:
    void lock() noexcept {
        if (byte_.exchange(1, std::memory_order_acquire) != 0) [[unlikely]]
            lock_contended();
    }
    void unlock() noexcept { byte_.store(0, std::memory_order_release); }

private:
    void lock_contended() noexcept;
    std::atomic<std::uint8_t> byte_{0};
};

}  // namespace brannic_core
