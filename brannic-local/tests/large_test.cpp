// Large blocks and huge pages: which part of a block's mapping is advised
// for transparent huge pages, what a live block keeps resident in a fresh or a
// reused mapping, and that the options hold from the first mapping whichever
// path makes it. Each case runs in a fresh process: pools, cached mappings
// and options start empty.
//
// Advice is read from the mappings' flags in /proc/self/smaps ("hg" huge
// pages asked for, "nh" refused), so the checks hold whatever the kernel's
// huge-page mode; resident memory is counted per mapping with mincore, so
// the sanitizers' own memory does not enter it.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brannic_arena/arena.hpp"
#include "brannic_backend/backend.hpp"
#include "brannic_core/geometry.hpp"
#include "brannic_core/options.hpp"
#include "brannic_decay/decay.hpp"
#include "brannic_local/heap.hpp"
#include "brannic_prof/prof.hpp"
#include "brannic_test/fresh_process.hpp"

namespace {

using brannic_core::kSegmentSize;
using brannic_local::thread_alloc;
using brannic_local::thread_free;
using brannic_test::Checks;
using brannic_test::EnvVars;
using brannic_test::run_in_fresh_process;

constexpr std::size_t KiB = std::size_t{1} << 10;
constexpr std::size_t MiB = std::size_t{1} << 20;

// The settings of the environment the tests run in must not reach them.
const EnvVars kDefaults = {{"BRANNIC_ENABLE_HUGEPAGE_HINT", nullptr},
                           {"BRANNIC_MAX_RETAINED_SEGMENTS", nullptr},
                           {"BRANNIC_PURGE_CADENCE_MS", nullptr},
                           {"BRANNIC_PROF", nullptr}};

std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Without huge-page support in the kernel nothing can be advised.
bool kernel_has_huge_pages() { return access("/sys/kernel/mm/transparent_hugepage/enabled", R_OK) == 0; }

// Whether the kernel may back a mapping with huge pages at all: not when its
// mode is "[never]" (or it has none), whatever the mapping is advised.
bool huge_pages_can_be_faulted_in() {
    std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    return std::getline(enabled, modes) && modes.find("[never]") == std::string::npos;
}

struct Mapping {
    std::uintptr_t base, end, header;
};

Mapping mapping_of(const void* block) {
    brannic_core::SegmentHeader* h = brannic_arena::large_block_header(block, 0);
    return {h->mapping_base, h->mapping_base + brannic_core::large_mapping_length(h), addr(h)};
}

struct Vma {
    std::uintptr_t begin, end;
    std::vector<std::string> flags;
};

std::vector<Vma> read_vmas() {
    std::vector<Vma> vmas;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    while (std::getline(smaps, line)) {
        if (line.rfind("VmFlags:", 0) == 0) {
            std::istringstream words(line.substr(8));
            for (std::string w; words >> w;) vmas.back().flags.push_back(w);
            continue;
        }
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
        if (line.find_first_not_of("0123456789abcdef") != dash) continue;
        vmas.push_back({std::stoull(line.substr(0, dash), nullptr, 16),
                        std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16), {}});
    }
    return vmas;
}

bool has(const Vma& v, const std::string& flag) {
    for (const auto& f : v.flags) {
        if (f == flag) return true;
    }
    return false;
}

// Whether every byte of [begin, end) lies in a mapping flagged `flag`
// (`all`), or any byte does (not `all`). An empty range is neither.
bool flagged(const std::vector<Vma>& vmas, std::uintptr_t begin, std::uintptr_t end, const std::string& flag,
             bool all) {
    if (begin >= end) return all;
    std::uintptr_t covered = begin;
    for (const Vma& v : vmas) {
        if (v.end <= begin || v.begin >= end) continue;
        if (has(v, flag)) {
            if (!all) return true;
        } else if (all) {
            return false;
        }
        if (v.begin <= covered) covered = std::max(covered, v.end);
    }
    return all && covered >= end;
}

std::size_t resident_bytes(std::uintptr_t begin, std::uintptr_t end) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> present((end - begin + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, present.data()) != 0) return end - begin;
    std::size_t n = 0;
    for (unsigned char p : present) n += p & 1;
    return n * page;
}

std::size_t resident_in_mappings(const std::vector<void*>& blocks);

std::string describe(std::size_t size, std::size_t alignment) {
    return std::to_string(size) + " bytes aligned to " + std::to_string(alignment);
}

