/*
 * Pushes and pops HeaderStack entries, each entry's link naming the one below it.
 */
#include "brannic_arena/header_stack.hpp"

#include "pool_support.hpp"

namespace brannic_arena {

void HeaderStack::push(SegmentHeader* entry) noexcept {
    if (pool_support::address(entry) >= brannic_core::kAddressLimit) brannic_core::corruption();
    // On an empty stack the null top becomes link 0, which marks the bottom.
    entry->pool_link = pool_support::address(top_);
    top_ = entry;
}

SegmentHeader* HeaderStack::pop() noexcept {
    SegmentHeader* top = top_;
    if (top == nullptr) return nullptr;
    top_ = below(top);
    top->pool_link = 0;
    return top;
}

}  // namespace brannic_arena
