/*
 * Builds the default configuration from corvath's logical processor count, raised to at least 1 so
 * that a zero count still gives one worker.
 */
#include "sorvan_core/config.hpp"

#include <algorithm>

#include "corvath/topology.hpp"

namespace sorvan_core::executor::config {

ExecutorConfig ExecutorConfig::defaults() {
    const auto processors = static_cast<std::size_t>(std::max<std::uint64_t>(1, corvath::logical_processor_count()));
    ExecutorConfig config;
    config.worker_count = processors;
    // Integer division: below 4 processors the quarter would be 0, and 8 processors give 2.
    config.secondary_count = processors < 4 ? 1 : processors / 4;
    return config;
}

}  // namespace sorvan_core::executor::config
