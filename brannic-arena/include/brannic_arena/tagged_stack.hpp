#pragma once
// The stack every pool and huge-pool bin keeps its headers on.

#include <atomic>
#include <cstdint>

#include "brannic_core/geometry.hpp"

namespace brannic_arena {

using brannic_core::SegmentHeader;

// A stack of headers linked through their pool link; the word's high 16 bits
// count every change. Changed only under the owning pool's lock, so a plain
// atomic store publishes each change: a compare-and-swap could never fail.
class TaggedStack {
public:
    // What every change of the stack adds to the tag above the pointer bits.
    static constexpr std::uint64_t kTagUnit = std::uint64_t{1} << 48;
    void push(SegmentHeader* entry) noexcept;
    SegmentHeader* pop() noexcept;
    SegmentHeader* top() const noexcept {
        return reinterpret_cast<SegmentHeader*>(word_.load(std::memory_order_acquire) & brannic_core::kPointerMask);
    }
    // The entry below `entry` (null at the bottom); a link of 2^48 or more
    // is corruption.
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
        word_.store(word_.load(std::memory_order_relaxed) + kTagUnit, std::memory_order_release);
    }
    // Empties the stack; returns its former top (entries stay linked).
    SegmentHeader* take_all() noexcept;
    std::uint64_t word() const noexcept { return word_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> word_{0};
};

}  // namespace brannic_arena
