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
// Blocks of changing sizes and kept blocks (the cycles of cases.hpp): each
// case runs in a fresh copy of this program per allocator, ours and the
// peers, the runs alternated: N cycles, then N more. One table gives the
// median time and page faults per cycle over the second N and the copy's
// peak resident size; another the resident size the copy grew by after N
// and 2N cycles, and in a run of its own with the decay thread on, some
// time after the last cycle (for kept blocks, also what each kept block
// adds).
//
//   brannic_fresh [blocks|cycles|kept] [rounds] [column ...]
//
// (default: all three; 9 rounds, 3 runs). The columns, all three allocators
// unless named: brannic, malloc, mimalloc, or label=program for ours as
// another build of this program has it. Any other name, or a program that
// cannot be run, stops it before anything runs.
//
//   brannic_fresh --cycle <case> <allocator> [N]
//
// runs one case in this process, as a copy does, N cycles and N more (its
// own N unless given: what a case holds after far more cycles than the
// tables run), and prints its figures alone: us and page faults per cycle
// over the second N, KiB grown after N and after 2N cycles.

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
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

// ---- blocks of changing sizes, and kept blocks ----------------------------

double minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

// How long a copy sleeps after its last cycle before its resident size is
// read again, when its parent sets it (in ms).
constexpr const char* kSettleSetting = "ALLOC_BENCH_SETTLE_MS";

// Runs a case in this process, N cycles (the case's `cycles`) and N more.
// Prints the time and the page faults per cycle over the second N, then the
// KiB the process has grown by after N and after 2N cycles; with
// ALLOC_BENCH_SETTLE_MS set, also the KiB it has grown by that long after the
// last cycle, its threads and what they keep still alive.
template <class A>
int run_cycles(const alloc_bench::CycleCase& c) {
    if (!alloc_bench::loaded<A>()) return 2;
    const char* settle = std::getenv(kSettleSetting);
    double base = 0;
    double after_half = 0;
    double after_all = 0;
    double start_faults = 0;
    double end_faults = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
    // Read by the thread that completes each barrier, before any thread is
    // released from it: a cycle run while the main thread waits for a core
    // is still timed.
    const auto mark_base = [&]() noexcept { base = alloc_bench::resident_bytes(); };
    const auto mark_half = [&]() noexcept {
        after_half = alloc_bench::resident_bytes();
        start_faults = minor_faults();
        start = std::chrono::steady_clock::now();
    };
    const auto mark_end = [&]() noexcept {
        end = std::chrono::steady_clock::now();
        end_faults = minor_faults();
        after_all = alloc_bench::resident_bytes();
    };
    std::barrier ready(c.threads + 1, mark_base);
    std::barrier halfway(c.threads + 1, mark_half);
    std::barrier done(c.threads + 1, mark_end);
    std::barrier settled(c.threads + 1);
    std::barrier in_step(c.threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
            alloc_bench::CycleState state{0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(t) * 7919};
            const auto meet = [&] {
                if (c.in_step) in_step.arrive_and_wait();
            };
            const auto cycles = [&] {
                for (int i = 0; i < c.cycles; ++i) {
                    alloc_bench::run_cycle<A>(c, state, meet);
                    meet();
                }
            };
            ready.arrive_and_wait();
            cycles();
            halfway.arrive_and_wait();
            cycles();
            done.arrive_and_wait();
            settled.arrive_and_wait();
        });
    }
    ready.arrive_and_wait();
    halfway.arrive_and_wait();
    done.arrive_and_wait();
    const double seconds = std::chrono::duration<double>(end - start).count();
    std::printf("%.3f %.2f %.0f %.0f", seconds / c.cycles * 1e6,
                (end_faults - start_faults) / (static_cast<double>(c.cycles) * c.threads), (after_half - base) / 1024,
                (after_all - base) / 1024);
    if (settle != nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(settle)));
        std::printf(" %.0f", (alloc_bench::resident_bytes() - base) / 1024);
    }
    std::printf("\n");
    settled.arrive_and_wait();
    for (auto& th : threads) th.join();
    return 0;
}

// The cases of one part of the table.
struct Part {
    std::string_view name;
    const char* title;
    std::span<const alloc_bench::CycleCase> cases;
    bool kept;  // cycles keep or hold blocks: memory is also given per cycle
};

const Part kParts[] = {
    {"cycles", "Large blocks of changing sizes, each written a byte per 4 KiB (or in full) and freed",
     alloc_bench::kCycleCases, false},
    {"kept", "Kept blocks: cycle after cycle, a size bin's worth of big blocks live together, written and freed, "
             "then shorter blocks of the bin written as results: kept, kept after a temporary, kept every other "
             "cycle, held a few cycles, or freed by another thread",
     alloc_bench::kKeptCases, true},
};

