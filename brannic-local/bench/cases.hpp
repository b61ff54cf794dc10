#pragma once
// The steps of the allocator's benchmark cases, shared by the timed
// benchmark and the fixed-step driver that instruction counts are taken with.

#include <benchmark/benchmark.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace alloc_bench {

inline std::uint64_t xorshift(std::uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

inline void touch(void* p) {
    *static_cast<volatile unsigned char*>(p) = 1;
    benchmark::DoNotOptimize(p);
}

// One allocation of `size` bytes, touched and freed.
template <class P>
inline void pair_step(std::size_t size) {
    void* p = P::alloc(size);
    touch(p);
    P::release(p, size);
}

// A window of live blocks of random sizes (16 to kLargest bytes); each step
// replaces one block.
template <class P, std::size_t kLargest = 2048>
class Churn {
public:
    static constexpr std::size_t kWindow = 1024;

    explicit Churn(std::uint64_t seed) : rng_(seed), live_(kWindow) {
        for (auto& [p, n] : live_) {
            n = 16 + xorshift(rng_) % (kLargest - 15);
            p = P::alloc(n);
        }
    }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;
    ~Churn() {
        for (auto& [p, n] : live_) P::release(p, n);
    }

    void step() {
        auto& [p, n] = live_[xorshift(rng_) % kWindow];
        P::release(p, n);
        n = 16 + xorshift(rng_) % (kLargest - 15);
        p = P::alloc(n);
        touch(p);
    }

private:
    std::uint64_t rng_;
    std::vector<std::pair<void*, std::size_t>> live_;
};

// ---- large blocks of changing sizes ----------------------------------------
// What ordinary programs do with large blocks: blocks of two sizes in turn,
// random sizes one at a time or a few live at once, a growing vector or
// string, a sweep of sizes. Each cycle writes what it allocates (a byte per
// 4 KiB, or in full) and frees it, so that a page the allocator gave back
// between cycles is faulted in again.

inline constexpr std::size_t kKiB = std::size_t{1} << 10;
inline constexpr std::size_t kMiB = std::size_t{1} << 20;

inline void write_sparsely(void* p, std::size_t size) {
    auto* bytes = static_cast<volatile unsigned char*>(p);
    for (std::size_t at = 0; at < size; at += 4 * kKiB) bytes[at] = 1;
    bytes[size - 1] = 1;
}

template <class P>
inline void written_pair(std::size_t size, bool in_full) {
    void* p = P::alloc(size);
    if (in_full) {
        std::memset(p, 1, size);
        // Or the compiler drops the writes to memory about to be freed.
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
    } else {
        write_sparsely(p, size);
    }
    P::release(p, size);
}

// `count` (at most kMostTogether) blocks of `size` bytes live together,
// written, then freed.
inline constexpr int kMostTogether = 64;

template <class P>
inline void written_together(std::size_t size, int count) {
    void* blocks[kMostTogether];
    for (int i = 0; i < count; ++i) {
        blocks[i] = P::alloc(size);
        write_sparsely(blocks[i], size);
    }
    for (int i = 0; i < count; ++i) P::release(blocks[i], size);
}

// A standard container's allocator over P.
template <class T, class P>
struct ContainerAllocator {
    using value_type = T;
    ContainerAllocator() = default;
    template <class U>
    ContainerAllocator(const ContainerAllocator<U, P>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(P::alloc(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { P::release(p, n * sizeof(T)); }
    template <class U>
    struct rebind {
        using other = ContainerAllocator<U, P>;
    };
    friend bool operator==(const ContainerAllocator&, const ContainerAllocator&) { return true; }
};

enum class Cycle {
    InTurn,
    Tiles,
    TilesInFull,
    Batch8,
    Vector,
    String,
    Sweep,
    CapThenShorter,
    LiveReplaced,
    Kept,
    TemporaryThenKept,
    EveryOtherKept,
    Held,
    HeldFreedElsewhere,
};

struct CycleCase {
    Cycle cycle;
    const char* name;
    int threads;             // threads that each run the cycle
    int cycles;              // cycles per thread to a measurement (N): resident after N and 2N, time over the second N
    std::size_t sizes[2]{};  // InTurn: one block of each (0: none); CapThenShorter and Kept: the long, then the short
    int live = 0;            // CapThenShorter and Kept: long blocks live at once; LiveReplaced: blocks kept live
    bool in_step = false;    // the threads meet at a barrier after each phase of a cycle, as a parallel loop's workers
    int held = 0;            // Held, HeldFreedElsewhere: cycles a short block lives before it is freed
};

inline constexpr CycleCase kCycleCases[] = {
    {Cycle::InTurn, "12 MiB and 3 MiB in turn", 1, 1000, {12 * kMiB, 3 * kMiB}},
    {Cycle::InTurn, "12 MiB alone", 1, 1000, {12 * kMiB, 0}},
    {Cycle::InTurn, "4 MiB and 1 MiB in turn", 1, 1000, {4 * kMiB, 1 * kMiB}},
    {Cycle::InTurn, "4 MiB alone", 1, 1000, {4 * kMiB, 0}},
    {Cycle::InTurn, "1.5 MiB and 0.2 MiB in turn", 1, 1000, {3 * kMiB / 2, kMiB / 5}},
    {Cycle::InTurn, "1.5 MiB alone", 1, 1000, {3 * kMiB / 2, 0}},
    {Cycle::Tiles, "tiles 64 KiB-8 MiB", 1, 1000},
    {Cycle::TilesInFull, "tiles 64 KiB-8 MiB, in full", 1, 200},
    {Cycle::Batch8, "8 live blocks 64 KiB-4 MiB", 1, 200},
    {Cycle::Vector, "vector<float> to 1 Mi elements", 1, 200},
    {Cycle::String, "string to 1 MiB by 64 B", 1, 1000},
    {Cycle::Sweep, "sizes swept 20 KiB-10 MiB", 1, 200},
    {Cycle::Tiles, "tiles, 6 threads", 6, 1000},
    // A size bin's cached mappings all taken back each cycle, then a block
    // less than half as long in the same bin.
    {Cycle::CapThenShorter, "16 x 13 MiB, then 6 MiB", 1, 50, {13 * kMiB, 6 * kMiB}, 16},
    {Cycle::CapThenShorter, "32 x 5 MiB, then 2 MiB", 1, 50, {5 * kMiB, 2 * kMiB}, 32},
    {Cycle::CapThenShorter, "64 x 1 MiB, then 64 KiB", 1, 100, {1 * kMiB, 64 * kKiB}, 64},
    // Past the cap: the bin keeps its cap's worth, the rest map anew.
    {Cycle::CapThenShorter, "20 x 13 MiB, then 6 MiB", 1, 50, {13 * kMiB, 6 * kMiB}, 20},
    {Cycle::LiveReplaced, "100 live 9 KB-13 MB, one replaced", 1, 1000, {}, 100},
};

// A batch job's items: item after item, a size bin's worth of big blocks
// live together, written and freed (its scratch buffers), and one shorter
// block of the same bin kept (its result). Whatever an item holds beyond the
// kept block's pages accumulates with the items. Threads in step are a
// parallel loop's workers: all free their big blocks before any keeps its
// block, and all have kept theirs before any starts the next item.
inline constexpr CycleCase kKeptCases[] = {
    {Cycle::Kept, "64 x 1.9 MB, 9,000 B kept", 1, 100, {1'900'000, 9'000}, 64},
    {Cycle::Kept, "64 x 1.9 MB, 100 KB kept", 1, 100, {1'900'000, 100'000}, 64},
    {Cycle::Kept, "64 x 1 MiB, 20 KB kept", 1, 100, {1 * kMiB, 20'000}, 64},
    {Cycle::Kept, "32 x 5 MiB, 2 MiB kept", 1, 25, {5 * kMiB, 2 * kMiB}, 32},
    {Cycle::Kept, "16 x 13 MiB, 6 MiB kept", 1, 25, {13 * kMiB, 6 * kMiB}, 16},
    {Cycle::Kept, "8 threads x 8 x 1 MiB, 20 KB kept", 8, 50, {1 * kMiB, 20'000}, 8, true},
    {Cycle::Kept, "4 threads x 16 x 1.9 MB, 9,000 B kept", 4, 50, {1'900'000, 9'000}, 16, true},
    // The short blocks of a batch's items, each shape of its results: a
    // temporary made and freed before the result; every other result
    // discarded at once (a filter); each result held a few items (a
    // pipeline's last K), or handed to another thread that frees it a few
    // items later.
    {Cycle::TemporaryThenKept, "64 x 1.9 MB, 9,000 B temporary, then kept", 1, 100, {1'900'000, 9'000}, 64},
    {Cycle::TemporaryThenKept, "4 threads x 16 x 1.9 MB, 9,000 B temporary, then kept", 4, 50, {1'900'000, 9'000}, 16,
     true},
    {Cycle::TemporaryThenKept, "32 x 5 MiB, 2 MiB temporary, then kept", 1, 25, {5 * kMiB, 2 * kMiB}, 32},
    {Cycle::TemporaryThenKept, "16 x 13 MiB, 6 MiB temporary, then kept", 1, 25, {13 * kMiB, 6 * kMiB}, 16},
    {Cycle::EveryOtherKept, "64 x 1.9 MB, every other 9,000 B kept", 1, 100, {1'900'000, 9'000}, 64},
    {Cycle::EveryOtherKept, "64 x 1.9 MB, every other 100 KB kept", 1, 100, {1'900'000, 100'000}, 64},
    {Cycle::EveryOtherKept, "4 threads x 16 x 1.9 MB, every other 9,000 B kept", 4, 50, {1'900'000, 9'000}, 16, true},
    {Cycle::Held, "64 x 1.9 MB, 9,000 B held 16 items", 1, 100, {1'900'000, 9'000}, 64, false, 16},
    {Cycle::Held, "64 x 1.9 MB, 9,000 B held 60 items", 1, 200, {1'900'000, 9'000}, 64, false, 60},
    {Cycle::Held, "4 threads x 16 x 1.9 MB, 9,000 B held 16 items", 4, 50, {1'900'000, 9'000}, 16, true, 16},
    {Cycle::HeldFreedElsewhere, "64 x 1.9 MB, 9,000 B freed by another thread 4 items later", 1, 100,
     {1'900'000, 9'000}, 64, false, 4},
};

constexpr bool live_together_fit(const auto& cases) {
    for (const CycleCase& c : cases) {
        if (c.cycle != Cycle::LiveReplaced && c.live > kMostTogether) return false;
    }
    return true;
}
static_assert(live_together_fit(kCycleCases) && live_together_fit(kKeptCases));

// A thread that runs what it is handed, one job at a time, while the
// thread that hands it waits.
class OtherThread {
public:
    OtherThread() : thread_([this] { serve(); }) {}
    OtherThread(const OtherThread&) = delete;
    OtherThread& operator=(const OtherThread&) = delete;
    ~OtherThread() {
        run({});
        thread_.join();
    }

    // An empty job ends the thread.
    void run(std::function<void()> job) {
        std::unique_lock hold(lock_);
        job_ = std::move(job);
        pending_ = true;
        changed_.notify_all();
        changed_.wait(hold, [this] { return !pending_; });
    }

private:
    void serve() {
        for (bool more = true; more;) {
            std::unique_lock hold(lock_);
            changed_.wait(hold, [this] { return pending_; });
            more = static_cast<bool>(job_);
            if (more) job_();
            pending_ = false;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool pending_ = false;
    std::thread thread_;
};

// What a thread keeps from one cycle to the next.
struct CycleState {
    std::uint64_t rng;
    std::vector<std::pair<void*, std::size_t>> live{};
    std::deque<std::pair<void*, std::size_t>> held{};
    std::uint64_t cycles = 0;
    std::unique_ptr<OtherThread> other{};
};

// One cycle of `c`; `meet` is called between its phases (Kept: after the
// big blocks' frees, before the kept block).
template <class P, class Meet>
void run_cycle(const CycleCase& c, CycleState& state, const Meet& meet) {
    const auto random_size = [&state](std::size_t low, std::size_t high) {
        return low + xorshift(state.rng) % (high - low + 1);
    };
    switch (c.cycle) {
        case Cycle::InTurn:
            for (std::size_t size : c.sizes) {
                if (size != 0) written_pair<P>(size, false);
            }
            break;
        case Cycle::Tiles: written_pair<P>(random_size(64 * kKiB, 8 * kMiB), false); break;
        case Cycle::TilesInFull: written_pair<P>(random_size(64 * kKiB, 8 * kMiB), true); break;
        case Cycle::Batch8: {
            void* blocks[8];
            std::size_t sizes[8];
            for (int i = 0; i < 8; ++i) {
                sizes[i] = random_size(64 * kKiB, 4 * kMiB);
                blocks[i] = P::alloc(sizes[i]);
                write_sparsely(blocks[i], sizes[i]);
            }
            for (int i = 0; i < 8; ++i) P::release(blocks[i], sizes[i]);
            break;
        }
        case Cycle::Vector: {
            std::vector<float, ContainerAllocator<float, P>> v;
            for (std::size_t i = 0; i < (std::size_t{1} << 20); ++i) v.push_back(static_cast<float>(i));
            benchmark::DoNotOptimize(v.data());
            break;
        }
        case Cycle::String: {
            std::basic_string<char, std::char_traits<char>, ContainerAllocator<char, P>> text;
            const char piece[65] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
            while (text.size() < kMiB) text.append(piece, 64);
            benchmark::DoNotOptimize(text.data());
            break;
        }
        case Cycle::Sweep:
            // 20 KiB to 10 MiB in steps of a factor 1.5.
            for (std::size_t size = 20 * kKiB; size <= 10 * kMiB; size += size / 2) written_pair<P>(size, false);
            break;
        case Cycle::CapThenShorter:
            written_together<P>(c.sizes[0], c.live);
            written_pair<P>(c.sizes[1], false);
            break;
        case Cycle::Kept:
        case Cycle::TemporaryThenKept:
        case Cycle::EveryOtherKept:
        case Cycle::Held:
        case Cycle::HeldFreedElsewhere: {
            written_together<P>(c.sizes[0], c.live);
            meet();
            const std::size_t size = c.sizes[1];
            if (c.cycle == Cycle::TemporaryThenKept) written_pair<P>(size, false);
            void* result = P::alloc(size);
            write_sparsely(result, size);
            const bool discarded = c.cycle == Cycle::EveryOtherKept && state.cycles++ % 2 == 1;
            if (discarded) {
                P::release(result, size);
            } else if (c.held == 0) {
                state.live.emplace_back(result, size);
            } else {
                state.held.emplace_back(result, size);
                if (state.held.size() > static_cast<std::size_t>(c.held)) {
                    const auto [oldest, n] = state.held.front();
                    state.held.pop_front();
                    if (c.cycle == Cycle::HeldFreedElsewhere) {
                        if (!state.other) state.other = std::make_unique<OtherThread>();
                        state.other->run([oldest, n] { P::release(oldest, n); });
                    } else {
                        P::release(oldest, n);
                    }
                }
            }
            break;
        }
        case Cycle::LiveReplaced: {
            // float32 arrays from about a 48 x 48 tile to an 1800 x 1800
            // matrix, as many of each order of magnitude.
            const auto any_size = [&state] {
                const double u = static_cast<double>(xorshift(state.rng) >> 11) * 0x1p-53;
                return static_cast<std::size_t>(9000.0 * std::exp(u * std::log(13000000.0 / 9000.0)));
            };
            if (state.live.empty()) {
                for (int i = 0; i < c.live; ++i) {
                    const std::size_t size = any_size();
                    state.live.emplace_back(P::alloc(size), size);
                    write_sparsely(state.live.back().first, size);
                }
            }
            auto& [p, n] = state.live[xorshift(state.rng) % state.live.size()];
            P::release(p, n);
            n = any_size();
            p = P::alloc(n);
            write_sparsely(p, n);
            break;
        }
    }
}

}  // namespace alloc_bench
