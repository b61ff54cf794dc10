/*
 * Detects AVX, FMA, AVX2 and AVX-512F from CPUID and confirms through XCR0 that the operating
 * system saves the matching registers, caching the result on first call. Without OSXSAVE, AVX or
 * saved ymm state nothing is reported, and AVX-512F also needs the zmm state saved.
 */
#include "zintra_simd_intrinsics/x86_64/features.hpp"

#include <cpuid.h>

#include <cstdint>

namespace zintra_simd_intrinsics::x86_64::features {

namespace {

// XCR0 state components: SSE and AVX registers; then the AVX-512 opmask,
// upper halves of zmm0-15 and zmm16-31.
constexpr std::uint64_t XCR0_YMM = 0x6;
constexpr std::uint64_t XCR0_ZMM = 0xE6;

std::uint64_t read_xcr0() noexcept {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    // xgetbv with ecx 0 returns XCR0 split across edx:eax; it runs only after CPUID reports
    // OSXSAVE.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
}

CpuFeatures detect() noexcept {
    CpuFeatures f{false, false, false};
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    const bool fma = (ecx & bit_FMA) != 0;
    if (!osxsave || !avx) return f;
    const std::uint64_t xcr0 = read_xcr0();
    const bool ymm_saved = (xcr0 & XCR0_YMM) == XCR0_YMM;
    const bool zmm_saved = (xcr0 & XCR0_ZMM) == XCR0_ZMM;
    if (!ymm_saved) return f;
    f.fma = fma;
    // Leaf 7 is read only when the processor reports it; otherwise avx2 and avx512f stay false
    // while fma may already be set.
    if (__get_cpuid_max(0, nullptr) >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        f.avx2 = (ebx & bit_AVX2) != 0;
        f.avx512f = zmm_saved && (ebx & bit_AVX512F) != 0;
    }
    return f;
}

}  // namespace

const CpuFeatures& detected() noexcept {
    // A function-local static is initialised once, thread-safely, so detection runs on the first
    // call only.
    static const CpuFeatures features = detect();
    return features;
}

}  // namespace zintra_simd_intrinsics::x86_64::features
