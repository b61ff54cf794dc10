/*
 * Implements a reference-counted waker whose shared target holds a wake flag and a handle to one
 * thread. Copies share the target through an atomic count, and the last destructor deletes it. A
 * wake sets the flag and unparks the thread; take_wake clears the flag and reports whether a wake
 * arrived since its last call.
 */
#include "sorvan/block_on.hpp"

#include <cstdlib>
#include <limits>

namespace sorvan {

struct Waker::Target {
    std::atomic<std::intptr_t> strong;
    sorvan_utils::park::ThreadHandle thread;
    std::atomic<bool> woken{false};
};

Waker Waker::for_thread(sorvan_utils::park::ThreadHandle thread) {
    return Waker(new Target{{1}, std::move(thread)});
}

Waker::Waker(const Waker& other) noexcept : target_(other.target_) {
    // Aborts once the count passes half the intptr_t range, well before it could wrap.
    if (target_ && target_->strong.fetch_add(1, std::memory_order_relaxed) >
                       std::numeric_limits<std::intptr_t>::max() / 2) {
        std::abort();
    }
}

Waker::~Waker() {
    // acq_rel makes every holder's earlier writes visible to the thread that deletes the target.
    if (target_ && target_->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) delete target_;
}

void Waker::wake() && {
    // The moved-into local drops this waker's reference when the call returns.
    Waker consumed(std::move(*this));
    consumed.wake_by_ref();
}

void Waker::wake_by_ref() const {
    if (!target_) return;
    // The flag is stored before the unpark, so the woken thread's acquire exchange in take_wake
    // sees it.
    target_->woken.store(true, std::memory_order_release);
    target_->thread.unpark();
}

bool Waker::take_wake() const noexcept {
    return target_ && target_->woken.exchange(false, std::memory_order_acquire);
}

}  // namespace sorvan