// Checks that the huge pages asked for in a block's mapping are exactly
// `pages` 2 MiB pages from the `first`-th after the one the block starts in
// (0: that one), the rest of the mapping refused them.
void check_advice(Checks& check, const void* block, std::size_t first, std::size_t pages, bool hint,
                  const std::string& what) {
    const Mapping m = mapping_of(block);
    // With no page to advise, the whole mapping counts as before the body.
    const std::uintptr_t body = pages == 0 ? m.end : (addr(block) & ~(kSegmentSize - 1)) + first * kSegmentSize;
    const std::uintptr_t body_end = pages == 0 ? m.end : body + pages * kSegmentSize;
    if (pages != 0) check.that(body_end <= m.end, what + ": the advised pages lie inside the mapping");
    const auto vmas = read_vmas();
    if (body != m.header) {
        check.that(!flagged(vmas, m.header, m.header + kSegmentSize, "hg", false),
                   what + ": header's page not advised");
    }
    check.that(!flagged(vmas, m.base, body, "hg", false), what + ": nothing before the body advised");
    check.that(!flagged(vmas, body_end, m.end, "hg", false), what + ": nothing after the body advised");
    check.that(flagged(vmas, m.base, body, "nh", true), what + ": before the body kept on small pages");
    check.that(flagged(vmas, body_end, m.end, "nh", true), what + ": after the body kept on small pages");
    if (hint) check.that(flagged(vmas, body, body_end, "hg", true), what + ": the body advised");
    if (!hint) check.that(!flagged(vmas, m.base, m.end, "hg", false), what + ": nothing advised with the hint off");
}

struct AdviceCase {
    std::size_t size, alignment;
    std::size_t first, pages;  // 2 MiB pages advised for huge pages, as check_advice counts them
};

// Blocks of every kind: too small for a whole page, several pages, aligned
// to 2 MiB and above; those the cache keeps are advised on the pages they
// fill whole, those above it (mappings over 16 MiB) on every page of their
// body (from the 2 MiB boundary past the header's page, where a block of
// alignment up to 64 has its first 64 bytes) that they fill at least half
// of, their last page too when they fill half of it.
const AdviceCase kAdviceCases[] = {
    {9000, 64, 0, 0},           {64, 16 * KiB, 0, 0},        {3000000, 64, 0, 0},
    {4 * MiB - 64 * KiB, 64, 1, 1}, {6 * MiB, 64, 1, 2},     {12 * MiB, 4 * KiB, 1, 5},
    {13 * MiB, 64, 1, 5},       {5 * MiB, 2 * MiB, 0, 2},    {4 * MiB, 4 * MiB, 0, 2},
    // Above the cache.
    {14 * MiB, 64, 1, 7},       {20 * MiB, 64, 1, 10},       {20000000, 64, 1, 10},
    {21 * MiB, 64, 1, 10},      {22 * MiB, 64 * KiB, 0, 11}, {20 * MiB, 2 * MiB, 0, 10},
    {20 * MiB + MiB, MiB, 0, 11}, {20 * MiB, 4 * MiB, 0, 10},
};

TEST(LargeHugePages, CachedBlocksAreAdvisedOnPagesTheyFillWholeLongerOnesOnPagesTheyFillHalf) {
    if (!kernel_has_huge_pages()) GTEST_SKIP() << "the kernel has no transparent huge pages";
    run_in_fresh_process(kDefaults, [](Checks& check) {
        for (const AdviceCase& c : kAdviceCases) {
            for (int round = 0; round < 2; ++round) {  // fresh, then from the cache where cached
                void* p = thread_alloc(c.size, c.alignment);
                check.that(p != nullptr, describe(c.size, c.alignment));
                if (p == nullptr) return;
                check_advice(check, p, c.first, c.pages, true,
                             describe(c.size, c.alignment) + (round == 0 ? "" : ", again"));
                thread_free(p, c.size, c.alignment);
            }
        }
    });
}

TEST(LargeHugePages, WithTheHintOffNothingIsAdvised) {
    if (!kernel_has_huge_pages()) GTEST_SKIP() << "the kernel has no transparent huge pages";
    run_in_fresh_process({{"BRANNIC_ENABLE_HUGEPAGE_HINT", "0"}}, [](Checks& check) {
        for (const AdviceCase& c : kAdviceCases) {
            void* p = thread_alloc(c.size, c.alignment);
            check.that(p != nullptr, describe(c.size, c.alignment));
            if (p == nullptr) return;
            check_advice(check, p, 0, 0, false, describe(c.size, c.alignment) + ", hint off");
            thread_free(p, c.size, c.alignment);
        }
    });
}

