#pragma once
// The process-wide runtime: created once on first use, never destroyed.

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
