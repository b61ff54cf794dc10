/*
 * Keeps a stack of segment headers in one word: the top header's address sits under kPointerMask
 * and a tag sits above it, and each header links the one below through its pool_link. Every push,
 * pop and take_all adds kTagUnit to the tag, so the word changes after each change, even when the
 * same top comes back.
 */
#include "brannic_arena/tagged_stack.hpp"

#include "pool_support.hpp"

namespace brannic_arena {

using brannic_core::corruption;
using brannic_core::kAddressLimit;
using brannic_core::kPointerMask;
using pool_support::address;
using pool_support::header_at;

void TaggedStack::push(SegmentHeader* entry) noexcept {
    if (address(entry) >= kAddressLimit) corruption();
    const std::uint64_t w = word_.load(std::memory_order_relaxed);
    entry->pool_link = w & kPointerMask;
    word_.store(address(entry) | ((w & ~kPointerMask) + kTagUnit), std::memory_order_release);
}

SegmentHeader* TaggedStack::pop() noexcept {
    const std::uint64_t w = word_.load(std::memory_order_acquire);
    SegmentHeader* top = header_at(w & kPointerMask);
    if (top == nullptr) return nullptr;
    const std::uintptr_t link = top->pool_link;
    // A link at or past kAddressLimit is taken as a damaged header and ends in corruption().
    if (link >= kAddressLimit) corruption();
    word_.store(link | ((w & ~kPointerMask) + kTagUnit), std::memory_order_release);
    top->pool_link = 0;
    return top;
}

SegmentHeader* TaggedStack::take_all() noexcept {
    const std::uint64_t w = word_.load(std::memory_order_acquire);
    // Empties the stack and still advances the tag; the returned chain stays linked through
    // pool_link.
    word_.store((w & ~kPointerMask) + kTagUnit, std::memory_order_release);
    return header_at(w & kPointerMask);
}

}  // namespace brannic_arena
