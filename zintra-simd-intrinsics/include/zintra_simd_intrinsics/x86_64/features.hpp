#pragma once
// The processor features the SIMD kernels choose by, detected once per
// process. A feature counts only when the operating system also saves the
// registers it needs across context switches.

namespace zintra_simd_intrinsics::x86_64::features {

struct CpuFeatures {
    bool avx512f;
    bool avx2;
    bool fma;
};

// Detected on first use and cached; later calls read the cache.
const CpuFeatures& detected() noexcept;

}  // namespace zintra_simd_intrinsics::x86_64::features
