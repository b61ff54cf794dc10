/*
 * Holds the dispatchers' choice in one process-wide atomic byte. active_instance fills it lazily
 * from the detected features on its first read, and force_instance and clear_forced_instance
 * overwrite it. Relaxed ordering is enough because the byte guards no other data and every store
 * writes a whole valid value.
 */
#include "zintra_simd/dispatch/instance.hpp"

#include <atomic>

#include "zintra_simd/dispatch/testing.hpp"
#include "zintra_simd_intrinsics/x86_64/features.hpp"

namespace zintra_simd::dispatch {

namespace {

// Lies outside the enumerators' values 0 to 2, so it marks a choice not yet made.
constexpr std::uint8_t NOT_CHOSEN = 0xFF;

// The choice the dispatchers read on every call: written once from the
// detected features (every thread that races here writes the same value),
// or by a test that forces an instance.
std::atomic<std::uint8_t> active{NOT_CHOSEN};

}  // namespace

std::string_view instance_name(Instance instance) noexcept {
    switch (instance) {
        case Instance::Avx512f: return "avx512f";
        case Instance::Avx2Fma: return "avx2_fma";
        case Instance::Portable: return "portable";
    }
    return "unknown";
}

Instance detected_instance() noexcept {
    const auto& f = zintra_simd_intrinsics::x86_64::features::detected();
    // Tested first, so a processor with both sets gets Avx512f; AVX2 without FMA falls through to
    // Portable.
    if (f.avx512f) return Instance::Avx512f;
    if (f.avx2 && f.fma) return Instance::Avx2Fma;
    return Instance::Portable;
}

bool instance_supported(Instance instance) noexcept {
    const auto& f = zintra_simd_intrinsics::x86_64::features::detected();
    switch (instance) {
        case Instance::Avx512f: return f.avx512f;
        case Instance::Avx2Fma: return f.avx2 && f.fma;
        case Instance::Portable: return true;
    }
    return false;
}

Instance active_instance() noexcept {
    std::uint8_t v = active.load(std::memory_order_relaxed);
    if (v == NOT_CHOSEN) {
        v = static_cast<std::uint8_t>(detected_instance());
        active.store(v, std::memory_order_relaxed);
    }
    return static_cast<Instance>(v);
}

namespace testing {

bool force_instance(Instance instance) noexcept {
    if (!instance_supported(instance)) return false;
    active.store(static_cast<std::uint8_t>(instance), std::memory_order_relaxed);
    return true;
}

void clear_forced_instance() noexcept {
    // Stores the detected value rather than NOT_CHOSEN, so the next read skips detection.
    active.store(static_cast<std::uint8_t>(detected_instance()), std::memory_order_relaxed);
}

}  // namespace testing

}  // namespace zintra_simd::dispatch
