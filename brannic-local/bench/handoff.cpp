// What a thread holds when other threads free its small blocks: the peak
// resident size of producer and consumer pairs, each case in a fresh copy of
// this program, ours against each peer in the same run.
//
// - pairs: 3 producers each allocate blocks of 16 to 512 B in batches of
//   1,024 and hand the batches to a consumer of their own, which frees them
//   (4 batches in flight a pair);
// - batches: one producer allocates 4,096 blocks of 64 B a batch and hands
//   each batch to one consumer, which frees it while the next is allocated;
//   with `+ sweep` the producer sweeps its heap after each batch, as an idle
//   worker of the task runtime would (the peers have no such call).
//
// A case that fails reads "failed" in the table, is named on stderr, and
// the program exits with status 1.
//
//   brannic_handoff [blocks per pair, default 40,000,000]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "brannic_local/heap.hpp"
#include "cases.hpp"
#include "child_case.hpp"
#include "peers.hpp"

namespace {

using alloc_bench::AlignedAlloc;
using alloc_bench::Brannic;
using alloc_bench::Mimalloc;

constexpr std::size_t kPairs = 3;
constexpr std::size_t kPairBatch = 1024;
constexpr std::size_t kInFlight = 4;
constexpr std::size_t kBatchBlocks = 4096;
constexpr std::size_t kBatchSize = 64;

// The process's peak resident size in MB.
double peak_resident_mb() {
    double kib = 0;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atof(line + 6);
        }
        std::fclose(f);
    }
    return kib * 1024 / 1e6;
}

void spin_until(const std::atomic<std::size_t>& a, std::size_t value) {
    while (a.load(std::memory_order_acquire) < value) {
    }
}

// A ring of batches from one producer to one consumer.
struct Ring {
    void* blocks[kInFlight][kPairBatch];
    unsigned sizes[kInFlight][kPairBatch];
    std::atomic<std::size_t> produced{0};
    std::atomic<std::size_t> consumed{0};
};

template <class A>
void pairs(std::size_t blocks) {
    const std::size_t batches = blocks / kPairBatch;
    std::vector<Ring> rings(kPairs);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kPairs; ++t) {
        Ring& r = rings[t];
        threads.emplace_back([&r, batches, t] {
            std::uint64_t rng = 0x9E3779B97F4A7C15ull * (t + 1);
            for (std::size_t b = 0; b < batches; ++b) {
                if (b >= kInFlight) spin_until(r.consumed, b - kInFlight + 1);
                for (std::size_t i = 0; i < kPairBatch; ++i) {
                    const auto n = static_cast<unsigned>(16 + alloc_bench::xorshift(rng) % 497);
                    void* p = A::alloc(n);
                    alloc_bench::touch(p);
                    r.blocks[b % kInFlight][i] = p;
                    r.sizes[b % kInFlight][i] = n;
                }
                r.produced.store(b + 1, std::memory_order_release);
            }
        });
        threads.emplace_back([&r, batches] {
            for (std::size_t b = 0; b < batches; ++b) {
                spin_until(r.produced, b + 1);
                for (std::size_t i = 0; i < kPairBatch; ++i) A::release(r.blocks[b % kInFlight][i], r.sizes[b % kInFlight][i]);
                r.consumed.store(b + 1, std::memory_order_release);
            }
        });
    }
    for (auto& th : threads) th.join();
}

template <class A>
void batches(std::size_t blocks, bool sweep) {
    const std::size_t batches = blocks / kBatchBlocks;
    std::vector<void*> filling(kBatchBlocks);
    std::vector<void*> handed(kBatchBlocks);
    std::atomic<std::size_t> ready{0};
    std::atomic<std::size_t> done{0};
    std::thread consumer([&] {
        for (std::size_t b = 0; b < batches; ++b) {
            spin_until(ready, b + 1);
            for (void* p : handed) A::release(p, kBatchSize);
            done.store(b + 1, std::memory_order_release);
        }
    });
    for (std::size_t b = 0; b < batches; ++b) {
        for (void*& p : filling) {
            p = A::alloc(kBatchSize);
            alloc_bench::touch(p);
        }
        spin_until(done, b);
        filling.swap(handed);
        ready.store(b + 1, std::memory_order_release);
        if constexpr (std::is_same_v<A, Brannic>) {
            if (sweep) brannic_local::periodic_defragmentation_sweep();
        }
    }
    consumer.join();
}

