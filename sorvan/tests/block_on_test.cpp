#include "sorvan/block_on.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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
