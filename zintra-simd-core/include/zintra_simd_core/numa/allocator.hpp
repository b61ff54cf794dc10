#pragma once
// Node-aware release of blocks that the allocator handed out.

#include <concepts>
#include <cstddef>

#include "corvath/law.hpp"

namespace zintra_simd_core::numa::allocator {

using corvath::NumaNodeId;

// Byte size and alignment of a block, exactly as it was allocated.
struct BlockLayout {
    std::size_t size;
    std::size_t align;
};

template <class A>
concept NumaAllocator = requires(void* block, BlockLayout layout, NumaNodeId node) {
    { A::dealloc_on_node(block, layout, node) } -> std::same_as<void>;
};

// Backed by the system allocator, whose free already routes a block to the
// heap or node that owns it, so the node needs no handling here.
struct BrannicNumaAllocator {
    static void dealloc_on_node(void* block, BlockLayout layout, NumaNodeId node) noexcept;
};

static_assert(NumaAllocator<BrannicNumaAllocator>);

}  // namespace zintra_simd_core::numa::allocator
