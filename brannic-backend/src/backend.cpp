/*
 * Wraps mmap, munmap and madvise for UnixBackend and tallies the calls that reach the kernel in
 * one set of relaxed atomic counters, which counters() copies field by field. Allocation first
 * consumes any failure armed by testing::fail_next_mappings, so a test can make mappings return
 * null without asking the kernel. mapped_bytes rises with each mapping, along with its peak, and
 * falls only when munmap succeeds.
 */
#include "brannic_backend/backend.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>

#include "brannic_core/options.hpp"
#include "brannic_core/poison.hpp"

namespace brannic_backend {

namespace {

// Mirrors Counters, plus failures_to_inject, which counters() does not copy out.
struct AtomicCounters {
    std::atomic<std::uint64_t> map_calls{0};
    std::atomic<std::uint64_t> unmap_calls{0};
    std::atomic<std::uint64_t> decommit_calls{0};
    std::atomic<std::uint64_t> decommit_bytes{0};
    std::atomic<std::uint64_t> advise_calls{0};
    std::atomic<std::uint64_t> mapped_bytes{0};
    std::atomic<std::uint64_t> peak_mapped_bytes{0};
    std::atomic<std::uint64_t> failures_to_inject{0};
};

constinit AtomicCounters g_counters;

// Adds the length, then raises the peak to the new total. A failed CAS reloads peak, and the loop
// stops once peak is at least the total: with peak 8 MiB and a total of 10 MiB, it sets 10 MiB.
void note_mapped(std::size_t length) noexcept {
    std::uint64_t now = g_counters.mapped_bytes.fetch_add(length, std::memory_order_relaxed) + length;
    std::uint64_t peak = g_counters.peak_mapped_bytes.load(std::memory_order_relaxed);
    while (now > peak &&
           !g_counters.peak_mapped_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// Takes one armed failure per call: with n at 2, two calls return true and the third returns
// false. A failed CAS reloads n.
bool take_injected_failure() noexcept {
    std::uint64_t n = g_counters.failures_to_inject.load(std::memory_order_relaxed);
    while (n != 0) {
        if (g_counters.failures_to_inject.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

// A null or empty range returns false and is not counted; otherwise the call is counted even if
// madvise fails.
bool advise(void* address, std::size_t length, int advice) noexcept {
    if (address == nullptr || length == 0) return false;
    g_counters.advise_calls.fetch_add(1, std::memory_order_relaxed);
    return ::madvise(address, length, advice) == 0;
}

}  // namespace

void* UnixBackend::allocate(std::size_t length) noexcept {
    // A zero length returns before it consumes an injected failure.
    if (length == 0 || take_injected_failure()) return nullptr;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    g_counters.map_calls.fetch_add(1, std::memory_order_relaxed);
    note_mapped(length);
    return p;
}

bool UnixBackend::advise_huge_pages(void* address, std::size_t length) noexcept {
    if (!brannic_core::options::ENABLE_HUGEPAGE_HINT.load(std::memory_order_relaxed)) return false;
    return advise(address, length, MADV_HUGEPAGE);
}

bool UnixBackend::keep_small_pages(void* address, std::size_t length) noexcept {
    return advise(address, length, MADV_NOHUGEPAGE);
}

bool UnixBackend::decommit(void* address, std::size_t length) noexcept {
    if (address == nullptr || length == 0) return false;
    g_counters.decommit_calls.fetch_add(1, std::memory_order_relaxed);
    g_counters.decommit_bytes.fetch_add(length, std::memory_order_relaxed);
    // On private anonymous memory, MADV_DONTNEED makes the range read back as zeros when it is
    // next touched.
    return ::madvise(address, length, MADV_DONTNEED) == 0;
}

// Counted under the decommit counters.
bool UnixBackend::page_reset(void* address, std::size_t length) noexcept { return decommit(address, length); }

bool UnixBackend::deallocate(void* address, std::size_t length) noexcept {
    if (address == nullptr) return false;
    // Whoever maps these addresses next must not inherit our poisoning. Not
    // after the unmap: another thread's mapping may take the range at once.
    brannic_core::unpoison(address, length);
    if (::munmap(address, length) != 0) return false;
    g_counters.unmap_calls.fetch_add(1, std::memory_order_relaxed);
    g_counters.mapped_bytes.fetch_sub(length, std::memory_order_relaxed);
    return true;
}

bool install_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
    return ::pthread_atfork(prepare, parent, child) == 0;
}

Counters counters() noexcept {
    Counters c;
    c.map_calls = g_counters.map_calls.load(std::memory_order_relaxed);
    c.unmap_calls = g_counters.unmap_calls.load(std::memory_order_relaxed);
    c.decommit_calls = g_counters.decommit_calls.load(std::memory_order_relaxed);
    c.decommit_bytes = g_counters.decommit_bytes.load(std::memory_order_relaxed);
    c.advise_calls = g_counters.advise_calls.load(std::memory_order_relaxed);
    c.mapped_bytes = g_counters.mapped_bytes.load(std::memory_order_relaxed);
    c.peak_mapped_bytes = g_counters.peak_mapped_bytes.load(std::memory_order_relaxed);
    return c;
}

namespace testing {
void fail_next_mappings(std::uint64_t count) noexcept {
    // Replaces any count still armed instead of adding to it.
    g_counters.failures_to_inject.store(count, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace brannic_backend
