#include "sorvan/global.hpp"

#include <atomic>

namespace sorvan::global {

const Sorvan& global() {
    // Follows the global executor, which a forked child builds anew. Records
    // are never freed (the workers outlive every static destructor); the
    // parent's stays behind, unused, in a child.
    static constinit std::atomic<const Sorvan*> cell{nullptr};
    const sorvan_executor::HybridExecutor* current = &sorvan_executor::global();
    const Sorvan* seen = cell.load(std::memory_order_acquire);
    while (seen == nullptr || seen->executor.get() != current) {
        const auto* fresh = new Sorvan{sorvan_executor::shared()};
        if (cell.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return *fresh;
        }
        delete fresh;  // another thread published first
    }
    return *seen;
}

}  // namespace sorvan::global
