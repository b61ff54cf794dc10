// What stays resident once small blocks are freed: 8 threads each allocate
// 128 MiB in 1 KiB blocks (1 GiB in all) and free them, each its own or each
// its neighbour's, with the allocator as the environment sets it up and with
// each peer. Every case runs in a fresh copy of this program; the table
// gives its resident set in MiB while the blocks are live, once they are
// freed and a second later (the threads still alive, idle), and once the
// threads have exited and a second later. A case that fails reads "failed"
// in its cells, is named on stderr, and the program exits with status 1.

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_case.hpp"
#include "peers.hpp"

namespace {

using alloc_bench::Brannic;
using alloc_bench::Jemalloc;
using alloc_bench::Malloc;
using alloc_bench::Mimalloc;

constexpr std::size_t kThreads = 8;
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kPerThread = (std::size_t{128} << 20) / kBlock;

double resident_mib() { return alloc_bench::resident_bytes() / (1 << 20); }

// One case in this process: prints its five figures in MiB.
template <class A>
int run_case(bool cross) {
    if (!A::available()) return 2;
    std::vector<std::vector<void*>> blocks(kThreads);
    for (auto& b : blocks) b.reserve(kPerThread);
    std::barrier phase(static_cast<std::ptrdiff_t>(kThreads + 1));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < kPerThread; ++i) {
                void* p = A::alloc(kBlock);
                std::memset(p, 1, kBlock);
                blocks[t].push_back(p);
            }
            phase.arrive_and_wait();  // allocated
            phase.arrive_and_wait();  // measured
            for (void* p : blocks[cross ? (t + 1) % kThreads : t]) A::release(p, kBlock);
            phase.arrive_and_wait();  // freed
            phase.arrive_and_wait();  // measured
        });
    }
    phase.arrive_and_wait();
    const double live = resident_mib();
    phase.arrive_and_wait();
    phase.arrive_and_wait();
    const double freed = resident_mib();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double freed_later = resident_mib();
    phase.arrive_and_wait();
    for (auto& th : threads) th.join();
    const double exited = resident_mib();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("%8.0f %8.0f %8.0f %8.0f %8.0f\n", live, freed, freed_later, exited, resident_mib());
    return alloc_bench::exit_status();
}

int child(std::string_view allocator, bool cross) {
    if (allocator == "brannic") return run_case<Brannic>(cross);
    if (allocator == "malloc") return run_case<Malloc>(cross);
    if (allocator == "mimalloc") return run_case<Mimalloc>(cross);
    if (allocator == "jemalloc") return run_case<Jemalloc>(cross);
    return 2;
}

struct Case {
    const char* label;
    const char* allocator;
    const char* variable;  // set for this case only, or null
    const char* value;
};

constexpr alloc_bench::Figure kFigures[] = {
    {"MiB live"}, {"MiB freed"}, {"MiB freed, 1 s later"}, {"MiB exited"}, {"MiB exited, 1 s later"}};

// A copy takes some 5 s here, two of them asleep.
constexpr double kCopySeconds = 120;

// Prints the case's cells: its figures, or "failed" (as said on stderr).
void run_in_child(const Case& c, bool cross) {
    std::vector<const char*> settings;
    std::string setting;
    if (c.variable != nullptr) {
        setting = std::string(c.variable) + "=" + c.value;
        settings.push_back(setting.c_str());
    }
    const alloc_bench::ChildCase run = alloc_bench::run_child_case(
        std::string(c.label) + ", " + (cross ? "cross" : "own"), "/proc/self/exe",
        {"--case", c.allocator, cross ? "cross" : "own"}, kFigures, alloc_bench::copy_seconds(kCopySeconds), settings);
    for (std::size_t i = 0; i < std::size(kFigures); ++i) {
        if (run.ok) {
            std::printf(" %8.0f", run.figures[i]);
        } else {
            std::printf(" %8s", "failed");
        }
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--case") {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return child(argv[2], std::string_view(argv[3]) == "cross");
    }
    alloc_bench::reserve_static_tls(argv);
    // Settings of the parent's environment would blur the cases.
    for (const char* v : {"BRANNIC_MAX_RETAINED_SEGMENTS", "BRANNIC_PURGE_CADENCE_MS", "BRANNIC_PROF",
                          "BRANNIC_LEAK_DETECTOR"}) {
        unsetenv(v);
    }
    const Case cases[] = {
        {"brannic", "brannic", nullptr, nullptr},
        {"brannic, BRANNIC_PURGE_CADENCE_MS=100", "brannic", "BRANNIC_PURGE_CADENCE_MS", "100"},
        {"brannic, BRANNIC_MAX_RETAINED_SEGMENTS=0", "brannic", "BRANNIC_MAX_RETAINED_SEGMENTS", "0"},
        {"glibc malloc", "malloc", nullptr, nullptr},
        {"mimalloc", "mimalloc", nullptr, nullptr},
        {"jemalloc", "jemalloc", nullptr, nullptr},
    };
    std::printf("Resident MiB: %zu threads each allocate %zu MiB of %zu-byte blocks, then free them\n", kThreads,
                kPerThread * kBlock >> 20, kBlock);
    std::printf("%-44s %-6s %8s %8s %8s %8s %8s\n", "allocator", "frees", "live", "freed", "+1 s", "exited", "+1 s");
    for (bool cross : {false, true}) {
        for (const Case& c : cases) {
            std::printf("%-44s %-6s", c.label, cross ? "cross" : "own");
            run_in_child(c, cross);
        }
    }
    return alloc_bench::exit_status();
}
