#pragma once
// Call stacks interned once and shared by reference count: every sample of
// the same stack holds the same StackId. 64 shards, chosen by the frames'
// hash, each behind its own lock; an id is the shard index above 26 bits of
// slot index, and freed slots are reused most recent first.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "brannic_core/spin_lock.hpp"
#include "brannic_prof/hashing.hpp"

namespace brannic_prof {

inline constexpr std::size_t kMaxFrames = 32;

struct StackId {
    static constexpr std::uint32_t kSlotBits = 26;
    static constexpr std::uint32_t kSlotMask = (std::uint32_t{1} << kSlotBits) - 1;

    std::uint32_t value = 0;

    constexpr std::uint32_t shard() const noexcept { return value >> kSlotBits; }
    constexpr std::uint32_t slot() const noexcept { return value & kSlotMask; }
    friend constexpr bool operator==(StackId, StackId) = default;
};

// "StackId(n)".
std::string debug_string(StackId id);
std::ostream& operator<<(std::ostream& out, StackId id);

// An immutable frame sequence, shared by an entry and its forward-map key.
class FrameSeq {
public:
    explicit FrameSeq(std::span<const std::uint64_t> frames);
    std::span<const std::uint64_t> frames() const noexcept { return {words_.get(), count_}; }

private:
    std::shared_ptr<const std::uint64_t[]> words_;
    std::size_t count_;
};

struct FrameHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const std::uint64_t> f) const noexcept { return hash_frames(f); }
    std::size_t operator()(const FrameSeq& f) const noexcept { return hash_frames(f.frames()); }
};

struct FrameEqual {
    using is_transparent = void;
    static std::span<const std::uint64_t> view(const FrameSeq& f) noexcept { return f.frames(); }
    static std::span<const std::uint64_t> view(std::span<const std::uint64_t> f) noexcept { return f; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        auto x = view(a);
        auto y = view(b);
        return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
    }
};

struct StackEntry {
    FrameSeq frames;
    std::uint64_t references;
};

struct StackInternerShard {
    brannic_core::SpinLock lock;
    std::vector<std::optional<StackEntry>> entries;
    std::vector<std::uint32_t> free_slots;
    std::unordered_map<FrameSeq, StackId, FrameHash, FrameEqual> forward;
};

class StackInterner {
public:
    static constexpr std::uint32_t kShardCount = 64;
    static constexpr std::uint32_t kSlotBudget = std::uint32_t{1} << StackId::kSlotBits;

    // A smaller slot budget lets tests reach the limit.
    explicit constexpr StackInterner(std::uint32_t slot_budget = kSlotBudget) noexcept : slot_budget_(slot_budget) {}
    ~StackInterner();
    StackInterner(const StackInterner&) = delete;
    StackInterner& operator=(const StackInterner&) = delete;

    static std::uint32_t shard_of(std::span<const std::uint64_t> frames) noexcept {
        return static_cast<std::uint32_t>(hash_frames(frames) & (kShardCount - 1));
    }

    // The id of `frames` (at most kMaxFrames), one more reference to it.
    StackId intern(std::span<const std::uint64_t> frames);
    // Drops one reference; the last one frees the slot. Unknown ids are ignored.
    void release(StackId id);

    struct EntryView {
        std::vector<std::uint64_t> frames;
        std::uint64_t references;
    };
    std::optional<EntryView> lookup(StackId id);
    // Checks that entries and forward map agree in every shard (an internal
    // fault otherwise); returns the number of live entries.
    std::size_t verify();

    // Holds off shard creation and takes every shard's lock, in index order;
    // the unlock releases them all again (in the forking thread, in the
    // parent or in the child).
    void lock_all() noexcept;
    void unlock_all() noexcept;

    // The shard itself, created if needed, for tests that break its invariants.
    StackInternerShard& shard_for_testing(std::uint32_t index) { return shard(index); }

private:
    StackInternerShard& shard(std::uint32_t index);
    StackInternerShard* existing_shard(std::uint32_t index) const noexcept {
        return shards_[index].load(std::memory_order_acquire);
    }

    std::atomic<StackInternerShard*> shards_[kShardCount] = {};
    // Serialises shard creation, so that lock_all sees every shard.
    std::mutex creation_;
    std::uint32_t slot_budget_;
};

// The process-wide interner behind the profiler's samples.
StackInterner& stack_interner();
StackId intern_stack(std::span<const std::uint64_t> frames);
void release_stack(StackId id);

}  // namespace brannic_prof
