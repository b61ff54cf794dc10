// Interim: the entry points forward to the C library until the segment heap lands.
#include "brannic_local/heap.hpp"

#include <cstdlib>

namespace brannic_local {

void* thread_alloc(std::size_t size, std::size_t alignment) noexcept {
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    std::size_t align = alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment;
    std::size_t rounded = (size + align - 1) / align * align;
    if (rounded < size) return nullptr;
    return std::aligned_alloc(align, rounded);
}

void thread_free(void* block, std::size_t, std::size_t) noexcept { std::free(block); }

void periodic_defragmentation_sweep() noexcept {}

}  // namespace brannic_local