template <class A>
int run_case(std::string_view shape, std::size_t blocks) {
    if (!alloc_bench::loaded<A>()) return 2;
    if (shape == "pairs") {
        pairs<A>(blocks);
    } else {
        batches<A>(blocks, shape == "batches+sweep");
    }
    std::printf("%8.1f\n", peak_resident_mb());
    return 0;
}

int child(std::string_view allocator, std::string_view shape, std::size_t blocks) {
    if (allocator == "brannic") return run_case<Brannic>(shape, blocks);
    if (allocator == "glibc") return run_case<AlignedAlloc>(shape, blocks);
    if (allocator == "mimalloc") return run_case<Mimalloc>(shape, blocks);
    std::fprintf(stderr, "no allocator %.*s\n", static_cast<int>(allocator.size()), allocator.data());
    return 2;
}

constexpr alloc_bench::Figure kPeak[] = {{"peak resident MB"}};

// Its peak in MB; none when the case failed (as said on stderr). A copy may
// take 5 minutes per 40 M blocks, eight times the slowest here (glibc's
// pairs, 35 s on an idle machine), and at least a minute.
std::optional<double> run_in_child(const char* allocator, const char* shape, std::size_t blocks) {
    const std::string n = std::to_string(blocks);
    const double seconds = std::max(60.0, 300.0 * static_cast<double>(blocks) / 40e6);
    const alloc_bench::ChildCase run =
        alloc_bench::run_child_case(std::string(shape) + ", " + allocator, "/proc/self/exe",
                                    {"--case", allocator, shape, n.c_str()}, kPeak, alloc_bench::copy_seconds(seconds));
    if (!run.ok) return std::nullopt;
    return run.figures[0];
}

std::string peak_cell(std::optional<double> mb) {
    char text[32] = "failed";
    if (mb) std::snprintf(text, sizeof text, "%.1f", *mb);
    return text;
}

// Our peak over a peer's, where both cases ran.
std::string ratio_cell(std::optional<double> ours, std::optional<double> theirs) {
    char text[32] = "n/a";
    if (ours && theirs) std::snprintf(text, sizeof text, "%.2f", *ours / *theirs);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--case") {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return child(argv[2], argv[3], std::stoull(argv[4]));
    }
    for (const char* v : {"BRANNIC_MAX_RETAINED_SEGMENTS", "BRANNIC_PURGE_CADENCE_MS", "BRANNIC_PROF",
                          "BRANNIC_LEAK_DETECTOR"}) {
        unsetenv(v);
    }
    if (!alloc_bench::loaded<Mimalloc>()) return 2;
    const std::size_t blocks = argc > 1 ? std::stoull(argv[1]) : 40'000'000;
    std::printf("Peak resident MB when another thread frees each block (%zu blocks a producer)\n", blocks);
    std::printf("%-16s %8s %8s %8s %10s %10s\n", "shape", "brannic", "glibc", "mimalloc", "/ glibc", "/ mimalloc");
    for (const char* shape : {"pairs", "batches", "batches+sweep"}) {
        const auto ours = run_in_child("brannic", shape, blocks);
        const auto glibc = run_in_child("glibc", shape, blocks);
        const auto mi = run_in_child("mimalloc", shape, blocks);
        std::printf("%-16s %8s %8s %8s %10s %10s\n", shape, peak_cell(ours).c_str(), peak_cell(glibc).c_str(),
                    peak_cell(mi).c_str(), ratio_cell(ours, glibc).c_str(), ratio_cell(ours, mi).c_str());
    }
    return alloc_bench::exit_status();
}