// A cached mapping taken for a shorter block gives up the pages the new one
// does not fill, and takes them back for a longer one; taken again for a
// block that fills the same pages, it costs no system call.
TEST(LargeHugePages, ACachedMappingsAdviceFollowsItsNextBlock) {
    if (!kernel_has_huge_pages()) GTEST_SKIP() << "the kernel has no transparent huge pages";
    run_in_fresh_process(kDefaults, [](Checks& check) {
        struct Step {
            std::size_t size, pages;
        };
        const Step steps[] = {{12 * MiB, 5}, {9 * MiB, 3}, {9 * MiB, 3}, {9 * MiB + MiB, 4}, {12 * MiB, 5}};
        std::uintptr_t header = 0;
        std::size_t previous_pages = ~std::size_t{0};
        for (const Step& s : steps) {
            const auto before = brannic_backend::counters();
            void* p = thread_alloc(s.size, 64);
            const auto after = brannic_backend::counters();
            check.that(p != nullptr, describe(s.size, 64));
            if (p == nullptr) return;
            if (header != 0) {
                check.equal(mapping_of(p).header, header, describe(s.size, 64) + ": the cached mapping reused");
                check.equal(after.map_calls, before.map_calls, describe(s.size, 64) + ": no mapping");
                if (s.pages == previous_pages) {
                    check.equal(after.advise_calls, before.advise_calls, describe(s.size, 64) + ": no advice");
                }
            }
            header = mapping_of(p).header;
            previous_pages = s.pages;
            check_advice(check, p, 1, s.pages, true, describe(s.size, 64) + " in a reused mapping");
            thread_free(p, s.size, 64);
        }
    });
}

struct ResidentCase {
    std::size_t count, size, alignment;
    bool touch_all;      // else its first and last bytes
    std::size_t bound;   // resident bytes of all the blocks' mappings
};

// Live blocks hold about what they touch: header, block and the word before
// it, not a huge page each. The bounds guard against huge pages faulted in
// where a block does not fill them, which a kernel with them off never does.
TEST(LargeHugePages, LiveBlocksHoldWhatTheyTouch) {
    if (!huge_pages_can_be_faulted_in()) {
        GTEST_SKIP() << "transparent huge pages are off (or absent) in this kernel: these resident bounds cannot fail";
    }
    run_in_fresh_process(kDefaults, [](Checks& check) {
        const ResidentCase cases[] = {
            {1000, 9000, 64, true, 64 * MiB},
            {1000, 64, 16 * KiB, true, 32 * MiB},
            {200, 3000000, 64, false, 40 * MiB},
            {16, 12 * MiB, 64, false, 16 * MiB},
        };
        for (const ResidentCase& c : cases) {
            std::vector<void*> blocks;
            for (std::size_t i = 0; i < c.count; ++i) {
                auto* p = static_cast<unsigned char*>(thread_alloc(c.size, c.alignment));
                check.that(p != nullptr, describe(c.size, c.alignment));
                if (p == nullptr) break;
                if (c.touch_all) {
                    std::memset(p, 1, c.size);
                } else {
                    p[0] = 1;
                    p[c.size - 1] = 1;
                }
                blocks.push_back(p);
            }
            std::size_t resident = 0;
            for (void* p : blocks) {
                const Mapping m = mapping_of(p);
                resident += resident_bytes(m.base, m.end);
            }
            const std::string what = std::to_string(c.count) + " live blocks of " + describe(c.size, c.alignment);
            check.that(resident < c.bound, what + ": " + std::to_string(resident / KiB) + " KiB resident, bound " +
                                               std::to_string(c.bound / KiB));
            for (void* p : blocks) thread_free(p, c.size, c.alignment);
        }
    });
}