int cycle_child(std::string_view name, std::string_view allocator, int cycles) {
    for (const Part& part : kParts) {
        for (alloc_bench::CycleCase c : part.cases) {
            if (c.name != name) continue;
            if (cycles > 0) c.cycles = cycles;
            if (allocator == "brannic") return run_cycles<alloc_bench::Brannic>(c);
            if (allocator == "malloc") return run_cycles<alloc_bench::Malloc>(c);
            if (allocator == "mimalloc") return run_cycles<alloc_bench::Mimalloc>(c);
            std::fprintf(stderr, "no allocator %.*s\n", static_cast<int>(allocator.size()), allocator.data());
            return 2;
        }
    }
    std::fprintf(stderr, "no case %.*s\n", static_cast<int>(name.size()), name.data());
    return 2;
}

// One allocator of one build: this program's own, or another build of it
// named on the command line, so that builds compare in one run.
struct Column {
    std::string label;
    std::string program;
    const char* allocator;
};

constexpr const char* kAllocators[] = {"brannic", "malloc", "mimalloc"};

// The columns named by `names`, all three allocators when none is; none at
// all, said on stderr, when a name is neither an allocator nor
// label=program of a program this process may run.
std::optional<std::vector<Column>> parse_columns(std::span<char* const> names) {
    std::vector<Column> columns;
    for (const std::string_view name : names) {
        const std::size_t eq = name.find('=');
        if (eq != std::string_view::npos && eq > 0) {
            columns.push_back({std::string(name.substr(0, eq)), std::string(name.substr(eq + 1)), "brannic"});
            if (!alloc_bench::can_run(columns.back().program)) return std::nullopt;
            continue;
        }
        const auto known = std::find(std::begin(kAllocators), std::end(kAllocators), name);
        if (known == std::end(kAllocators)) {
            std::fprintf(stderr, "unknown column '%.*s': brannic, malloc, mimalloc or label=program\n",
                         static_cast<int>(name.size()), name.data());
            return std::nullopt;
        }
        columns.push_back({*known, "/proc/self/exe", *known});
    }
    if (columns.empty()) {
        for (const char* a : kAllocators) columns.push_back({a, "/proc/self/exe", a});
    }
    for (const Column& column : columns) {
        if (column.label == "mimalloc" && !alloc_bench::loaded<alloc_bench::Mimalloc>()) return std::nullopt;
    }
    return columns;
}

// What a copy that ran a case printed, with its peak resident size.
struct CycleFigures {
    double us_per_cycle = 0;
    double faults_per_cycle = 0;
    double peak_mib = 0;
    // Resident MiB the copy grew by after N cycles, after 2N and, settling,
    // after its sleep.
    double mib_after_half = 0;
    double mib_after_all = 0;
    double mib_settled = 0;
    double kib_per_cycle = 0;  // from N to 2N cycles, per cycle of each thread
};

// What a copy prints, in order (the settled figure only when settling).
constexpr alloc_bench::Figure kCopyFigures[] = {
    {"us per cycle"}, {"page faults per cycle"}, {"KiB grown after N", true}, {"KiB grown after 2N", true},
    {"KiB grown, settled", true}};

// The slowest copy here, glibc's 16 x 13 MiB then 6 MiB, takes about a
// minute on an idle machine: ten times that.
constexpr double kCopySeconds = 600;

// A case in a fresh copy of its column's program; none when it failed (as
// said on stderr). Settling, the copy runs with the decay thread on.
std::optional<CycleFigures> cycle_in_child(const alloc_bench::CycleCase& c, const Column& column, bool settle) {
    std::vector<const char*> settings;
    if (settle) settings = {"BRANNIC_PURGE_CADENCE_MS=50", "ALLOC_BENCH_SETTLE_MS=1500"};
    const std::string name = std::string(c.name) + ", " + column.label + (settle ? ", settled" : "");
    const alloc_bench::ChildCase run = alloc_bench::run_child_case(
        name, column.program, {"--cycle", c.name, column.allocator},
        std::span(kCopyFigures).first(settle ? 5 : 4), alloc_bench::copy_seconds(kCopySeconds), settings);
    if (!run.ok) return std::nullopt;
    CycleFigures f;
    f.us_per_cycle = run.figures[0];
    f.faults_per_cycle = run.figures[1];
    f.mib_after_half = run.figures[2] / 1024;
    f.mib_after_all = run.figures[3] / 1024;
    if (settle) f.mib_settled = run.figures[4] / 1024;
    f.peak_mib = static_cast<double>(run.usage.ru_maxrss) / 1024;
    return f;
}

// `value` with 1 decimal below 100, none above, thousands grouped.
std::string figure(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", std::fabs(value) < 100 ? 1 : 0, value);
    const std::string_view plain = text;
    const std::size_t sign = plain[0] == '-' ? 1 : 0;
    const std::size_t whole = std::min(plain.find('.'), plain.size()) - sign;
    std::string out(plain.substr(0, sign));
    for (std::size_t i = 0; i < whole; ++i) {
        if (i > 0 && (whole - i) % 3 == 0) out.push_back(',');
        out.push_back(plain[sign + i]);
    }
    out.append(plain.substr(sign + whole));
    return out;
}

