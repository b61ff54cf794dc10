#include "brannic_prof/prof.hpp"

#include <mutex>

#include "brannic_core/options.hpp"

namespace brannic_prof {

std::atomic<bool> PROFILING_OR_HOOKS_ACTIVE{false};
std::atomic<std::uint64_t> SAMPLE_INTERVAL{brannic_core::options::kDefaultSampleInterval};

namespace {

std::atomic<bool> PROFILING_ACTIVE{false};
std::atomic<bool> LEAK_DETECTOR_ACTIVE{false};
constinit std::mutex UPDATE_LOCK;

void recompute_summary() noexcept {
    PROFILING_OR_HOOKS_ACTIVE.store(
        PROFILING_ACTIVE.load(std::memory_order_relaxed) || LEAK_DETECTOR_ACTIVE.load(std::memory_order_relaxed),
        std::memory_order_release);
}

}  // namespace

void enable_profiling(std::uint64_t interval) noexcept {
    std::lock_guard<std::mutex> guard(UPDATE_LOCK);
    SAMPLE_INTERVAL.store(interval, std::memory_order_relaxed);
    PROFILING_ACTIVE.store(true, std::memory_order_relaxed);
    recompute_summary();
}

void enable_leak_detector() noexcept {
    std::lock_guard<std::mutex> guard(UPDATE_LOCK);
    LEAK_DETECTOR_ACTIVE.store(true, std::memory_order_relaxed);
    recompute_summary();
}

bool profiling_active() noexcept { return PROFILING_ACTIVE.load(std::memory_order_relaxed); }
bool leak_detector_active() noexcept { return LEAK_DETECTOR_ACTIVE.load(std::memory_order_relaxed); }

void allocation_check(void* block, std::size_t size) noexcept { on_alloc_cold(block, size); }

void on_alloc_cold(void*, std::size_t) noexcept {}

void record_free_profile(void*, const brannic_core::Page*, std::size_t) noexcept {}

}  // namespace brannic_prof
