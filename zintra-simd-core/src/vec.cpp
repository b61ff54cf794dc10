/*
 * Allocates, moves and frees AlignedVec's aligned storage from the thread-local heap, instantiated
 * here for float at 64 bytes so all code for it lives in this unit. with_capacity sizes the block
 * through checked_block_bytes and leaves length 0; set_len then exposes a prefix. A vector owns at
 * most one block: moves hand it over and leave the source empty with a dangling pointer, and
 * release frees it once, advancing the shared allocation generation before the free.
 */
#include "zintra_simd_core/vec.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <utility>

#include "brannic_local/heap.hpp"
#include "support/checked.hpp"
#include "support/fault.hpp"
#include "zintra_simd_core/numa/locality.hpp"

namespace zintra_simd_core::vec {

namespace {

// A block of `bytes` bytes with the given alignment must stay addressable
// with a signed offset once rounded up to the alignment.
std::size_t checked_block_bytes(std::size_t capacity, std::size_t elem_size, std::size_t align) {
    // capacity * elem_size must not wrap: with 4-byte floats, 2^62 elements give 2^64 bytes and
    // raise "Capacity overflow".
    const auto bytes = support::checked_mul(capacity, elem_size);
    if (!bytes) support::raise_fault("Capacity overflow");
    // With align 64 the limit is PTRDIFF_MAX - 63 = 2^63 - 64 on a 64-bit target, so 2^61 - 16
    // floats are the most accepted and 2^61 - 15 floats (2^63 - 60 bytes) are refused.
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) - (align - 1);
    if (*bytes > limit) support::raise_fault("align is power-of-2, size validated by checked_mul");
    return *bytes;
}

// Prints the request and aborts instead of throwing; the death test matches this message.
[[noreturn]] void allocation_failed(std::size_t bytes, std::size_t align) {
    std::fprintf(stderr, "memory allocation of %zu bytes (alignment %zu) failed\n", bytes, align);
    std::abort();
}

// The default constructor and moved-from vectors point here, so data() is non-null and aligned
// with no storage; release tells this state apart by cap_ == 0.
template <class T>
T* dangling() noexcept {
    // Non-null and aligned for T, never dereferenced.
    return reinterpret_cast<T*>(alignof(T));
}

}  // namespace

template <class T, class A>
AlignedVec<T, A> AlignedVec<T, A>::with_capacity(std::size_t capacity) {
    // Starts from the default state, so a zero capacity returns it unchanged: dangling pointer,
    // nothing allocated, no generation counted.
    AlignedVec v;
    if (capacity == 0) return v;
    const std::size_t bytes = checked_block_bytes(capacity, sizeof(T), A::ALIGN);
    // Allocating does not advance the generation; only release does.
    void* block = brannic_local::thread_alloc(bytes, A::ALIGN);
    // A null block means the heap could not serve the request; the process ends rather than
    // returning an empty vector.
    if (block == nullptr) allocation_failed(bytes, A::ALIGN);
    v.ptr_ = static_cast<T*>(block);
    // Only the capacity is set; len_ stays 0 until set_len, and node_ stays empty, so release
    // later takes the thread_free path.
    v.cap_ = capacity;
    return v;
}

template <class T, class A>
AlignedVec<T, A>::AlignedVec() noexcept : ptr_(dangling<T>()) {}

// Takes every field and resets the source to the default state, so its later release finds cap_ 0
// and frees nothing; align_ is copied as it is A::ALIGN on both.
template <class T, class A>
AlignedVec<T, A>::AlignedVec(AlignedVec&& other) noexcept
    : ptr_(std::exchange(other.ptr_, dangling<T>())),
      len_(std::exchange(other.len_, 0)),
      cap_(std::exchange(other.cap_, 0)),
      align_(other.align_),
      node_(std::exchange(other.node_, std::nullopt)) {}

template <class T, class A>
AlignedVec<T, A>& AlignedVec<T, A>::operator=(AlignedVec&& other) noexcept {
    // The self check keeps x = std::move(x) from freeing the block it would then take back from
    // itself.
    if (this != &other) {
        // The current block is freed before taking over, so assignment never leaks the target's
        // storage.
        release();
        ptr_ = std::exchange(other.ptr_, dangling<T>());
        len_ = std::exchange(other.len_, 0);
        cap_ = std::exchange(other.cap_, 0);
        align_ = other.align_;
        node_ = std::exchange(other.node_, std::nullopt);
    }
    return *this;
}

template <class T, class A>
AlignedVec<T, A>::~AlignedVec() {
    release();
}

template <class T, class A>
void AlignedVec<T, A>::release() noexcept {
    // Returns without freeing for the default and moved-from states and for a null pointer, so a
    // second release does nothing.
    if (ptr_ == nullptr || cap_ == 0) return;
    // Fields are reset before the free, leaving the object empty whatever follows.
    T* block = std::exchange(ptr_, nullptr);
    const std::size_t capacity = std::exchange(cap_, 0);
    len_ = 0;
    const auto node = std::exchange(node_, std::nullopt);
    // Unreachable for storage made by with_capacity; kept so that a corrupted
    // vector cannot hand the allocator a size it never issued.
    const std::size_t bytes = checked_block_bytes(capacity, sizeof(T), A::ALIGN);
    // The generation is advanced before the block is returned; with no node, one release counts
    // one generation, as the tests check.
    numa::locality::bump_alloc_generation();
    // A recorded node sends the block to the node allocator; otherwise it goes back to the
    // thread-local heap with the size and alignment it was taken with.
    if (node) {
        numa::allocator::BrannicNumaAllocator::dealloc_on_node(block, {bytes, A::ALIGN}, *node);
    } else {
        brannic_local::thread_free(block, bytes, A::ALIGN);
    }
}

template <class T, class A>
T* AlignedVec<T, A>::data() noexcept {
    return ptr_;
}

template <class T, class A>
const T* AlignedVec<T, A>::data() const noexcept {
    return ptr_;
}

template <class T, class A>
std::size_t AlignedVec<T, A>::len() const noexcept {
    return len_;
}

template <class T, class A>
std::size_t AlignedVec<T, A>::capacity() const noexcept {
    return cap_;
}

template <class T, class A>
std::uint32_t AlignedVec<T, A>::alignment() const noexcept {
    return align_;
}

template <class T, class A>
std::optional<numa::allocator::NumaNodeId> AlignedVec<T, A>::node() const noexcept {
    return node_;
}

template <class T, class A>
void AlignedVec<T, A>::set_len(std::size_t len) {
    // Only the upper bound is enforced; a length beyond capacity raises an internal fault instead
    // of clamping, leaving len_ as it was.
    support::fault_unless(len <= cap_, "AlignedVec length exceeds its capacity");
    len_ = len;
}

// Matches the extern template in the header, so other units use these out-of-line definitions.
template class AlignedVec<float, align::Aligned<64>>;

}  // namespace zintra_simd_core::vec
