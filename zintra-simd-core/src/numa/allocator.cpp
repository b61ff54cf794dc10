/*
 * Frees a block for the node-aware path: advances the shared allocation generation, then returns
 * the block with its size and alignment to the thread-local heap.
 */
#include "zintra_simd_core/numa/allocator.hpp"

#include "brannic_local/heap.hpp"
#include "zintra_simd_core/numa/locality.hpp"

namespace zintra_simd_core::numa::allocator {

void BrannicNumaAllocator::dealloc_on_node(void* block, BlockLayout layout, NumaNodeId) noexcept {
    locality::bump_alloc_generation();
    brannic_local::thread_free(block, layout.size, layout.align);
}

}  // namespace zintra_simd_core::numa::allocator