// A live block above the cache that nobody wrote holds its header's small
// page and the one with the word before it, not the huge page that writing
// the header would fault in were its page advised; nor does writing the
// block's first byte (with an alignment up to 64, its first 64 bytes share
// the small page of the word before it). Any alignment, sizes of whole and
// part pages.
TEST(LargeHugePages, AnUntouchedBlockAboveTheCacheHoldsAFewSmallPages) {
    if (!huge_pages_can_be_faulted_in()) {
        GTEST_SKIP() << "transparent huge pages are off (or absent) in this kernel: these resident bounds cannot fail";
    }
    run_in_fresh_process(kDefaults, [](Checks& check) {
        for (std::size_t size : {20 * MiB, std::size_t{20000000}, 32 * MiB, 64 * MiB}) {
            for (std::size_t alignment : {std::size_t{16}, std::size_t{64}, 4 * KiB, 64 * KiB, 128 * KiB, MiB, 2 * MiB}) {
                constexpr int kLive = 10;
                std::vector<void*> blocks;
                for (int i = 0; i < kLive; ++i) {
                    void* p = thread_alloc(size, alignment);
                    check.that(p != nullptr, describe(size, alignment));
                    if (p == nullptr) return;
                    blocks.push_back(p);
                }
                const std::size_t untouched = resident_in_mappings(blocks);
                check.that(untouched <= kLive * 64 * KiB, describe(size, alignment) + ", untouched: " +
                                                              std::to_string(untouched / kLive / KiB) +
                                                              " KiB resident per block");
                if (alignment <= 64) {
                    for (void* p : blocks) *static_cast<volatile unsigned char*>(p) = 1;
                    const std::size_t written = resident_in_mappings(blocks);
                    check.that(written == untouched, describe(size, alignment) + ", first byte written: " +
                                                         std::to_string((written - untouched) / kLive / KiB) +
                                                         " KiB more per block");
                }
                for (void* p : blocks) thread_free(p, size, alignment);
            }
        }
    });
}

// Resident bytes of the mappings of `blocks`.
std::size_t resident_in_mappings(const std::vector<void*>& blocks) {
    std::size_t resident = 0;
    for (void* p : blocks) {
        const Mapping m = mapping_of(p);
        resident += resident_bytes(m.base, m.end);
    }
    return resident;
}

struct ReuseCase {
    std::size_t big_count, big_size;  // written in full, then freed: their mappings are cached
    std::size_t count, size;          // then these, live and written in full
    std::size_t bound;                // resident bytes of the live blocks' mappings
};

// A small block that takes a cached mapping of a longer block freed before
// holds about what it touches, not the pages the freed block wrote: a
// higher bin's mapping (12 MiB) or one of its own bin (1.9 MB), whatever the
// kernel's huge-page mode.
TEST(LargeReuse, ASmallBlockInAFreedBigBlocksMappingHoldsWhatItTouches) {
    const ReuseCase cases[] = {
        {1, 12 * MiB, 1, 9000, 256 * KiB},
        {16, 12 * MiB, 1000, 9000, 40 * MiB},
        {64, 1900000, 1000, 9000, 40 * MiB},
    };
    for (const ReuseCase& c : cases) {
        run_in_fresh_process(kDefaults, [&c](Checks& check) {
            std::vector<void*> blocks;
            for (std::size_t i = 0; i < c.big_count; ++i) blocks.push_back(thread_alloc(c.big_size, 64));
            for (void* p : blocks) {
                check.that(p != nullptr, describe(c.big_size, 64));
                if (p == nullptr) return;
                std::memset(p, 1, c.big_size);
            }
            for (void* p : blocks) thread_free(p, c.big_size, 64);
            blocks.clear();
            for (std::size_t i = 0; i < c.count; ++i) {
                void* p = thread_alloc(c.size, 64);
                check.that(p != nullptr, describe(c.size, 64));
                if (p == nullptr) return;
                std::memset(p, 1, c.size);
                blocks.push_back(p);
            }
            const std::size_t resident = resident_in_mappings(blocks);
            check.that(resident < c.bound, std::to_string(c.count) + " live blocks of " + describe(c.size, 64) +
                                               " after " + std::to_string(c.big_count) + " freed of " +
                                               std::to_string(c.big_size) + ": " + std::to_string(resident / KiB) +
                                               " KiB resident, bound " + std::to_string(c.bound / KiB));
            for (void* p : blocks) thread_free(p, c.size, 64);
        });
    }
}

std::size_t resident_past(const void* block, std::size_t size) {
    const Mapping m = mapping_of(block);
    return resident_bytes((addr(block) + size + 4 * KiB - 1) & ~(4 * KiB - 1), m.end);
}

