#pragma once
// Holds a withdrawal between its two steps, as when its thread is preempted
// there: counted, its tombstone not yet marked; and reads how many rounds
// producers have spent meanwhile on the full ring.

#include <cstdint>

#include "sorvan_executor/injector.hpp"

namespace sorvan_executor::schedule::queue {

struct InjectorProbe {
    static void count_withdrawal(Injector& ring) { ring.count_withdrawal(); }
    static bool mark_withdrawn(Injector& ring, std::uint64_t position) { return ring.mark_withdrawn(position); }
    static std::uint64_t full_ring_rounds(const Injector& ring) { return ring.full_ring_rounds_.load(); }
};

}  // namespace sorvan_executor::schedule::queue
