#pragma once
// The purge thread: on a cadence set by the environment it returns what the
// process-wide pools hold to the system. Abandoned segments that have emptied
// are released, abandoned ones that still hold blocks get their remote frees
// reclaimed and stay, retained segments are unmapped and cached large
// mappings purged.

#include <cstdint>

namespace brannic_decay {

inline constexpr char kThreadName[] = "brannic-decay";

// Starts the thread once per process when the cadence option is non-zero.
// A thread that cannot be created is an internal fault (the process ends).
void init_decay_engine() noexcept;

struct StepCounts {
    std::uint64_t abandoned_kept = 0;      // still holding blocks
    std::uint64_t abandoned_released = 0;  // emptied, retained or unmapped
    std::uint64_t retained_unmapped = 0;
};

// One purge pass over the pools. The decay thread runs it; it touches only
// pooled segments, never one that a heap owns.
StepCounts decay_step() noexcept;

// True while a decay thread exists.
bool decay_thread_running() noexcept;

namespace testing {
// The next thread creation fails with `error` (an errno value); 0 clears it.
void fail_next_spawn(int error) noexcept;
}  // namespace testing

}  // namespace brannic_decay