// A cached mapping is taken for a block that reaches at least half as far
// into it as its blocks did, keeping their pages (no system call); a much
// shorter block gets a mapping of its own and leaves the cached one its
// pages, until requests have passed it over kPassesBeforeGivingBack times:
// the next one then takes it and gives back what lies past its end.
TEST(LargeReuse, AMuchShorterBlockLeavesACachedMappingItsPagesUntilItIsPassedOverLong) {
    run_in_fresh_process(kDefaults, [](Checks& check) {
        struct Step {
            std::size_t size;
            bool same_mapping;
        };
        const Step steps[] = {{12 * MiB, true}, {9 * MiB, true}, {7 * MiB, true},
                              {12 * MiB, true},  {3 * MiB, false}, {12 * MiB, true}};
        std::uintptr_t big = 0;
        for (const Step& s : steps) {
            const auto before = brannic_backend::counters();
            auto* p = static_cast<unsigned char*>(thread_alloc(s.size, 64));
            const auto after = brannic_backend::counters();
            check.that(p != nullptr, describe(s.size, 64));
            if (p == nullptr) return;
            const std::string what = describe(s.size, 64);
            if (big == 0) big = mapping_of(p).header;
            check.equal(mapping_of(p).header == big, s.same_mapping, what + ": in the first block's mapping");
            check.equal(after.decommit_calls, before.decommit_calls, what + ": nothing given back");
            if (s.same_mapping && s.size < 12 * MiB) {
                check.that(resident_past(p, s.size) >= 12 * MiB - s.size, what + ": pages past the block kept");
            }
            std::memset(p, 1, s.size);
            thread_free(p, s.size, 64);
        }
        // Live 9,000-byte blocks: each passes the cached mappings (12 and
        // 3 MiB) over, which keep their pages, until the last one takes one.
        const std::uintptr_t big_end = big + 64 * KiB + 12 * MiB;
        std::vector<void*> blocks;
        for (unsigned i = 0; i < brannic_arena::kPassesBeforeGivingBack; ++i) {
            const auto before = brannic_backend::counters();
            void* p = thread_alloc(9000, 64);
            const auto after = brannic_backend::counters();
            check.that(p != nullptr, "9000 bytes");
            if (p == nullptr) return;
            blocks.push_back(p);
            std::memset(p, 1, 9000);
            const bool last = i + 1 == brannic_arena::kPassesBeforeGivingBack;
            const std::string what = "9000-byte block " + std::to_string(i);
            check.equal(after.map_calls - before.map_calls, last ? 0u : 1u, what + ": mapped anew");
            check.equal(after.decommit_calls - before.decommit_calls, last ? 1u : 0u, what + ": pages given back");
            if (last) {
                const std::size_t past = resident_past(p, 9000);
                check.that(past <= 64 * KiB, what + ": " + std::to_string(past / KiB) + " KiB resident past it");
            } else {
                check.that(resident_bytes(big + 64 * KiB, big_end) >= 12 * MiB, what + ": 12 MiB kept");
            }
        }
        for (void* p : blocks) thread_free(p, 9000, 64);
    });
}

// Blocks of two lengths in turn, a few lengths live at once, or a size bin
// filled to its cap and then a block less than half as long in it, each
// written a byte per 4 KiB and freed: once every length has found a mapping
// in the cache, a cycle maps, gives back and faults in nothing (what the
// blocks' mappings hold stays the same, counted per mapping, so that the
// sanitizers' memory does not enter it).
TEST(LargeReuse, BlocksOfOtherLengthsInTurnFaultNothingInAgain) {
    // Each group's blocks live together, freed before the next group's.
    using Groups = std::vector<std::vector<std::size_t>>;
    const Groups cases[] = {
        {{12 * MiB}, {3 * MiB}},
        {{4 * MiB}, {1 * MiB}},
        {{3 * MiB / 2}, {200 * KiB}},
        {{9000}, {6 * MiB}, {100 * KiB}},
        {{64 * KiB, 4 * MiB, 512 * KiB, 2 * MiB, 128 * KiB, 1 * MiB, 3 * MiB, 256 * KiB}},
        {Groups::value_type(16, 13 * MiB), {6 * MiB}},
        {Groups::value_type(32, 5 * MiB), {2 * MiB}},
        {Groups::value_type(64, 1 * MiB), {64 * KiB}},
    };
    for (const Groups& c : cases) {
        run_in_fresh_process(kDefaults, [&c](Checks& check) {
            std::vector<unsigned char*> blocks;
            std::map<std::uintptr_t, std::uintptr_t> mappings;  // base to end, every mapping seen
            auto cycle = [&] {
                for (const auto& group : c) {
                    blocks.clear();
                    for (std::size_t size : group) {
                        auto* p = static_cast<unsigned char*>(thread_alloc(size, 64));
                        if (p == nullptr) std::abort();
                        mappings[mapping_of(p).base] = mapping_of(p).end;
                        for (std::size_t at = 0; at < size; at += 4 * KiB) p[at] = 1;
                        blocks.push_back(p);
                    }
                    for (std::size_t i = 0; i < group.size(); ++i) thread_free(blocks[i], group[i], 64);
                }
            };
            std::string what;
            for (const auto& group : c) {
                what += what.empty() ? "" : ", then";
                if (group.size() > 1 && std::count(group.begin(), group.end(), group.front()) == std::ssize(group)) {
                    what += ' ' + std::to_string(group.size()) + " x " + std::to_string(group.front());
                    continue;
                }
                for (std::size_t size : group) what += ' ' + std::to_string(size);
            }
            cycle();
            cycle();
            auto held = [&mappings] {
                std::size_t resident = 0;
                for (auto [base, end] : mappings) resident += resident_bytes(base, end);
                return resident;
            };
            const auto before = brannic_backend::counters();
            const std::size_t held_before = held();
            for (int i = 0; i < 10; ++i) cycle();
            const auto after = brannic_backend::counters();
            check.equal(after.map_calls - before.map_calls, 0u, what + ": mappings made");
            check.equal(after.decommit_calls - before.decommit_calls, 0u, what + ": pages given back");
            check.equal(held() / KiB, held_before / KiB, what + ": KiB resident in the blocks' mappings");
        });
    }
}

