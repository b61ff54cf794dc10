/*
 * Backs the deque's slot arrays. Each Array takes one 64-byte-aligned block from the brannic_local
 * thread heap, holding capacity × words 64-bit words, and constructs a zeroed atomic in each word.
 * The byte count is recomputed with the same overflow check on free, so thread_free gets the size
 * and alignment the block was allocated with.
 */
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "brannic_local/heap.hpp"
#include "sorvan_scheduler/chase_lev.hpp"
#include "support/checked.hpp"

namespace sorvan_scheduler::deque::chase_lev::storage {

namespace {

constexpr std::size_t kAlign = 64;

std::size_t layout_bytes(std::size_t capacity, std::size_t words, const char* invariant) {
    const auto bytes = support::checked_mul(capacity, words * sizeof(std::uint64_t));
    // Overflow in capacity × words × 8, or a size within kAlign of the ptrdiff_t maximum, raises
    // the fault named by invariant; for example, 16 slots of 2 words give 256 bytes.
    if (!bytes || *bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) - kAlign)
        support::raise_fault(invariant);
    return *bytes;
}

}  // namespace

void* allocate_block(std::size_t bytes) {
    void* block = brannic_local::thread_alloc(bytes, kAlign);
    if (!block) std::abort();
    return block;
}

void free_block(void* block, std::size_t bytes) noexcept { brannic_local::thread_free(block, bytes, kAlign); }

Array::Array(std::size_t capacity, std::size_t words) : capacity_(capacity), stride_(words) {
    // slot() wraps indices by masking with capacity - 1, which only works for a power of two.
    support::fault_unless(std::has_single_bit(capacity), "deque capacity must be a power of two");
    const std::size_t bytes = layout_bytes(capacity, words, "invariant: deque capacity has a valid allocation layout");
    void* block = allocate_block(bytes);
    words_ = static_cast<std::atomic<std::uint64_t>*>(block);
    for (std::size_t i = 0; i < capacity * words; ++i) new (words_ + i) std::atomic<std::uint64_t>(0);
}

Array::~Array() {
    const std::size_t bytes =
        layout_bytes(capacity_, stride_, "invariant: allocated deque capacity retains a valid layout");
    free_block(words_, bytes);
}

}  // namespace sorvan_scheduler::deque::chase_lev::storage
