// A child made by fork has only the forking thread. Any allocator lock that
// another thread held at that moment would stay held in the child for ever,
// so the forking thread takes every lock first, in one fixed order, and
// releases them after the fork in both processes. Pools and tables are then
// as consistent in the child as they were between two operations.
//
// The forking thread's heap carries on in the child as it was. The heaps of
// the other threads stay behind unowned: their blocks can still be freed
// (remotely), and their segments are never reused by the child.

#include "brannic_arena/arena.hpp"
#include "brannic_backend/backend.hpp"
#include "brannic_core/free_check.hpp"
#include "brannic_prof/prof.hpp"
#include "heap_state.hpp"

namespace brannic_local::internal {

namespace {

// None of these locks is ever held while another of them is taken, so any
// fixed order is safe; this one goes from the outermost service inwards.
void before_fork() {
    brannic_prof::lock_for_fork();
    lock_heap_records();
    brannic_arena::lock_pools_for_fork();
    brannic_core::lock_claims_for_fork();
}

void after_fork() {
    brannic_core::unlock_claims_after_fork();
    brannic_arena::unlock_pools_after_fork();
    unlock_heap_records();
    brannic_prof::unlock_after_fork();
}

}  // namespace

bool install_fork_handlers() noexcept {
    return brannic_backend::install_fork_handlers(before_fork, after_fork, after_fork);
}

}  // namespace brannic_local::internal
