#include "sorvan/block_on.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using sorvan::Context;
using sorvan::Poll;
using sorvan::Waker;

struct ReadyAtOnce {
    using Output = std::unique_ptr<int>;
    int* polls;
    std::optional<Waker>* kept;
    Poll<Output> poll(Context& cx) {
        ++*polls;
        *kept = cx.waker();
        return std::make_unique<int>(5);
    }
};

TEST(BlockOn, ReadyFutureReturnsItsOutputAfterOnePoll) {
    int polls = 0;
    std::optional<Waker> kept;
    const auto out = sorvan::block_on(ReadyAtOnce{&polls, &kept});
    EXPECT_EQ(*out, 5);
    EXPECT_EQ(polls, 1);
    // A late wake of a kept copy only sets the token: this park returns once.
    std::move(*kept).wake();
    kept.reset();
    sorvan_utils::park::park();
}

// Completes when another thread has flipped a flag and woken the waiter.
struct WokenFromThread {
    using Output = int;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::thread helper;
    ~WokenFromThread() {
        if (helper.joinable()) helper.join();
    }
    WokenFromThread() = default;
    WokenFromThread(WokenFromThread&&) = default;
    Poll<int> poll(Context& cx) {
        if (done->load()) return 42;
        if (!helper.joinable()) {
            helper = std::thread([done = done, raw = Waker(cx.waker()).into_raw()] {
                done->store(true);
                Waker::wake_raw(raw);
            });
        }
        return Poll<int>::pending();
    }
};

TEST(BlockOn, WakeFromAnotherThreadThroughTheRawForm) {
    for (int round = 0; round < 200; ++round) EXPECT_EQ(sorvan::block_on(WokenFromThread{}), 42);
}

// Pending `remaining` times; each pending answer arranges its repoll with `how`.
enum class Repoll { WakeByRef, Within };
struct CountDown {
    using Output = int;
    int remaining;
    Repoll how;
    int polls = 0;
    Poll<int> poll(Context& cx) {
        ++polls;
        if (remaining-- == 0) return polls;
        if (how == Repoll::WakeByRef) {
            cx.waker().wake_by_ref();
        } else {
            cx.poll_again_within(std::chrono::microseconds(200));
        }
        return Poll<int>::pending();
    }
};

TEST(BlockOn, SelfArrangedRepolls) {
    for (Repoll how : {Repoll::WakeByRef, Repoll::Within}) {
        EXPECT_EQ(sorvan::block_on(CountDown{0, how}), 1);
        EXPECT_EQ(sorvan::block_on(CountDown{3, how}), 4);
    }
}

// A request that completes once its flag is up; whoever raises the flag
// wakes the waker it kept.
struct Signal {
    std::mutex mutex;
    bool up = false;
    std::optional<Waker> waker;
    void raise() {
        std::lock_guard lock(mutex);
        up = true;
        if (waker) waker->wake_by_ref();
    }
};

struct UntilRaised {
    using Output = int;
    Signal* signal;
    Poll<int> poll(Context& cx) {
        std::lock_guard lock(signal->mutex);
        if (signal->up) return 1;
        signal->waker = cx.waker();
        return Poll<int>::pending();
    }
};

// Its first poll starts a timer and then waits in a nested block_on; the
// timer wakes the outer call while the inner one is parked, and only after
// that lets the inner one finish. The outer wake must survive the inner
// wait. A rescue thread wakes the outer call long after it should have
// returned, so that the fault fails the test instead of hanging it.
struct NestedWaits {
    Signal outer, inner;
    std::atomic<bool> rescued{false}, done{false};
    std::thread timer, rescue;
    ~NestedWaits() {
        done.store(true);
        if (timer.joinable()) timer.join();
        if (rescue.joinable()) rescue.join();
    }
};

struct OuterWithNestedWait {
    using Output = int;
    NestedWaits* s;
    int polls = 0;
    Poll<int> poll(Context& cx) {
        ++polls;
        {
            std::lock_guard lock(s->outer.mutex);
            if (s->outer.up) return polls;
            s->outer.waker = cx.waker();
        }
        if (polls > 1) return Poll<int>::pending();
        s->timer = std::thread([s = s] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s->outer.raise();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s->inner.raise();
        });
        s->rescue = std::thread([s = s, waker = Waker(cx.waker())] {
            for (int i = 0; i < 3000 && !s->done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!s->done.load()) {
                s->rescued.store(true);
                waker.wake_by_ref();
            }
        });
        EXPECT_EQ(sorvan::block_on(UntilRaised{&s->inner}), 1);
        return Poll<int>::pending();
    }
};

struct Throws {
    using Output = int;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    Poll<int> poll(Context&) { throw std::runtime_error("poll failed"); }
};

TEST(BlockOn, ExceptionFromPollReleasesTheFuture) {
    Throws future;
    std::weak_ptr<int> watch = future.alive;
    EXPECT_THROW(sorvan::block_on(std::move(future)), std::runtime_error);
    future.alive.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(BlockOn, NestedWaitKeepsTheOuterWake) {
    for (int round = 0; round < 3; ++round) {
        NestedWaits waits;
        EXPECT_EQ(sorvan::block_on(OuterWithNestedWait{&waits}), 2);
        EXPECT_FALSE(waits.rescued.load()) << "round " << round << ": the outer wake was lost";
        waits.done.store(true);
    }
}

TEST(Waker, ClonesShareTheTarget) {
    const Waker a = Waker::for_thread(sorvan_utils::park::current());
    const Waker b = a;
    EXPECT_TRUE(a.will_wake(b));
    EXPECT_FALSE(a.will_wake(Waker::for_thread(sorvan_utils::park::current())));
    Waker moved = Waker(b);
    std::move(moved).wake();
    sorvan_utils::park::park();  // the token from the wake
}

}  // namespace
