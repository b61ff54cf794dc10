// Frees by other threads racing the owner's allocations, each trial in a
// child process of its own: a second free of a free block ends the process
// by the owner's next taking back of its page's remote frees, having handed
// no block out twice; a correct free whose block holds its key as data is
// never refused.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_set>
#include <vector>

#include "brannic_core/free_check.hpp"
#include "brannic_core/geometry.hpp"
#include "brannic_local/heap.hpp"
#include "support_testing/forked.hpp"

namespace {

using namespace brannic_core;
using brannic_local::thread_alloc;
using brannic_local::thread_free;
using support_testing::ChildOutcome;
using support_testing::kThreadsInForkedChildren;

constexpr std::size_t kSize = 64;  // 1024 blocks a page
constexpr std::size_t kAlign = 64;
constexpr std::size_t kPerPage = kPageSize / kSize;
constexpr std::size_t kFreedAfter = 900;  // blocks freed after the one freed twice
constexpr std::size_t kBatch = 16;       // blocks the owner holds at once while it races

void* alloc() { return thread_alloc(kSize, kAlign); }
void release(void* p) { thread_free(p, kSize, kAlign); }

// What a child tells its parent, a byte on a pipe, before it goes on.
constexpr char kSecondFreeReturned = 'R';
constexpr char kHandedOutTwice = 'D';
constexpr char kSurvived = 'S';

struct Outcome {
    int at_the_free = 0;        // ended in the second free
    int by_the_reclaim = 0;     // ended in the owner's thread, by its next reclaim
    int survived = 0;           // the owner took its remote frees back and went on
    int handed_out_twice = 0;   // an allocation returned a block still held
    int otherwise = 0;          // any other end
};

// Runs `child(fd)` in a child process; returns the bytes it wrote to `fd`
// and how it ended.
template <class F>
std::pair<std::string, ChildOutcome> in_child(F&& child) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const ChildOutcome end = support_testing::run_forked(
        [&] {
            close(fds[0]);
            child(fds[1]);
            return 0;
        },
        std::chrono::seconds(60));
    close(fds[1]);
    std::string said;
    char c;
    while (read(fds[0], &c, 1) == 1) said += c;
    close(fds[0]);
    return {said, end};
}

bool aborted(const ChildOutcome& end) { return end.end == ChildOutcome::End::Signalled && end.code == SIGABRT; }

void say(int fd, char c) {
    if (write(fd, &c, 1) != 1) std::abort();
}

// Which thread of a trial ended it: the second free's, or the owner's.
constexpr char kEndedInTheSecondFree = 'F';
constexpr char kEndedInTheOwner = 'O';
std::atomic<pid_t> g_second_free_thread{0};
int g_trial_fd = -1;

extern "C" void tell_who_aborted(int) {
    const char c = gettid() == g_second_free_thread.load() ? kEndedInTheSecondFree : kEndedInTheOwner;
    if (write(g_trial_fd, &c, 1) != 1) {
    }
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
}

enum class FirstFree { ByTheOwner, ByAnotherThread };

void write_own_key(void* p) { static_cast<std::uintptr_t*>(p)[1] = free_key(segment_of(p), p); }

// Every block of the class that the owner holds. Each holds its key as data,
// so that the page's free list, were it to lead to a held block, would hand
// it out again rather than fail its key check: taking a block tells whether
// it is held already.
class Held {
public:
    explicit Held(int fd) : fd_(fd) {}
    void add(void* p) {
        if (!blocks_.insert(p).second) {
            say(fd_, kHandedOutTwice);
            _exit(3);
        }
        std::memset(p, 0xA5, kSize);
        write_own_key(p);
    }
    void* take() {
        void* p = alloc();
        add(p);
        return p;
    }
    void give_back(void* p) {
        blocks_.erase(p);
        release(p);
    }

private:
    int fd_;
    std::unordered_set<void*> blocks_;
};

