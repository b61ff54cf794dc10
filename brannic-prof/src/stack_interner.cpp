/*
 * Implements the sharded interner. intern hashes the frames to a shard, which is created on first
 * use. Under that shard's spin lock, it either counts one more reference to an existing entry or
 * fills a slot, most recently freed first, and keys the forward map by the entry's frame buffer.
 * release drops one reference and frees the slot on the last one; lookup and verify read each
 * shard under its lock. The process-wide interner is allocated once and never deleted.
 */
#include "brannic_prof/stack_interner.hpp"

#include <algorithm>

#include "support/fault.hpp"

namespace brannic_prof {

std::string debug_string(StackId id) { return "StackId(" + std::to_string(id.value) + ")"; }

std::ostream& operator<<(std::ostream& out, StackId id) { return out << debug_string(id); }

FrameSeq::FrameSeq(std::span<const std::uint64_t> frames) : count_(frames.size()) {
    // The buffer is left uninitialised because every word is copied in next; an empty span gives a
    // zero-length array.
    auto words = std::make_shared_for_overwrite<std::uint64_t[]>(frames.size());
    std::copy(frames.begin(), frames.end(), words.get());
    words_ = std::move(words);
}

StackInterner::~StackInterner() {
    for (auto& s : shards_) delete s.load(std::memory_order_relaxed);
}

StackInternerShard& StackInterner::shard(std::uint32_t index) {
    // Double-checked creation: the acquire load pairs with the release store below, so a shard
    // seen here is fully built, and only a missing shard takes creation_.
    if (StackInternerShard* s = existing_shard(index)) return *s;
    std::lock_guard lock(creation_);
    if (StackInternerShard* s = existing_shard(index)) return *s;  // another thread created it first
    auto* fresh = new StackInternerShard();
    shards_[index].store(fresh, std::memory_order_release);
    return *fresh;
}

void StackInterner::lock_all() noexcept {
    creation_.lock();
    for (std::uint32_t index = 0; index < kShardCount; ++index) {
        if (StackInternerShard* s = existing_shard(index)) s->lock.lock();
    }
}

void StackInterner::unlock_all() noexcept {
    // No shard was created meanwhile: the same shards are unlocked.
    for (std::uint32_t index = kShardCount; index-- > 0;) {
        if (StackInternerShard* s = existing_shard(index)) s->lock.unlock();
    }
    creation_.unlock();
}

StackId StackInterner::intern(std::span<const std::uint64_t> frames) {
    const std::uint32_t index = shard_of(frames);
    StackInternerShard& s = shard(index);
    std::lock_guard lock(s.lock);

    // The transparent hash and equality look up the span directly, so a hit builds no FrameSeq.
    if (auto found = s.forward.find(frames); found != s.forward.end()) {
        const StackId id = found->second;
        const std::uint32_t slot = id.slot();
        if (slot >= s.entries.size() || !s.entries[slot]) {
            support::raise_fault("invariant: stack interner forward map points at a live entry");
        }
        StackEntry& entry = *s.entries[slot];
        // Count overflow is a fault, raised before the entry changes.
        if (entry.references == UINT64_MAX) support::raise_fault("invariant: stack interner reference count overflow");
        ++entry.references;
        return id;
    }

    std::uint32_t slot;
    bool reused = false;
    // free_slots works as a stack whose back is the slot freed last. It is popped only after the
    // forward map has accepted the key, so a throw below leaves the free list as it was.
    if (!s.free_slots.empty()) {
        slot = s.free_slots.back();
        reused = true;
    } else {
        // Freed slots still count toward entries.size(), but this check runs only when none is
        // free. With a budget of 2, a third stack faults until one of the two slots is released.
        if (s.entries.size() >= slot_budget_) {
            support::raise_fault("invariant: stack interner shard id count exceeds its bit budget");
        }
        slot = static_cast<std::uint32_t>(s.entries.size());
    }
    // The shard index sits above the 26 slot bits, and 64 shards fit in the 6 bits left. For
    // example, shard 5, slot 7 gives 5 * 2^26 + 7 = 335544327.
    const StackId id{index << StackId::kSlotBits | slot};
    FrameSeq seq(frames);
    if (reused) {
        // The entry gets a copy of seq, which shares its frame buffer with the key moved into the
        // forward map below.
        s.entries[slot].emplace(StackEntry{seq, 1});
    } else {
        s.entries.emplace_back(StackEntry{seq, 1});
    }
    try {
        s.forward.emplace(std::move(seq), id);
    } catch (...) {
        // Leave the shard as it was.
        s.entries[slot].reset();
        if (!reused) s.entries.pop_back();
        throw;
    }
    if (reused) s.free_slots.pop_back();
    return id;
}

void StackInterner::release(StackId id) {
    StackInternerShard* s = existing_shard(id.shard());
    if (s == nullptr) return;
    std::lock_guard lock(s->lock);
    const std::uint32_t slot = id.slot();
    if (slot >= s->entries.size() || !s->entries[slot]) return;
    StackEntry& entry = *s->entries[slot];
    // A count of two or more is just decremented; the last reference removes the key, the entry
    // and the slot together.
    if (entry.references >= 2) {
        --entry.references;
        return;
    }
    auto key = s->forward.find(entry.frames.frames());
    if (key == s->forward.end()) support::raise_fault("invariant: live stack entry must have a forward-map key");
    if (key->second != id) support::raise_fault("invariant: stack interner forward map points at a different id");
    s->forward.erase(key);
    s->entries[slot].reset();
    // The freed slot goes on the back of free_slots, so the next new stack in this shard takes it.
    s->free_slots.push_back(slot);
}

std::optional<StackInterner::EntryView> StackInterner::lookup(StackId id) {
    StackInternerShard* s = existing_shard(id.shard());
    if (s == nullptr) return std::nullopt;
    std::lock_guard lock(s->lock);
    if (id.slot() >= s->entries.size() || !s->entries[id.slot()]) return std::nullopt;
    const StackEntry& entry = *s->entries[id.slot()];
    auto frames = entry.frames.frames();
    // The frames are copied so the view stays valid after the lock is released and the slot is
    // reused.
    return EntryView{{frames.begin(), frames.end()}, entry.references};
}

std::size_t StackInterner::verify() {
    std::size_t live = 0;
    for (std::uint32_t index = 0; index < kShardCount; ++index) {
        StackInternerShard* s = existing_shard(index);
        if (s == nullptr) continue;
        std::lock_guard lock(s->lock);
        std::size_t in_shard = 0;
        for (std::uint32_t slot = 0; slot < s->entries.size(); ++slot) {
            if (!s->entries[slot]) continue;
            ++in_shard;
            // Each live entry's key must carry the id rebuilt from this shard index and slot.
            auto key = s->forward.find(s->entries[slot]->frames.frames());
            if (key == s->forward.end()) support::raise_fault("invariant: live stack entry must have a forward-map key");
            if (key->second != StackId{index << StackId::kSlotBits | slot}) {
                support::raise_fault("invariant: stack interner forward map points at a different id");
            }
        }
        // Every key names a live entry, so keys and live entries pair up.
        if (s->forward.size() != in_shard) {
            support::raise_fault("invariant: stack interner forward map points at a live entry");
        }
        live += in_shard;
    }
    return live;
}

StackInterner& stack_interner() {
    // Never destroyed: other threads may still free sampled blocks at exit.
    static StackInterner* const interner = new StackInterner();
    return *interner;
}

StackId intern_stack(std::span<const std::uint64_t> frames) { return stack_interner().intern(frames); }

void release_stack(StackId id) { stack_interner().release(id); }

}  // namespace brannic_prof
