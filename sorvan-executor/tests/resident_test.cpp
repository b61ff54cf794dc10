// What an idle executor keeps resident. Its workers' deque storage comes
// from the allocator's large path, one mapping per array; measured in a
// fresh process, so that nothing else this test binary did is counted.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

#include "brannic_test/fresh_process.hpp"
#include "sorvan_executor/hybrid.hpp"

namespace {

using brannic_test::Checks;
using brannic_test::run_in_fresh_process;

constexpr std::size_t MiB = std::size_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep state of their own for every thread (measured: 6 MiB
// in all under the address sanitizer, 25 MiB under the thread sanitizer).
// Still well below a huge page per deque (56 MiB without a sanitizer).
constexpr std::size_t kEightWorkersBound = 48 * MiB;
#else
constexpr std::size_t kEightWorkersBound = 8 * MiB;
#endif

std::size_t resident_bytes() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(ExecutorResident, EightWorkersHoldUnderEightMebibytes) {
    run_in_fresh_process({{"BRANNIC_ENABLE_HUGEPAGE_HINT", nullptr}}, [](Checks& check) {
        const std::size_t before = resident_bytes();
        auto executor = sorvan_executor::ExecutorBuilder::build(8, 1);
        check.that(executor.ok(), "executor built");
        if (!executor.ok()) return;
        // Every worker has started and taken part in a loop.
        std::atomic<std::size_t> ran{0};
        const auto status = executor.value()->scheduler().for_each_indexed(
            sorvan_core::Priority::Normal, std::nullopt, 256, [&](std::size_t) { ran.fetch_add(1); });
        check.that(status.ok() && ran.load() == 256, "loop ran");
        const std::size_t grown = resident_bytes() - before;
        check.that(grown < kEightWorkersBound, "8 workers: " + std::to_string(grown >> 10) + " KiB resident, bound " +
                                                   std::to_string(kEightWorkersBound >> 10) + " KiB");
    });
}

}  // namespace
