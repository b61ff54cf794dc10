#pragma once
// Holds a withdrawal between its two steps, as when its thread is preempted
// there: counted, its tombstone not yet marked.

#include <cstdint>

#include "sorvan_executor/injector.hpp"

namespace sorvan_executor::schedule::queue {

struct InjectorProbe {
    static void count_withdrawal(Injector& ring) { ring.count_withdrawal(); }
    static bool mark_withdrawn(Injector& ring, std::uint64_t position) { return ring.mark_withdrawn(position); }
};

}  // namespace sorvan_executor::schedule::queue
