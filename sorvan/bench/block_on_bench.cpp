// block_on round trip: a future woken from another thread, against the same
// hand-off through a mutex and condition variable.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "ratio_main.hpp"
#include "sorvan/block_on.hpp"

namespace {

// A helper thread that completes one request at a time.
class Responder {
public:
    // The thread starts from the initializer list. `thread_` is the last member declared, so the
    // mutex, condition variable and flags are already built when `serve` runs.
    Responder() : thread_([this] { serve(); }) {}
    // Sets `stop_` under the lock, so `serve` cannot miss it between its predicate check and its
    // wait.
    ~Responder() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Holds one request at a time; a second submit before `serve` runs would overwrite the first.
    void submit(std::atomic<bool>* flag, sorvan::Waker waker) {
        {
            std::lock_guard lock(mutex_);
            flag_ = flag;
            waker_.emplace(std::move(waker));
        }
        cv_.notify_one();
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || flag_ != nullptr; });
            if (stop_) return;
            // Release pairs with the acquire load in `Request::poll`, so the flag is visible once
            // the poll runs after the wake.
            flag_->store(true, std::memory_order_release);
            flag_ = nullptr;
            // Consumes the stored waker's reference; the reset then clears the empty optional.
            std::move(*waker_).wake();
            waker_.reset();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool>* flag_ = nullptr;
    std::optional<sorvan::Waker> waker_;
    bool stop_ = false;
    std::thread thread_;
};

struct Request {
    using Output = int;
    Responder* responder;
    std::atomic<bool> done{false};
    bool sent = false;
    Request(Responder* r) : responder(r) {}
    // Copies only the responder, so `done` and `sent` restart as false. This works because
    // block_on moves the request before its first poll.
    Request(Request&& o) noexcept : responder(o.responder) {}
    // The first poll submits a request and answers pending. The poll after the wake sees `done`
    // and answers 1 through the implicit `Poll(T)` constructor.
    sorvan::Poll<int> poll(sorvan::Context& cx) {
        if (done.load(std::memory_order_acquire)) return 1;
        if (!sent) {
            sent = true;
            responder->submit(&done, cx.waker());
        }
        return sorvan::Poll<int>::pending();
    }
};

void BM_BlockOnRoundTrip(benchmark::State& state) {
    Responder responder;
    // Each iteration is one full request, wake and completion.
    for (auto _ : state) benchmark::DoNotOptimize(sorvan::block_on(Request(&responder)));
}

// The peer of the block_on benchmark makes the same hand-off with two condition variables and two
// counters.
void BM_CondvarRoundTrip(benchmark::State& state) {
    std::mutex m;
    std::condition_variable request_cv, reply_cv;
    int requests = 0, replies = 0;
    bool stop = false;
    std::thread helper([&] {
        std::unique_lock lock(m);
        for (;;) {
            request_cv.wait(lock, [&] { return stop || requests > replies; });
            if (stop) return;
            ++replies;
            reply_cv.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(m);
        ++requests;
        request_cv.notify_one();
        // Waits until the helper has answered this request.
        reply_cv.wait(lock, [&] { return replies == requests; });
    }
    {
        std::lock_guard lock(m);
        stop = true;
    }
    request_cv.notify_one();
    helper.join();
}

BENCHMARK(BM_BlockOnRoundTrip)->Name("block_on_round_trip")->UseRealTime();
// The `peer_` prefix makes the ratio reporter print block_on's time relative to this run.
BENCHMARK(BM_CondvarRoundTrip)->Name("peer_block_on_round_trip")->UseRealTime();

}  // namespace

// No extra peer prefixes are passed.
int main(int argc, char** argv) { return sorvan_bench::run_with_ratios(argc, argv); }
