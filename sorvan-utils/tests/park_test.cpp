#include "sorvan_utils/park.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace park = sorvan_utils::park;

TEST(Park, TokenSetBeforeParkMakesParkReturn) {
    park::current().unpark();
    park::park();  // would sleep for ever without the token
    park::current().unpark();
    park::current().unpark();  // tokens do not pile up: one park consumes it
    park::park();
    // No token is left, so the timed park sleeps its whole timeout.
    const auto timeout = std::chrono::milliseconds(20);
    const auto start = std::chrono::steady_clock::now();
    park::park_timeout(timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
}

TEST(Park, TimeoutReturns) { park::park_timeout(std::chrono::microseconds(100)); }

TEST(Park, UnparkFromAnotherThreadWakesTheSleeper) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> done{false};
        const auto me = park::current();
        std::thread other([&] {
            done.store(true);
            me.unpark();
        });
        while (!done.load()) park::park();
        other.join();
    }
}

TEST(Park, HandleOutlivesItsThread) {
    park::ThreadHandle handle;
    std::thread([&] { handle = park::current(); }).join();
    EXPECT_FALSE(handle.empty());
    handle.unpark();
}

}  // namespace
