#pragma once
// The purge thread's entry. The option reader calls it when a non-zero
// cadence is set; the thread itself is built on top of the pools separately,
// so for now the cadence is only recorded (in the options) and no thread starts.

namespace brannic_decay {

void init_decay_engine() noexcept;

}  // namespace brannic_decay
