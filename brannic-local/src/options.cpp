#include "brannic_core/options.hpp"
#include "brannic_decay/decay.hpp"
#include "brannic_prof/prof.hpp"
#include "heap_state.hpp"

namespace brannic_local::internal {

bool init_options_from_env() noexcept {
    using namespace brannic_core::options;
    if (OPTIONS_INIT.load(std::memory_order_acquire)) return false;
    // Every thread that comes here before the flag is set stores the same
    // values before it goes on to map, so none maps with the defaults; only
    // the one that sets the flag starts what the options ask for.
    const Settings s = read_settings_from_env();
    if (s.max_retained_segments) MAX_RETAINED_SEGMENTS.store(*s.max_retained_segments, std::memory_order_relaxed);
    if (s.enable_hugepage_hint) ENABLE_HUGEPAGE_HINT.store(*s.enable_hugepage_hint, std::memory_order_relaxed);
    if (s.purge_cadence_ms) PURGE_CADENCE_MS.store(*s.purge_cadence_ms, std::memory_order_relaxed);
    if (OPTIONS_INIT.exchange(true, std::memory_order_acq_rel)) return false;
    if (s.purge_cadence_ms.value_or(0) != 0) brannic_decay::init_decay_engine();
    if (s.profiling_interval) brannic_prof::enable_profiling(*s.profiling_interval);
    if (s.leak_detector) brannic_prof::enable_leak_detector();
    return true;
}

}  // namespace brannic_local::internal
