#pragma once
// The process-wide runtime: created on first use, never destroyed. It
// follows the global executor, which a forked child builds anew.

#include <memory>

#include "sorvan_executor/hybrid.hpp"

namespace sorvan::global {

struct Sorvan {
    std::shared_ptr<sorvan_executor::HybridExecutor> executor;
};

// The global runtime, creating it (and the global executor with its worker
// threads) on the first call; concurrent first callers wait for it.
const Sorvan& global();

}  // namespace sorvan::global
