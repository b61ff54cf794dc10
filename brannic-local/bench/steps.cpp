// A fixed number of steps of one benchmark case, for instruction counts:
// run it under callgrind with two step counts, and the difference of the
// totals divided by the difference of the counts is the cost of one step,
// free of start-up and set-up.
//
//   brannic_steps <churn|pair/SIZE> <steps> [brannic|mimalloc]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cases.hpp"
#include "peers.hpp"

namespace {

template <class P>
int run(const std::string& which, long steps) {
    if (!P::available()) {
        std::fprintf(stderr, "%s is not available\n", P::name);
        return 1;
    }
    if (which == "churn") {
        alloc_bench::Churn<P> window(0x9E3779B97F4A7C15ull);
        for (long i = 0; i < steps; ++i) window.step();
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
        std::fprintf(stderr, "usage: %s <churn|pair/SIZE> <steps> [brannic|mimalloc]\n", argv[0]);
        return 1;
    }
    const std::string which = argv[1];
    const long steps = std::strtol(argv[2], nullptr, 10);
    const std::string allocator = argc > 3 ? argv[3] : "brannic";
    if (allocator == "mimalloc") return run<alloc_bench::Mimalloc>(which, steps);
    return run<alloc_bench::Brannic>(which, steps);
}
