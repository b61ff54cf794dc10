#pragma once
// Runs the entry of the active instance; the portable kernel is called
// directly.

#include "zintra_simd/dispatch/instance.hpp"

namespace zintra_simd::dispatch {

template <auto Avx512fEntry, auto Avx2FmaEntry, auto PortableKernel, class... Args>
inline auto route(Args... args) {
    switch (active_instance()) {
        case Instance::Avx512f: return Avx512fEntry(args...);
        case Instance::Avx2Fma: return Avx2FmaEntry(args...);
        case Instance::Portable: break;
    }
    return PortableKernel(args...);
}

}  // namespace zintra_simd::dispatch
