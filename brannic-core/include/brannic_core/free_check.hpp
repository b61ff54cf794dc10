#pragma once
// Who may look at a page's lists, and how a free that cannot be right is
// caught: the key of a free block, the mark of a push that leaves its verdict
// to the owner, the claims that let a free look at the lists of a segment no
// heap owns, and the owner's taking back of other threads' frees.
//
// Every free block, on its page's free list or on its remote-free chain,
// holds a key in its second word: its segment's secret XOR its address. A
// block handed out has that word cleared, so a caller's data holds a key only
// by copying one out of a free block. Every free must name a block start
// that its page has carved; the fast paths then compare one word, and a free
// that finds the key leaves them to confirm. The lists are looked at only by
// a thread that no other thread can change them under (other threads' pushes
// only add in front of what it reads): the segment's owner, or a thread
// freeing into a segment that no heap owns, which claims it meanwhile (an
// adopting heap and the decay step wait). A free that finds the key in a
// segment that another heap owns, or that another free or the decay step
// holds, gives no verdict: it pushes the block marked, keeping its first
// word, and whoever next takes that chain back looks for the marked blocks on
// the page's free list and twice in the chain. So no correct program is
// refused, whatever its data and however its threads race.
//
// What ends the process, and when:
// - a free of a block that is still free, by its owner, whoever freed it
//   first and whether or not the owner took its remote frees back: at that
//   free;
// - such a free by another thread while a heap owns the segment: when that
//   heap next takes the page's remote frees back, which it does when an
//   allocation of the class finds the page used up, in every
//   defragmentation sweep (every page of every segment it owns, the current
//   one included), and when its thread exits or calls exit(); or sooner,
//   when its allocation reaches the block on the page's free list or it
//   formats the page again. No block is handed out twice before that. An
//   owner that stays idle, or whose allocations and frees of that page stay
//   on the fast path, never gives the verdict, nor does one whose process
//   ends by another thread's exit(), by _exit or by a signal;
// - such a free by another thread while no heap owns the segment (its owner
//   exited and no heap adopted it): at that free, unless another free or the
//   decay step holds the segment just then (the block is then pushed marked:
//   the decay step's next taking back, or the heap that adopts the segment,
//   ends the process; with neither, nothing does);
// - such a free by another thread into a page with no block out: at that
//   free;
// - a pointer that is not where a block that its page has carved starts
//   (into a block, into the page's tail past its last block, past what the
//   page has carved since it was formatted), or of 2^48 or more: at that
//   free;
// - an owner's free into a page with no block out: at that free;
// - a block pushed on the remote-free chain twice in a row: at that push;
// - a free list that leads outside its page, to no block start, or to a block
//   without its key (a block that is out, or a free block whose key was
//   overwritten): when the list hands that block out;
// - a remote-free chain with such a block, with a block twice or a block on
//   the page's free list, whose length is not its count, or on a page with
//   no block out: when the chain is taken back.
// What does not:
// - a second free after the block was handed out again, or racing its being
//   handed out again: it frees the new holder's block;
// - a free racing the first free of the same block on another thread, with
//   nothing ordering the two;
// - a free of a carved block start that holds no key and is not out (a
//   pointer to a block the caller was never given or gave back), unless it
//   is freed into a page with no block out;
// - a second free after the caller overwrote the key of the first: the
//   block is then on its free list twice, which ends the process only when
//   the list hands it out the second time.

#include <cstdint>

#include "brannic_core/geometry.hpp"
#include "brannic_core/poison.hpp"
#include "brannic_core/racy_read.hpp"

namespace brannic_core {

// ---- keys and marked pushes ---------------------------------------------------

// The key a free block of `segment` at `block` holds in its second word.
inline std::uintptr_t free_key(const SegmentHeader* segment, const void* block) noexcept {
    return segment->free_secret ^ reinterpret_cast<std::uintptr_t>(block);
}

// The second word of a block that may be free or out.
inline std::uintptr_t key_word(const void* block) noexcept { return peek_word(block, 1); }

// Set in a pointer of a remote-free chain (the page's word, or a link) that
// names a block a free pushed after it found the block's key where it could
// not look the block up. Such a block keeps its first word, so that, were it
// still on the page's free list, the list stays whole, and holds its link in
// its second word, in place of its key; whoever takes the chain back looks
// for it on the page's list. Blocks are 16-byte aligned, so the bit is free,
// and a marked pointer names no block start.
inline constexpr std::uintptr_t kKeyedPush = 1;

// The pointer after `entry` in a remote-free chain: the link in the second
// word of a block named by a marked pointer, else in its first.
inline std::uintptr_t chain_link(std::uintptr_t entry) noexcept {
    const auto* block = reinterpret_cast<const void*>(entry & ~kKeyedPush);
    return peek_word(block, (entry & kKeyedPush) != 0 ? 1 : 0);
}

// True when the page, read as it stands by any thread, has no block out.
// Sound against a racing owner: while a block is out its page's used count
// stays above 0.
inline bool no_block_out(const Page* page) noexcept { return read_as_it_stands(page->used) == 0; }

// True when `block` is on the page's free list or its remote-free chain.
// Only for a thread that no other can change the lists under: the owner, or
// the holder of a free's claim on a segment that no heap owns.
bool on_free_lists(const Page* page, const void* block) noexcept;

// ---- segments that no heap owns -----------------------------------------------
// The owner word of a segment that no heap owns is null; a free that looks
// at its lists, or the decay step, puts its own mark there meanwhile, and a
// heap adopting the segment waits until the word is null again.

// A free's claim: taken only when no heap owns the segment, under a process
// lock that a fork takes first, so that no child inherits a claim whose
// thread it lacks. False when a heap, another free or the decay step has it.
bool claim_for_free(SegmentHeader* segment) noexcept;
// Gives a free's claim up (unless the segment was reset for a new owner meanwhile).
void end_free_claim(SegmentHeader* segment) noexcept;

// The decay step's hold on a segment it took from the abandoned pool, without
// the lock (no fork handler waits for the decay step): waits out a free's
// claim. Its release publishes the lists as the step left them.
void hold_for_decay(SegmentHeader* segment) noexcept;
void end_decay_hold(SegmentHeader* segment) noexcept;

// Makes `owner` the owner of a segment that no heap owns, waiting out a
// free's claim or the decay step's hold.
void take_unowned(SegmentHeader* segment, brannic_local::ThreadAllocator* owner) noexcept;

// Keeps frees' claims from being made across a fork.
void lock_claims_for_fork() noexcept;
void unlock_claims_after_fork() noexcept;

// ---- taking remote frees back -----------------------------------------------

// Moves the page's remote frees onto its local free list and returns how many
// there were. Checks the chain against the page, the blocks' keys and the
// count, and, when it holds keyed pushes, against the page's free list; any
// mismatch is corruption. Only the segment's owner (or whoever holds the
// unowned segment) may call it.
std::uint64_t reclaim_remote_frees(Page* page, SegmentHeader* segment) noexcept;

}  // namespace brannic_core
