#include "brannic_core/options.hpp"
#include "brannic_decay/decay.hpp"
#include "brannic_prof/prof.hpp"
#include "heap_state.hpp"

namespace brannic_local::internal {

bool init_options_from_env() noexcept {
    using namespace brannic_core::options;
    if (OPTIONS_INIT.exchange(true, std::memory_order_acq_rel)) return false;
    const Settings s = read_settings_from_env();
    if (s.max_retained_segments) MAX_RETAINED_SEGMENTS.store(*s.max_retained_segments, std::memory_order_relaxed);
    if (s.enable_hugepage_hint) ENABLE_HUGEPAGE_HINT.store(*s.enable_hugepage_hint, std::memory_order_relaxed);
    if (s.purge_cadence_ms) {
        PURGE_CADENCE_MS.store(*s.purge_cadence_ms, std::memory_order_relaxed);
        if (*s.purge_cadence_ms != 0) brannic_decay::init_decay_engine();
    }
    if (s.profiling_interval) brannic_prof::enable_profiling(*s.profiling_interval);
    if (s.leak_detector) brannic_prof::enable_leak_detector();
    return true;
}

}  // namespace brannic_local::internal