// A cell of `runs`' medians; "failed" when any of the column's runs failed.
std::string median_cell(const std::vector<CycleFigures>& runs, int runs_wanted,
                        std::initializer_list<double CycleFigures::*> fields) {
    if (runs.empty() || static_cast<int>(runs.size()) < runs_wanted) return "failed";
    std::string cell;
    for (double CycleFigures::*field : fields) {
        std::vector<double> values;
        for (const CycleFigures& f : runs) values.push_back(f.*field);
        cell += (cell.empty() ? "" : " / ") + figure(median(values));
    }
    return cell;
}

void run_part(const Part& part, int runs, const std::vector<Column>& columns) {
    const auto header = [&](std::initializer_list<const char*> first) {
        std::printf("|");
        for (const char* name : first) std::printf(" %s |", name);
        for (const Column& column : columns) std::printf(" %s |", column.label.c_str());
        std::printf("\n|");
        for (std::size_t i = 0; i < first.size() + columns.size(); ++i) std::printf(" --- |");
        std::printf("\n");
    };
    std::printf("\n%s: us per cycle / page faults per cycle (over cycles N to 2N) / peak resident MiB, medians of %d "
                "alternated runs\n\n",
                part.title, runs);
    header({"cycle"});
    // [case][column]: the memory table comes after the last case.
    std::vector<std::vector<std::string>> memory;
    for (const alloc_bench::CycleCase& c : part.cases) {
        std::vector<std::vector<CycleFigures>> figures(columns.size());
        for (int r = 0; r < runs; ++r) {
            for (std::size_t a = 0; a < columns.size(); ++a) {
                // Each run starts with another allocator.
                const std::size_t which = (a + static_cast<std::size_t>(r)) % columns.size();
                if (const auto f = cycle_in_child(c, columns[which], false)) figures[which].push_back(*f);
            }
        }
        std::printf("| %s |", c.name);
        for (const auto& of_column : figures) {
            std::printf(" %s |", median_cell(of_column, runs,
                                             {&CycleFigures::us_per_cycle, &CycleFigures::faults_per_cycle,
                                              &CycleFigures::peak_mib})
                                     .c_str());
        }
        std::printf("\n");
        std::vector<std::string>& row = memory.emplace_back();
        for (std::size_t a = 0; a < columns.size(); ++a) {
            const auto settled = cycle_in_child(c, columns[a], true);
            for (CycleFigures& f : figures[a]) {
                f.kib_per_cycle = (f.mib_after_all - f.mib_after_half) * 1024 / (static_cast<double>(c.cycles) * c.threads);
            }
            std::string cell = median_cell(figures[a], runs, {&CycleFigures::mib_after_half, &CycleFigures::mib_after_all});
            if (cell != "failed") cell += " / " + (settled ? figure(settled->mib_settled) : std::string("failed"));
            if (part.kept) cell += "; " + median_cell(figures[a], runs, {&CycleFigures::kib_per_cycle});
            row.push_back(cell);
        }
    }
    std::printf("\n%s: resident MiB grown after N cycles / after 2N / 1.5 s after the last with the decay thread "
                "on (BRANNIC_PURGE_CADENCE_MS=50; the peers sleep as long)%s; medians of the runs above, the "
                "settled figure from a run of its own\n\n",
                part.title, part.kept ? "; KiB grown per cycle of each thread from N to 2N cycles" : "");
    header({"cycle", "N"});
    for (std::size_t i = 0; i < part.cases.size(); ++i) {
        std::printf("| %s | %d |", part.cases[i].name, part.cases[i].cycles);
        for (const std::string& cell : memory[i]) std::printf(" %s |", cell.c_str());
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "--cycle") {
        return cycle_child(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 0);
    }
    // Settings of the parent's environment would blur the figures.
    for (const char* v : {"BRANNIC_MAX_RETAINED_SEGMENTS", "BRANNIC_PURGE_CADENCE_MS", "BRANNIC_PROF",
                          "BRANNIC_LEAK_DETECTOR", "BRANNIC_ENABLE_HUGEPAGE_HINT", kSettleSetting}) {
        unsetenv(v);
    }
    // [blocks|cycles|kept] [rounds] [column ...]
    int at = 1;
    std::string_view only;
    if (at < argc && (std::string_view(argv[at]) == "blocks" ||
                      std::any_of(std::begin(kParts), std::end(kParts),
                                  [&](const Part& p) { return p.name == argv[at]; }))) {
        only = argv[at++];
    }
    const char* count = nullptr;
    if (at < argc && std::all_of(argv[at], argv[at] + std::strlen(argv[at]), [](char d) { return d >= '0' && d <= '9'; })) {
        count = argv[at++];
    }
    const auto columns = parse_columns(std::span<char* const>(argv + at, argv + argc));
    if (!columns) return 2;
    if (only.empty() || only == "blocks") fresh_blocks(count != nullptr ? std::max(1, std::atoi(count)) : 9);
    for (const Part& part : kParts) {
        if (only.empty() || only == part.name) run_part(part, count != nullptr ? std::max(1, std::atoi(count)) : 3, *columns);
    }
    return alloc_bench::exit_status();
}