// A batch program, item after item: each of `threads` threads writes
// `count` blocks of `big` bytes live together and frees them (between them
// a size bin's worth, which fills the bin), then keeps a block of `kept`
// bytes of the same bin, written in full, after a temporary block of that
// size made and freed when `temporary`; the threads start each item
// together.
struct KeptCase {
    int threads;
    std::size_t count, big, kept;
    bool temporary = false;
};

const KeptCase kKeptCases[] = {
    {1, 64, 1900000, 9000},     {1, 64, 1900000, 100000},       {1, 64, 1 * MiB, 20000},
    {1, 32, 5 * MiB, 2 * MiB},  {1, 16, 13 * MiB, 6 * MiB},     {8, 8, 1 * MiB, 20000},
    {4, 16, 1900000, 9000},     {1, 64, 1900000, 9000, true},   {1, 16, 13 * MiB, 6 * MiB, true},
    {4, 16, 1900000, 9000, true},
};

std::string describe(const KeptCase& c) {
    return std::to_string(c.threads) + " x " + std::to_string(c.count) + " x " + std::to_string(c.big) +
           (c.temporary ? ", a temporary, then keeping " : ", keeping ") + std::to_string(c.kept);
}

// What a kept block may hold in its mapping: its own pages, the header's
// and the one before it, and what lies up to the allocator page boundary
// past its end.
constexpr std::size_t kept_bound(std::size_t kept) { return kept + 2 * 64 * KiB; }

// Checks that every kept block's mapping holds about what the block
// touches; `when` names the moment.
void check_kept_hold_what_they_touch(Checks& check, const KeptCase& c, const std::vector<std::vector<void*>>& kept,
                                     const std::string& when) {
    std::size_t worst = 0;
    for (const auto& of_thread : kept) {
        for (void* p : of_thread) {
            const Mapping m = mapping_of(p);
            worst = std::max(worst, resident_bytes(m.base, m.end));
        }
    }
    check.that(worst <= kept_bound(c.kept), describe(c) + ", " + when + ": a kept block's mapping holds " +
                                                std::to_string(worst / KiB) + " KiB, bound " +
                                                std::to_string(kept_bound(c.kept) / KiB));
}

struct KeptRun {
    std::vector<std::vector<void*>> kept;  // by thread
    // Big blocks of items after the first `settled` whose mapping no big
    // block of an earlier item had.
    std::size_t fresh_big_mappings = 0;
};

