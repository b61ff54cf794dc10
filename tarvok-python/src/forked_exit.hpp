#pragma once
// A child forked from a process that opened a device inherits the software
// Vulkan driver's exit handler, which joins the parent's driver threads; in
// the child those threads do not exist, and the join hangs or crashes once
// the child has threads of its own. Such a child ends, after the
// interpreter's own finalisation, before that handler runs.

namespace tarvok_python::forked_exit {

// Arms the fork hook; called when a device is opened, once per process.
void arm() noexcept;

}  // namespace tarvok_python::forked_exit
