#pragma once
// The stack every pool and huge-pool bin keeps its headers on.

#include <cstdint>

#include "brannic_core/geometry.hpp"

namespace brannic_arena {

using brannic_core::SegmentHeader;

// A stack of headers linked through their pool link, each entry's link
// naming the entry below it (0 at the bottom). It is read and changed only
// under its owner's lock, which orders every change, so its top is a plain
// pointer. A link of 2^48 or more names no header: corruption.
class HeaderStack {
public:
    void push(SegmentHeader* entry) noexcept;
    SegmentHeader* pop() noexcept;
    SegmentHeader* top() const noexcept { return top_; }
    // The entry below `entry` (null at the bottom).
    static SegmentHeader* below(const SegmentHeader* entry) noexcept {
        if (entry->pool_link >= brannic_core::kAddressLimit) brannic_core::corruption();
        return reinterpret_cast<SegmentHeader*>(entry->pool_link);
    }
    // Takes `entry` out, `above` being the entry above it (null for the top).
    void unlink(SegmentHeader* entry, SegmentHeader* above) noexcept {
        if (above == nullptr) {
            pop();
            return;
        }
        above->pool_link = reinterpret_cast<std::uintptr_t>(below(entry));
        entry->pool_link = 0;
    }
    // Empties the stack; returns its former top (entries stay linked).
    SegmentHeader* take_all() noexcept {
        SegmentHeader* top = top_;
        top_ = nullptr;
        return top;
    }

private:
    SegmentHeader* top_ = nullptr;
};

}  // namespace brannic_arena
