/*
 * Tests the stack interner on private instances. The cases cover the reference values of the
 * hashes and of the shard choice, how StackId packs shard and slot, shared reference counts,
 * most-recent-first slot reuse, ignored unknown ids and the slot budget. They also cover the fault
 * raised for each broken shard invariant, and agreement of entries and forward map while threads
 * intern and release at the same time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brannic_prof/hashing.hpp"
#include "brannic_prof/stack_interner.hpp"
#include "support/fault.hpp"

namespace {

using brannic_prof::StackId;
using brannic_prof::StackInterner;
using Frames = std::vector<std::uint64_t>;

// Distinct single-frame stacks that all land in one shard.
std::vector<Frames> stacks_in_one_shard(std::size_t count, std::uint32_t shard = 0) {
    // Scans the single-frame stacks 1, 2, 3 and on, keeping those whose hash picks the shard. In a
    // fresh interner they take slots 0, 1, 2 and so on, in the order they are interned.
    std::vector<Frames> out;
    for (std::uint64_t ip = 1; out.size() < count; ++ip) {
        Frames f{ip};
        if (StackInterner::shard_of(f) == shard) out.push_back(f);
    }
    return out;
}

// The message of the internal fault that `f` raises, if any.
template <class F>
std::optional<std::string> raised_fault(F&& f) {
    try {
        f();
        return std::nullopt;
    } catch (const support::InternalFault& fault) {
        return fault.message;
    }
}

TEST(Hashing, MatchesTheReferenceValues) {
    // Fixed reference values: any change to the mixing or frame hash would move stacks to other
    // shards and so to other ids.
    EXPECT_EQ(brannic_prof::mix(0), 0u);
    EXPECT_EQ(brannic_prof::mix(1), 0x14017ec0f6f467c9u);
    EXPECT_EQ(brannic_prof::hash_address(0x1234), 0x457ad1ffb83e1b6eu);
    const Frames f{0x0102030405060708, 0x401000};
    EXPECT_EQ(brannic_prof::hash_frames(f), 0xec0997da9e310ca2u);
    EXPECT_EQ(StackInterner::shard_of(f), 34u);
    // The empty sequence hashes to 0, so the empty stack always lives in shard 0.
    EXPECT_EQ(brannic_prof::hash_frames({}), 0u);
}

TEST(StackIdTest, DebugFormAndFields) {
    const StackId id{(5u << 26) | 7u};
    EXPECT_EQ(brannic_prof::debug_string(id), "StackId(335544327)");
    EXPECT_EQ(id.shard(), 5u);
    EXPECT_EQ(id.slot(), 7u);
}

TEST(Interner, IdenticalStacksShareOneCountedEntry) {
    StackInterner interner;
    const Frames a{0x10, 0x20, 0x30};
    const Frames b{0x10, 0x20};
    const StackId ia = interner.intern(a);
    EXPECT_EQ(interner.intern(a), ia);
    const StackId ib = interner.intern(b);
    EXPECT_NE(ib, ia);
    EXPECT_EQ(ia.shard(), StackInterner::shard_of(a));
    auto entry = interner.lookup(ia);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->frames, a);
    EXPECT_EQ(entry->references, 2u);
    // With two references, the first release only decrements and the second removes the entry.
    interner.release(ia);
    EXPECT_EQ(interner.lookup(ia)->references, 1u);
    interner.release(ia);
    EXPECT_FALSE(interner.lookup(ia));
    EXPECT_EQ(interner.verify(), 1u);
    interner.release(ib);
    EXPECT_EQ(interner.verify(), 0u);
}

TEST(Interner, EmptyStackIsAStackToo) {
    StackInterner interner;
    const StackId id = interner.intern(Frames{});
    EXPECT_EQ(interner.intern(Frames{}), id);
    EXPECT_EQ(interner.lookup(id)->references, 2u);
}

TEST(Interner, FreedSlotsAreReusedMostRecentFirst) {
    StackInterner interner;
    const auto stacks = stacks_in_one_shard(5);
    std::vector<StackId> ids;
    for (std::size_t i = 0; i < 4; ++i) ids.push_back(interner.intern(stacks[i]));
    // Stacks in shard 0 of a fresh interner get ids equal to their slots, 0 to 3.
    for (std::uint32_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i].value, i);
    interner.release(ids[1]);
    interner.release(ids[2]);
    // Slot 1 was freed before slot 2, so free_slots holds 1 then 2. Slot 2 comes back first, then
    // slot 1; with the free list empty, stacks[4] gets the next new slot, 4.
    EXPECT_EQ(interner.intern(stacks[2]).slot(), 2u);
    EXPECT_EQ(interner.intern(stacks[1]).slot(), 1u);
    EXPECT_EQ(interner.intern(stacks[4]).slot(), 4u);
}

TEST(Interner, UnknownIdsAreIgnored) {
    StackInterner interner;
    const StackId id = interner.intern(Frames{0x42});
    const StackId unknown[] = {
        StackId{id.value + 1},                      // past the shard's entries
        StackId{((id.shard() + 1) % 64) << 26},     // a shard never used
    };
    for (StackId u : unknown) interner.release(u);
    interner.release(id);
    // The second release finds the slot empty and returns; verify then sees neither an entry nor a
    // key.
    interner.release(id);  // now an empty slot
    EXPECT_EQ(interner.verify(), 0u);
}

TEST(Interner, SlotBudgetIsAnInternalFault) {
    StackInterner interner(2);
    const auto stacks = stacks_in_one_shard(3);
    interner.intern(stacks[0]);
    interner.intern(stacks[1]);
    // Both slots are in use and none is free, so the third stack hits the budget before the shard
    // changes.
    EXPECT_EQ(raised_fault([&] { interner.intern(stacks[2]); }),
              "invariant: stack interner shard id count exceeds its bit budget");
    // A freed slot is within the budget again.
    interner.release(StackId{1});
    // StackId{1} is shard 0, slot 1, which held stacks[1]; the third stack now takes that freed
    // slot.
    EXPECT_EQ(interner.intern(stacks[2]).slot(), 1u);
}

// Each case breaks one invariant of a shard that holds `stack`, then runs
// the operation that trips over it.
TEST(Interner, BrokenInvariantsAreInternalFaults) {
    const Frames stack{0xABC, 0xDEF};
    const Frames other{0x123};
    struct Case {
        const char* message;
        void (*corrupt)(brannic_prof::StackInternerShard&, StackId);
        bool release;       // trip on release rather than on intern
        bool broken_shape;  // entries and forward map disagree, which verify sees
    };
    const Case cases[] = {
        {"invariant: stack interner forward map points at a live entry",
         [](brannic_prof::StackInternerShard& s, StackId id) { s.entries[id.slot()].reset(); }, false, true},
        {"invariant: stack interner reference count overflow",
         [](brannic_prof::StackInternerShard& s, StackId id) { s.entries[id.slot()]->references = UINT64_MAX; },
         false, false},
        {"invariant: live stack entry must have a forward-map key",
         [](brannic_prof::StackInternerShard& s, StackId) { s.forward.clear(); }, true, true},
        {"invariant: stack interner forward map points at a different id",
         [](brannic_prof::StackInternerShard& s, StackId id) { s.forward.begin()->second = StackId{id.value + 1}; },
         true, true},
    };
    // Each case gets its own interner, so one corruption cannot leak into the next.
    for (const Case& c : cases) {
        StackInterner interner;
        const StackId id = interner.intern(stack);
        // shard_for_testing returns the shard without taking its lock; no other thread uses this
        // interner.
        c.corrupt(interner.shard_for_testing(id.shard()), id);
        // raise_fault throws out of the locked region, and the lock_guard releases the shard lock
        // while unwinding.
        EXPECT_EQ(raised_fault([&] {
                      // The release cases depend on the single reference: release looks for the
                      // forward key only when the last reference goes.
                      if (c.release) {
                          interner.release(id);
                      } else {
                          interner.intern(stack);
                      }
                  }),
                  c.message);
        // An overflowing count leaves keys and entries paired, so verify is checked only for the
        // other cases.
        if (c.broken_shape) {
            EXPECT_EQ(raised_fault([&] { interner.verify(); }), c.message) << "verify";
        }
        // The shard's lock was released on the way out.
        interner.intern(other);
    }
}

TEST(Interner, InvariantsHoldUnderConcurrentInternAndRelease) {
    StackInterner interner;
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    constexpr int kIterations = 20000;
    constexpr std::uint64_t kStacks = 96;  // few enough that threads share entries
    std::vector<std::thread> pool;
    std::vector<int> mismatches(threads, 0);
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            std::vector<std::pair<StackId, Frames>> held;
            for (int i = 0; i < kIterations; ++i) {
                // Two steps in three intern a stack, and every step does when nothing is held; the
                // rest check one held id and release it.
                if (held.empty() || rng() % 3 != 0) {
                    const std::uint64_t k = rng() % kStacks;
                    // Stack k has 1 + k % 32 frames derived from k, so distinct k give distinct
                    // stacks and the same k always gives the same one.
                    Frames f(1 + k % brannic_prof::kMaxFrames);
                    for (std::size_t j = 0; j < f.size(); ++j) f[j] = 0x400000 + k * 64 + j;
                    held.emplace_back(interner.intern(f), f);
                } else {
                    const std::size_t pick = rng() % held.size();
                    auto entry = interner.lookup(held[pick].first);
                    // A held id must still name its own frames with a nonzero count, whatever
                    // other threads released in the meantime.
                    if (!entry || entry->frames != held[pick].second || entry->references == 0) ++mismatches[t];
                    interner.release(held[pick].first);
                    held[pick] = held.back();
                    held.pop_back();
                }
            }
            for (const auto& h : held) interner.release(h.first);
        });
    }
    for (auto& th : pool) th.join();
    for (unsigned t = 0; t < threads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_EQ(interner.verify(), 0u);
}

}  // namespace
