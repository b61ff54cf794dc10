#pragma once
// For tests and benchmarks only: make every dispatcher run one instance, so
// that a machine with AVX-512F exercises all three.

#include "zintra_simd/dispatch/instance.hpp"

namespace zintra_simd::dispatch::testing {

// False, and nothing changes, when this processor cannot run the instance.
bool force_instance(Instance instance) noexcept;

// Back to the instance the processor's features select.
void clear_forced_instance() noexcept;

// Forces an instance for its lifetime (check `forced()`), then clears it.
class ScopedInstance {
public:
    explicit ScopedInstance(Instance instance) noexcept : forced_(force_instance(instance)) {}
    ~ScopedInstance() { clear_forced_instance(); }
    ScopedInstance(const ScopedInstance&) = delete;
    ScopedInstance& operator=(const ScopedInstance&) = delete;
    bool forced() const noexcept { return forced_; }

private:
    bool forced_;
};

}  // namespace zintra_simd::dispatch::testing
