#pragma once
// Conditions under which the runtime is tested: every worker held busy by a
// job that waits for a release, the calling thread (and the threads it then
// starts) confined to one processor, and a watchdog that turns a hang into a
// failed run.

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>

#include "sorvan_executor/scheduler.hpp"

namespace sorvan_executor::testing {

struct Blocker {
    std::latch* started;
    std::latch* release;
    std::atomic<int>* left = nullptr;  // raised as the job's last touch of either latch
    bool execute() {
        started->count_down();
        release->wait();
        if (left) left->fetch_add(1);
        return true;
    }
    void discard() noexcept {}
};

// Each worker of `s` runs one Blocker from construction until release().
class HeldWorkers {
public:
    explicit HeldWorkers(ThreadScheduler& s)
        : workers_(s.worker_count()), started_(static_cast<std::ptrdiff_t>(workers_)), release_(1) {
        for (std::size_t w = 0; w < s.worker_count(); ++w) {
            // A worker waiting in one Blocker cannot take a second, so once
            // all have started each worker holds exactly one.
            if (!s.schedule_job(sorvan_core::Priority::Normal, w,
                                ScheduledJob::from_body(Blocker{&started_, &release_, &left_}))
                     .ok()) {
                std::fputs("cannot queue a blocker\n", stderr);
                std::abort();
            }
        }
        started_.wait();
    }
    // Returns once every worker is out of its Blocker and done with the latches.
    ~HeldWorkers() {
        release();
        while (left_.load() < static_cast<int>(workers_)) std::this_thread::yield();
    }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;

    void release() {
        if (!released_) release_.count_down();
        released_ = true;
    }

private:
    std::size_t workers_;
    std::latch started_;
    std::latch release_;
    std::atomic<int> left_{0};
    bool released_ = false;
};

// Confines the calling thread to the first processor it may run on, until
// destroyed; threads started meanwhile inherit that. False when the system
// refuses.
class OneProcessor {
public:
    OneProcessor() {
        if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &saved_)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
            return;
        }
    }
    ~OneProcessor() {
        if (pinned_) sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;
    explicit operator bool() const noexcept { return pinned_; }

private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

// Ends the test binary with a message if it is not destroyed within the limit.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fputs("watchdog: the test did not finish in time\n", stderr);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace sorvan_executor::testing
