// Large blocks that reach the kernel, against what the kernel gives alone or
// what the peers do.
//
// Fresh blocks: too long for the mapping cache, so that each one is mapped
// anew, against the cheapest way to get the same memory: a plain mapping
// aligned to 2 MiB and advised for huge pages. Each step allocates a block,
// writes a byte in every 4 KiB and frees it. Rounds alternate the two (the
// order swapped every round, so that neither always runs second) and the
// table gives the median time per block of each and their ratio: ours over
// the mapping's, so above 1 ours is slower.
//
// Blocks of changing sizes (the cycles of cases.hpp): each case runs in a
// fresh copy of this program per allocator, ours and the peers, the runs
// alternated; the table gives the median time per cycle, the page faults
// per cycle and the peak resident size of the copy.
//
//   brannic_fresh [blocks|cycles] [rounds] [column ...]
//
// (default: both; 9 rounds, 3 runs). The cycles' columns, all three
// allocators unless named: brannic, malloc, mimalloc, or label=program for
// ours as another build of this program has it.

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "child_case.hpp"
#include "peers.hpp"

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t kHugePage = 2 * MiB;
constexpr std::size_t kSmallPage = 4096;

struct HugePageMapping {
    static void* alloc(std::size_t n) {
        // Over-map by a huge page and trim, so that the block starts on a
        // 2 MiB boundary and every whole 2 MiB of it can be a huge page.
        const std::size_t length = (n + kSmallPage - 1) & ~(kSmallPage - 1);
        void* p = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        const auto base = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t start = (base + kHugePage - 1) & ~(kHugePage - 1);
        if (start != base) ::munmap(p, start - base);
        ::munmap(reinterpret_cast<void*>(start + length), base + kHugePage - start);
        ::madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(start);
    }
    static void release(void* p, std::size_t n) { ::munmap(p, (n + kSmallPage - 1) & ~(kSmallPage - 1)); }
};

// Each block written a byte per 4 KiB, or its first byte only.
template <class A>
double seconds_per_block(std::size_t size, int blocks, bool first_byte_only = false) {
    const std::size_t step = first_byte_only ? size : kSmallPage;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < blocks; ++i) {
        auto* p = static_cast<volatile unsigned char*>(A::alloc(size));
        if (p == nullptr) std::abort();
        for (std::size_t at = 0; at < size; at += step) p[at] = 1;
        A::release(const_cast<unsigned char*>(p), size);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / blocks;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What a live block nobody wrote holds: 100 of them, in KiB each.
template <class A>
double untouched_kib_each(std::size_t size) {
    constexpr int kLive = 100;
    std::vector<void*> blocks;
    const double before = alloc_bench::resident_bytes();
    for (int i = 0; i < kLive; ++i) blocks.push_back(A::alloc(size));
    const double held = (alloc_bench::resident_bytes() - before) / 1024 / kLive;
    for (void* p : blocks) A::release(p, size);
    return held;
}

void fresh_blocks(int rounds) {
    std::printf("Fresh blocks, a byte written per 4 KiB, then freed: ms per block, medians of %d alternated rounds\n",
                rounds);
    std::printf("(first byte: us per block with its first byte alone written; untouched: KiB that each of 100 live "
                "blocks nobody wrote holds)\n");
    std::printf("%12s %10s %16s %12s %14s %14s %14s\n", "bytes", "brannic", "huge-page map", "brannic/map",
                "first byte", "map, 1st byte", "untouched");
    // Whole multiples of 2 MiB, and 20,000,000 bytes (a 5000 x 1000 float32
    // array), whose last 2 MiB page the block fills only in part.
    const std::size_t sizes[] = {20 * MiB, 20000000, 32 * MiB, 64 * MiB, 256 * MiB};
    for (std::size_t size : sizes) {
        // About 128 MiB written per round and allocator.
        const int blocks = static_cast<int>(std::max<std::size_t>(2, (128 * MiB) / size));
        seconds_per_block<alloc_bench::Brannic>(size, 1);  // first mappings out of the way
        seconds_per_block<HugePageMapping>(size, 1);
        std::vector<double> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            if (r % 2 == 0) {
                ours.push_back(seconds_per_block<alloc_bench::Brannic>(size, blocks));
                theirs.push_back(seconds_per_block<HugePageMapping>(size, blocks));
            } else {
                theirs.push_back(seconds_per_block<HugePageMapping>(size, blocks));
                ours.push_back(seconds_per_block<alloc_bench::Brannic>(size, blocks));
            }
        }
        const double a = median(ours);
        const double b = median(theirs);
        std::vector<double> ours_first, theirs_first;
        for (int r = 0; r < rounds; ++r) {
            ours_first.push_back(seconds_per_block<alloc_bench::Brannic>(size, 100, true));
            theirs_first.push_back(seconds_per_block<HugePageMapping>(size, 100, true));
        }
        std::printf("%12zu %10.2f %16.2f %11.2fx %14.1f %14.1f %14.0f\n", size, a * 1e3, b * 1e3, a / b,
                    median(ours_first) * 1e6, median(theirs_first) * 1e6,
                    untouched_kib_each<alloc_bench::Brannic>(size));
    }
}

// ---- blocks of changing sizes ---------------------------------------------

struct CycleFigures {
    double us_per_cycle = 0;
    double faults_per_cycle = 0;
    double peak_mib = 0;
    bool ok = false;
};

double minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

