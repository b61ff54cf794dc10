#pragma once
// Which instruction set the dispatchers run: AVX-512F when present, else AVX2
// with FMA (both needed), else the portable code. The choice follows the
// processor's features, detected once per process; every dispatcher call
// reads the cached choice again.

#include <cstdint>
#include <string_view>

namespace zintra_simd::dispatch {

enum class Instance : std::uint8_t {
    Avx512f,
    Avx2Fma,
    Portable,
};

std::string_view instance_name(Instance instance) noexcept;

// The instance the processor's features select.
Instance detected_instance() noexcept;

// Whether this processor and operating system can run the instance.
bool instance_supported(Instance instance) noexcept;

// The instance the dispatchers use now.
Instance active_instance() noexcept;

}  // namespace zintra_simd::dispatch