// One trial: block B is freed once (by the owner or by another thread),
// kFreedAfter blocks are freed after it so that it lies deep in its page's
// lists, and another thread frees B again after `delay` spins while the
// owner takes blocks and gives each back kBatch takes later (taking the
// page's remote frees back first when another thread freed them). When that
// free has returned, the owner takes its page's remote frees back, which
// must end the process; should it not, the owner takes a page's worth of
// blocks more.
void second_free_trial(int fd, FirstFree first, unsigned delay) {
    g_trial_fd = fd;
    signal(SIGABRT, tell_who_aborted);
    Held held(fd);
    std::vector<void*> blocks;
    // A full page, so that the first allocation of the race takes the remote frees back.
    for (std::size_t i = 0; i < kPerPage; ++i) blocks.push_back(alloc());
    for (std::size_t i = kFreedAfter + 1; i < kPerPage; ++i) held.add(blocks[i]);
    void* b = blocks[0];
    const auto free_first = [&] {
        for (std::size_t i = 0; i <= kFreedAfter; ++i) release(blocks[i]);
    };
    if (first == FirstFree::ByTheOwner) {
        free_first();
    } else {
        std::thread(free_first).join();
    }
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    std::atomic<bool> returned{false};
    std::thread second([&] {
        g_second_free_thread.store(gettid());
        ready.store(true, std::memory_order_release);
        while (!go.load(std::memory_order_acquire)) {
        }
        for (unsigned i = 0; i < delay; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
        release(b);
        say(fd, kSecondFreeReturned);
        returned.store(true, std::memory_order_release);
    });
    while (!ready.load(std::memory_order_acquire)) {
    }
    go.store(true, std::memory_order_release);
    std::deque<void*> recent;
    while (!returned.load(std::memory_order_acquire)) {
        recent.push_back(held.take());
        if (recent.size() > kBatch) {
            held.give_back(recent.front());
            recent.pop_front();
        }
    }
    second.join();
    reclaim_remote_frees(page_of(b), segment_of(b));  // the owner's next taking back
    say(fd, kSurvived);
    for (std::size_t i = 0; i < kPerPage; ++i) held.take();
}

Outcome second_free_trials(FirstFree first, int trials) {
    Outcome o;
    for (int t = 0; t < trials; ++t) {
        // Delays spread the second free over the owner's taking back and its first allocations.
        const unsigned delay = static_cast<unsigned>(t) * 37u % 4000u;
        const auto [said, end] = in_child([&](int fd) { second_free_trial(fd, first, delay); });
        if (said.find(kHandedOutTwice) != std::string::npos) {
            ++o.handed_out_twice;
        } else if (said.find(kSurvived) != std::string::npos) {
            ++o.survived;
        } else if (aborted(end) && said == std::string(1, kEndedInTheSecondFree)) {
            ++o.at_the_free;
        } else if (aborted(end) && said.find(kEndedInTheOwner) != std::string::npos) {
            // The second free's thread may still say that its free returned
            // while the owner's abort takes the process down.
            ++o.by_the_reclaim;
        } else {
            ++o.otherwise;
            std::printf("trial %d (delay %u) ended otherwise: said \"%s\", %s\n", t, delay, said.c_str(),
                        end.describe().c_str());
        }
    }
    return o;
}

TEST(FreeRace, SecondFreeRacingTheOwnerEndsTheProcessByItsNextReclaim) {
    if (!kThreadsInForkedChildren) GTEST_SKIP() << "a sanitizer's runtime cannot start threads in a forked child";
    constexpr int kTrials = 100;
    const struct {
        const char* name;
        FirstFree first;
    } cases[] = {{"the owner frees it first", FirstFree::ByTheOwner},
                 {"another thread frees it first", FirstFree::ByAnotherThread}};
    for (const auto& c : cases) {
        const Outcome o = second_free_trials(c.first, kTrials);
        std::printf("%s: %d trials, ended at the free %d, by the owner's reclaim %d, survived %d, "
                    "handed a block out twice %d, otherwise %d\n",
                    c.name, kTrials, o.at_the_free, o.by_the_reclaim, o.survived, o.handed_out_twice, o.otherwise);
        // The owner's lists change under the second free: it gives no verdict.
        EXPECT_EQ(o.at_the_free, 0) << c.name;
        EXPECT_EQ(o.by_the_reclaim, kTrials) << c.name;
        EXPECT_EQ(o.handed_out_twice, 0) << c.name;
    }
}

// A single-producer, single-consumer ring of blocks.
class Ring {
public:
    bool push(void* p) {
        const std::uint64_t h = head_.load(std::memory_order_relaxed);
        if (h - tail_.load(std::memory_order_acquire) == kSlots) return false;
        slots_[h % kSlots] = p;
        head_.store(h + 1, std::memory_order_release);
        return true;
    }
    void* pop() {
        const std::uint64_t t = tail_.load(std::memory_order_relaxed);
        if (t == head_.load(std::memory_order_acquire)) return nullptr;
        void* p = slots_[t % kSlots];
        tail_.store(t + 1, std::memory_order_release);
        return p;
    }

private:
    static constexpr std::uint64_t kSlots = 256;
    void* slots_[kSlots] = {};
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
};

// The owner allocates blocks, writes their keys into them as data and hands
// them to another thread, which frees them, while the owner also allocates
// and frees blocks of its own, a few at a time, taking the remote frees back
// whenever its page runs out. Each block links, as data, the block handed
// over last, so that a look at a list through a block just handed out leads
// to a block being freed. Every free is correct.
void keyed_frees(std::size_t handed) {
    Ring ring;
    std::atomic<bool> done{false};
    std::thread freer([&] {
        for (;;) {
            if (void* p = ring.pop()) {
                release(p);
            } else if (done.load(std::memory_order_acquire)) {
                if (void* q = ring.pop()) {
                    release(q);
                    continue;
                }
                return;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<void*> live;  // some blocks stay out, so that pages do not empty
    void* last_handed = nullptr;
    for (std::size_t i = 0; i < handed; ++i) {
        // Each block links the one handed over before it, as a list of the
        // caller's would, and holds its key.
        void* p = alloc();
        static_cast<void**>(p)[0] = last_handed;
        write_own_key(p);
        while (!ring.push(p)) std::this_thread::yield();
        last_handed = p;
        void* batch[kBatch];
        for (void*& x : batch) {
            x = alloc();
            static_cast<void**>(x)[0] = last_handed;
        }
        for (void* x : batch) release(x);
        void* kept = alloc();
        write_own_key(kept);
        live.push_back(kept);
        if (live.size() == 256) {
            for (void* q : live) release(q);
            live.clear();
        }
    }
    done.store(true, std::memory_order_release);
    freer.join();
    for (void* q : live) release(q);
}

TEST(FreeRace, KeyedFreesRacingTheOwnerAreNeverRefused) {
    if (!kThreadsInForkedChildren) GTEST_SKIP() << "a sanitizer's runtime cannot start threads in a forked child";
    constexpr int kChildren = 4;
    constexpr std::size_t kHanded = 100000;
    int refused = 0;
    for (int c = 0; c < kChildren; ++c) {
        const auto [said, end] = in_child([](int fd) {
            keyed_frees(kHanded);
            say(fd, kSurvived);
        });
        if (!end.ok() || said != std::string(1, kSurvived)) ++refused;
    }
    std::printf("%d processes of %zu keyed remote frees each: %d ended early\n", kChildren, kHanded, refused);
    EXPECT_EQ(refused, 0);
}

}  // namespace