// Runs `items` items of `c`; `after_item(i, kept)` runs after item i
// (from 1) while every thread waits.
template <class F>
KeptRun run_kept_items(const KeptCase& c, int items, int settled, F after_item) {
    KeptRun run;
    auto& kept = run.kept;
    kept.resize(static_cast<std::size_t>(c.threads));
    std::set<std::uintptr_t> big_mappings;
    std::mutex big_mappings_lock;
    int item = 0;
    std::barrier step(c.threads, [&]() noexcept { after_item(++item, kept); });
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<unsigned char*> blocks;
            for (int i = 0; i < items; ++i) {
                blocks.clear();
                for (std::size_t b = 0; b < c.count; ++b) {
                    auto* p = static_cast<unsigned char*>(thread_alloc(c.big, 64));
                    if (p == nullptr) std::abort();
                    for (std::size_t at = 0; at < c.big; at += 4 * KiB) p[at] = 1;
                    blocks.push_back(p);
                }
                {
                    std::lock_guard hold(big_mappings_lock);
                    for (unsigned char* p : blocks) {
                        if (big_mappings.insert(mapping_of(p).base).second && i >= settled) ++run.fresh_big_mappings;
                    }
                }
                for (unsigned char* p : blocks) thread_free(p, c.big, 64);
                if (c.temporary) {
                    void* t = thread_alloc(c.kept, 64);
                    if (t == nullptr) std::abort();
                    std::memset(t, 3, c.kept);
                    thread_free(t, c.kept, 64);
                }
                void* p = thread_alloc(c.kept, 64);
                if (p == nullptr) std::abort();
                std::memset(p, 2, c.kept);
                kept[static_cast<std::size_t>(t)].push_back(p);
                step.arrive_and_wait();
            }
        });
    }
    for (auto& th : threads) th.join();
    return run;
}

// A block kept from a full bin holds what it touches, not the pages of the
// big block whose mapping it may have taken: after N items and after 2N
// alike, so that nothing grows with the items. On one thread the big blocks
// then come back to the mappings they had every item: none maps and faults
// in anew because a kept block holds one of theirs.
TEST(LargeKept, ABlockKeptFromAFullBinHoldsWhatItTouchesAndTheBinStaysFull) {
    constexpr int kItems = 4;  // N, after a first item that fills the cache
    for (const KeptCase& c : kKeptCases) {
        run_in_fresh_process(kDefaults, [&c](Checks& check) {
            const auto run = run_kept_items(c, 1 + 2 * kItems, 1 + kItems, [&](int item, const auto& kept_so_far) {
                if (item == 1 + kItems) check_kept_hold_what_they_touch(check, c, kept_so_far, "after N items");
            });
            check_kept_hold_what_they_touch(check, c, run.kept, "after 2N items");
            if (c.threads == 1) {
                check.equal(run.fresh_big_mappings, 0u, describe(c) + ", big blocks mapped anew over the last N items");
            }
            for (const auto& of_thread : run.kept) {
                for (void* p : of_thread) thread_free(p, c.kept, 64);
            }
        });
    }
}

// After big blocks are freed and small ones live, the big blocks' mappings
// and the small ones' together hold what the small blocks touch: the cache
// does not keep the big blocks' pages for mappings that the blocks of the
// moment pass over, in a higher bin (12 MiB) or their own (1.9 MB, a whole
// bin's cap of them). (Counted per mapping, so the sanitizers' memory does
// not enter it.)
TEST(LargeReuse, SmallBlocksAfterFreedBigOnesHoldWhatTheyTouchWithTheCachedMappings) {
    const std::pair<int, std::size_t> bigs[] = {{16, 12 * MiB}, {64, 1900000}};
    for (auto [big_count, big_size] : bigs) {
        run_in_fresh_process(kDefaults, [big_count, big_size](Checks& check) {
            std::vector<void*> blocks;
            for (int i = 0; i < big_count; ++i) blocks.push_back(thread_alloc(big_size, 64));
            std::map<std::uintptr_t, std::uintptr_t> mappings;  // base to end, every mapping seen
            for (void* p : blocks) {
                check.that(p != nullptr, describe(big_size, 64));
                if (p == nullptr) return;
                std::memset(p, 1, big_size);
                mappings[mapping_of(p).base] = mapping_of(p).end;
            }
            for (void* p : blocks) thread_free(p, big_size, 64);
            blocks.clear();
            for (int i = 0; i < 1000; ++i) {
                void* p = thread_alloc(9000, 64);
                check.that(p != nullptr, "9000 bytes");
                if (p == nullptr) return;
                std::memset(p, 1, 9000);
                blocks.push_back(p);
                mappings[mapping_of(p).base] = mapping_of(p).end;
            }
            // The big blocks' mappings stay mapped: cached (each as many
            // as its bin's cap) or taken by the small blocks.
            std::size_t resident = 0;
            for (auto [base, end] : mappings) resident += resident_bytes(base, end);
            check.that(resident < 40 * MiB, std::to_string(big_count) + " freed blocks of " + describe(big_size, 64) +
                                                ", then 1,000 live of 9,000 B: " + std::to_string(resident / KiB) +
                                                " KiB resident in all their mappings");
            for (void* p : blocks) thread_free(p, 9000, 64);
        });
    }
}

