#pragma once
// The steps of the allocator's benchmark cases, shared by the timed
// benchmark and the fixed-step driver that instruction counts are taken with.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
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

}  // namespace alloc_bench
