#pragma once
// What the heap's files share: the thread's registration state, its
// registration, and the one-time reading of the options.

#include <cstdint>

#include "brannic_core/options.hpp"
#include "brannic_local/thread_allocator.hpp"

namespace brannic_local::internal {

inline constexpr std::uint8_t kStateUnregistered = 0;
inline constexpr std::uint8_t kStateRegistered = 1;
inline constexpr std::uint8_t kStateDestroyed = 2;

// With CACHED_SLOT_PTR, the hot thread-local state: initial-exec, since the
// module is loaded at run time and a dynamic TLS lookup would cost a call.
extern thread_local constinit std::uint8_t SLOT_STATE __attribute__((tls_model("initial-exec")));

// Gives the thread its heap; null when no record or exit hook can be had
// (the thread is then served by the large path).
ThreadAllocator* register_heap() noexcept;

// Sweeps the calling thread's heap, if it has one, and leaves it in service:
// what runs at exit() for the thread that calls it, whose thread-exit
// routine never runs, so that the sweep's verdicts on other threads' frees
// are not lost with the process, while later exit handlers may still
// allocate and free.
void sweep_at_exit() noexcept;

// The lock of the unused heap records, for the fork handlers.
void lock_heap_records() noexcept;
void unlock_heap_records() noexcept;

// Installs the allocator's fork handlers; the heap does so once, at load time.
bool install_fork_handlers() noexcept;

// Reads the environment's options and starts what they ask for; true for
// the one call that starts it (concurrent first callers each read it).
bool init_options_from_env() noexcept;

// Every path that may map memory calls this first: the options hold from
// the process's first mapping on, whichever path makes it. True when this
// call read them.
inline bool read_options_before_mapping() noexcept {
    if (brannic_core::options::OPTIONS_INIT.load(std::memory_order_acquire)) [[likely]]
        return false;
    return init_options_from_env();
}

}  // namespace brannic_local::internal