// The first mapping of the process, whichever path makes it, is made with
// the options read: with the hint off no block is advised, and touching one
// byte in every 2 MiB of many large blocks costs small pages only.
TEST(LargeHugePages, OptionsHoldFromTheFirstMappingWhicheverPathMakesIt) {
    enum class First { Large, Small, IdleSweep, SmallOnAnotherThread };
    for (First first : {First::Large, First::Small, First::IdleSweep, First::SmallOnAnotherThread}) {
        SCOPED_TRACE(static_cast<int>(first));
        run_in_fresh_process(
            {{"BRANNIC_ENABLE_HUGEPAGE_HINT", "0"}, {"BRANNIC_MAX_RETAINED_SEGMENTS", "3"}},
            [first](Checks& check) {
                using namespace brannic_core::options;
                check.equal(brannic_backend::counters().map_calls, 0u, "nothing mapped at the start");
                check.that(!OPTIONS_INIT.load(), "options unread at the start");
                std::vector<std::pair<unsigned char*, std::size_t>> blocks;
                switch (first) {
                    case First::Large:
                        blocks.emplace_back(static_cast<unsigned char*>(thread_alloc(12 * MiB, 64)), 12 * MiB);
                        break;
                    case First::Small: thread_free(thread_alloc(64, 64), 64, 64); break;
                    case First::IdleSweep: brannic_local::periodic_defragmentation_sweep(); break;
                    case First::SmallOnAnotherThread:
                        std::thread([] { thread_free(thread_alloc(64, 64), 64, 64); }).join();
                        break;
                }
                check.that(brannic_backend::counters().map_calls > 0, "the first step mapped");
                check.that(OPTIONS_INIT.load(), "options read");
                check.that(!ENABLE_HUGEPAGE_HINT.load(), "huge-page hint off");
                check.equal(MAX_RETAINED_SEGMENTS.load(), 3u, "segments retained");
                // Blocks with no whole 2 MiB page, and blocks with several.
                for (int i = 0; i < 200; ++i) {
                    blocks.emplace_back(static_cast<unsigned char*>(thread_alloc(3000000, 64)), 3000000);
                }
                for (int i = 0; i < 15; ++i) {
                    blocks.emplace_back(static_cast<unsigned char*>(thread_alloc(12 * MiB, 64)), 12 * MiB);
                }
                const auto vmas = read_vmas();
                std::size_t resident = 0;
                for (auto [p, size] : blocks) {
                    check.that(p != nullptr, "allocated");
                    if (p == nullptr) return;
                    for (std::size_t at = 0; at < size; at += kSegmentSize) p[at] = 1;
                    p[size - 1] = 1;
                    const Mapping m = mapping_of(p);
                    check.that(!flagged(vmas, m.base, m.end, "hg", false), "no mapping advised for huge pages");
                    resident += resident_bytes(m.base, m.end);
                }
                check.that(resident < 40 * MiB, std::to_string(resident / KiB) + " KiB resident, bound 40 MiB");
                for (auto [p, size] : blocks) thread_free(p, size, 64);
            });
    }
}

// The allocation that reads the options is itself profiled when they turn
// profiling on, large or small.
TEST(LargeHugePages, TheFirstAllocationIsRecordedWhenTheOptionsTurnOnTheLeakDetector) {
    for (const std::size_t size : {std::size_t{100000}, std::size_t{64}}) {
        run_in_fresh_process({{"BRANNIC_LEAK_DETECTOR", "1"}}, [size](Checks& check) {
            void* p = thread_alloc(size, 64);
            check.that(brannic_prof::profiling_or_hooks_active(), "leak detector on");
            const auto sample = brannic_prof::testing::sample_at(p);
            check.that(sample.has_value(), "first block of " + std::to_string(size) + " bytes recorded");
            if (sample) check.equal(sample->size, size, "recorded size");
            thread_free(p, size, 64);
            check.that(!brannic_prof::testing::sample_at(p).has_value(), "record gone after the free");
        });
    }
}

}  // namespace
