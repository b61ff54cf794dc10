// A fixed number of steps of one benchmark case, for instruction counts:
// run it under callgrind with two step counts, and the difference of the
// totals divided by the difference of the counts is the cost of one step,
// free of start-up and set-up.
//
//   brannic_steps <churn|churn1k|pair/SIZE|cross> <steps> [brannic|mimalloc|mi_malloc|none]
//
// `cross` hands batches of 64-byte blocks from the allocating thread to a
// freeing one, one step a block; the threads wait on each other by futex, so
// that waiting adds few instructions of its own.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cases.hpp"
#include "peers.hpp"

namespace {

// No allocator at all: one static block handed out and taken back, so that
// a count with it is the driver's own share of a step.
struct Nothing {
    static constexpr const char* name = "none";
    static bool available() { return true; }
    static void* alloc(std::size_t) {
        void* p = block;
        benchmark::DoNotOptimize(p);
        return p;
    }
    static void release(void* p, std::size_t) { benchmark::DoNotOptimize(p); }
    alignas(64) static inline unsigned char block[64];
};

template <class P>
void cross(long steps) {
    constexpr std::size_t kBatch = 64;
    constexpr std::size_t kSlots = 16;
    constexpr std::size_t kSize = 64;
    static void* slots[kSlots][kBatch];
    std::atomic<std::uint64_t> head{0};
    std::atomic<std::uint64_t> tail{0};
    const std::uint64_t batches = static_cast<std::uint64_t>(steps) / kBatch;
    std::thread freer([&] {
        for (std::uint64_t t = 0; t < batches; ++t) {
            head.wait(t, std::memory_order_acquire);
            for (void* b : slots[t % kSlots]) P::release(b, kSize);
            tail.store(t + 1, std::memory_order_release);
            tail.notify_one();
        }
    });
    for (std::uint64_t h = 0; h < batches; ++h) {
        for (std::uint64_t t = tail.load(std::memory_order_acquire); h - t == kSlots;
             t = tail.load(std::memory_order_acquire)) {
            tail.wait(t, std::memory_order_acquire);
        }
        for (auto& b : slots[h % kSlots]) {
            b = P::alloc(kSize);
            alloc_bench::touch(b);
        }
        head.store(h + 1, std::memory_order_release);
        head.notify_one();
    }
    freer.join();
}

template <class Window>
int churn(long steps) {
    Window window(0x9E3779B97F4A7C15ull);
    for (long i = 0; i < steps; ++i) window.step();
    return 0;
}

template <class P>
int run(const std::string& which, long steps) {
    if (!P::available()) {
        std::fprintf(stderr, "%s is not available\n", P::name);
        return 1;
    }
    if (which == "churn") return churn<alloc_bench::Churn<P>>(steps);
    if (which == "churn1k") return churn<alloc_bench::Churn<P, 1024>>(steps);
    if (which == "cross") {
        cross<P>(steps);
        return 0;
    }
    if (which.rfind("pair/", 0) == 0) {
        const std::size_t size = std::strtoul(which.c_str() + 5, nullptr, 10);
        for (long i = 0; i < steps; ++i) alloc_bench::pair_step<P>(size);
        return 0;
    }
    std::fprintf(stderr, "unknown case %s\n", which.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <churn|churn1k|pair/SIZE|cross> <steps> [brannic|mimalloc|mi_malloc|none]\n",
                     argv[0]);
        return 1;
    }
    const std::string which = argv[1];
    const long steps = std::strtol(argv[2], nullptr, 10);
    const std::string allocator = argc > 3 ? argv[3] : "brannic";
    if (allocator == alloc_bench::Mimalloc::name) return run<alloc_bench::Mimalloc>(which, steps);
    if (allocator == alloc_bench::MimallocPlain::name) return run<alloc_bench::MimallocPlain>(which, steps);
    if (allocator == Nothing::name) return run<Nothing>(which, steps);
    return run<alloc_bench::Brannic>(which, steps);
}
