/*
 * Keeps one idle bit per worker in an array of atomic 64-bit words, rounded up so that, for
 * example, 65 workers take two words; set and clear use atomic or and and, and claim_one hands out
 * idle workers from the lowest index up.
 */
#include <bit>

#include "sorvan_executor/scheduler.hpp"

namespace sorvan_executor::schedule::runtime {

IdleBitset::IdleBitset(std::size_t workers) : words_(new Word[(workers + 63) / 64]), count_((workers + 63) / 64) {}

void IdleBitset::set(std::size_t w) noexcept { words_[w / 64].bits.fetch_or(std::uint64_t{1} << (w % 64)); }

void IdleBitset::clear(std::size_t w) noexcept { words_[w / 64].bits.fetch_and(~(std::uint64_t{1} << (w % 64))); }

bool IdleBitset::test(std::size_t w) const noexcept {
    return (words_[w / 64].bits.load() >> (w % 64)) & 1;
}

// Returns the lowest set bit below limit and clears it, so that two callers never claim the same
// worker.
std::optional<std::size_t> IdleBitset::claim_one(std::size_t limit) noexcept {
    for (std::size_t word = 0; word < count_; ++word) {
        std::uint64_t bits = words_[word].bits.load();
        while (bits != 0) {
            const auto b = static_cast<std::size_t>(std::countr_zero(bits));
            const std::size_t w = word * 64 + b;
            if (w >= limit) break;
            // A failed exchange reloads bits with the current word and the loop retries.
            if (words_[word].bits.compare_exchange_weak(bits, bits & ~(std::uint64_t{1} << b))) return w;
        }
    }
    return std::nullopt;
}

}  // namespace sorvan_executor::schedule::runtime