// Runs a case in this process and prints its time and faults per cycle.
template <class A>
int run_cycles(const alloc_bench::CycleCase& c) {
    if (!A::available()) return 2;
    constexpr int kWarmup = 20;
    double start_faults = 0;
    double end_faults = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
    // Read by the thread that completes each barrier, before any thread is
    // released from it: a cycle run while the main thread waits for a core
    // is still timed.
    const auto mark_start = [&]() noexcept {
        start_faults = minor_faults();
        start = std::chrono::steady_clock::now();
    };
    const auto mark_end = [&]() noexcept {
        end = std::chrono::steady_clock::now();
        end_faults = minor_faults();
    };
    std::barrier ready(c.threads + 1, mark_start);
    std::barrier done(c.threads + 1, mark_end);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
            alloc_bench::CycleState state{0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(t) * 7919};
            for (int i = 0; i < kWarmup; ++i) alloc_bench::run_cycle<A>(c, state);
            ready.arrive_and_wait();
            for (int i = 0; i < c.cycles; ++i) alloc_bench::run_cycle<A>(c, state);
            done.arrive_and_wait();
        });
    }
    ready.arrive_and_wait();
    done.arrive_and_wait();
    for (auto& th : threads) th.join();
    const double seconds = std::chrono::duration<double>(end - start).count();
    std::printf("%.3f %.2f\n", seconds / c.cycles * 1e6,
                (end_faults - start_faults) / (static_cast<double>(c.cycles) * c.threads));
    return 0;
}

int cycle_child(std::size_t index, std::string_view allocator) {
    const alloc_bench::CycleCase& c = alloc_bench::kCycleCases[index];
    if (allocator == "brannic") return run_cycles<alloc_bench::Brannic>(c);
    if (allocator == "malloc") return run_cycles<alloc_bench::Malloc>(c);
    if (allocator == "mimalloc") return run_cycles<alloc_bench::Mimalloc>(c);
    return 2;
}

// One allocator of one build: this program's own, or another build of it
// named on the command line, so that builds compare in one run.
struct Column {
    std::string label;
    std::string program;
    const char* allocator;
};

CycleFigures cycle_in_child(std::size_t index, const Column& column) {
    const std::string which = std::to_string(index);
    const alloc_bench::ChildCase run =
        alloc_bench::run_child_case(column.program.c_str(), {"--cycle", which.c_str(), column.allocator});
    CycleFigures f;
    f.ok = run.ok && std::sscanf(run.output.c_str(), "%lf %lf", &f.us_per_cycle, &f.faults_per_cycle) == 2;
    f.peak_mib = static_cast<double>(run.usage.ru_maxrss) / 1024;
    return f;
}

void changing_sizes(int runs, const std::vector<Column>& columns) {
    std::printf("\nLarge blocks of changing sizes, each written a byte per 4 KiB (or in full) and freed: us per cycle "
                "(median of %d alternated runs), page faults per cycle, peak resident MiB\n",
                runs);
    std::printf("%-34s", "cycle");
    for (const Column& column : columns) std::printf(" %28s", column.label.c_str());
    std::printf("\n");
    for (std::size_t i = 0; i < std::size(alloc_bench::kCycleCases); ++i) {
        std::vector<std::vector<CycleFigures>> figures(columns.size());
        for (int r = 0; r < runs; ++r) {
            for (std::size_t a = 0; a < columns.size(); ++a) {
                // Each run starts with another allocator.
                const std::size_t which = (a + static_cast<std::size_t>(r)) % columns.size();
                figures[which].push_back(cycle_in_child(i, columns[which]));
            }
        }
        std::printf("%-34s", alloc_bench::kCycleCases[i].name);
        for (auto& runs_of : figures) {
            std::vector<double> us, faults, peak;
            for (const CycleFigures& f : runs_of) {
                if (!f.ok) continue;
                us.push_back(f.us_per_cycle);
                faults.push_back(f.faults_per_cycle);
                peak.push_back(f.peak_mib);
            }
            if (us.empty()) {
                std::printf(" %28s", "n/a");
            } else {
                std::printf(" %10.1f us %6.1f pf %5.0f MiB", median(us), median(faults), median(peak));
            }
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--cycle") {
        return cycle_child(static_cast<std::size_t>(std::atoi(argv[2])), argv[3]);
    }
    // Settings of the parent's environment would blur the figures.
    for (const char* v : {"BRANNIC_MAX_RETAINED_SEGMENTS", "BRANNIC_PURGE_CADENCE_MS", "BRANNIC_PROF",
                          "BRANNIC_LEAK_DETECTOR", "BRANNIC_ENABLE_HUGEPAGE_HINT"}) {
        unsetenv(v);
    }
    std::string_view part = argc > 1 ? argv[1] : "";
    const bool named = part == "blocks" || part == "cycles";
    const char* count = named ? (argc > 2 ? argv[2] : nullptr) : (argc > 1 ? argv[1] : nullptr);
    if (part != "cycles") fresh_blocks(count != nullptr ? std::max(1, std::atoi(count)) : 9);
    if (part != "blocks") {
        std::vector<Column> columns;
        for (int i = named ? 3 : 2; i < argc; ++i) {
            const std::string_view column = argv[i];
            const std::size_t eq = column.find('=');
            if (eq != std::string_view::npos) {
                columns.push_back({std::string(column.substr(0, eq)), std::string(column.substr(eq + 1)), "brannic"});
            } else {
                for (const char* a : {"brannic", "malloc", "mimalloc"}) {
                    if (column == a) columns.push_back({a, "/proc/self/exe", a});
                }
            }
        }
        if (columns.empty()) {
            for (const char* a : {"brannic", "malloc", "mimalloc"}) columns.push_back({a, "/proc/self/exe", a});
        }
        changing_sizes(count != nullptr ? std::max(1, std::atoi(count)) : 3, columns);
    }
    return 0;
}
