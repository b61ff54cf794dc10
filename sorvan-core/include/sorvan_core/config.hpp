#pragma once
// The executor's configuration record.

#include <cstddef>
#include <string>

namespace sorvan_core::executor::config {

struct ExecutorConfig {
    std::string thread_name_prefix = "sorvan-worker";
    // Worker threads of the scheduler.
    std::size_t worker_count = 1;
    // Stored for callers that size a second, smaller pool; the runtime does not read it.
    std::size_t secondary_count = 1;

    // Worker count = processors available to the process; the secondary count
    // a quarter of them, at least 1.
    static ExecutorConfig defaults();
};

}  // namespace sorvan_core::executor::config

namespace sorvan_core {
using executor::config::ExecutorConfig;
}  // namespace sorvan_core
