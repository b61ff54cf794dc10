#pragma once
// Registration of the submitted classes and module functions in a module's
// fixed order.

#include <span>
#include <string_view>

#include "binding/ref.hpp"

namespace binding {

// Registers the submitted classes and module functions in `order`; each sets
// the module attribute and joins `__all__`. A submitted name missing from
// `order`, or a name in `order` that nothing submitted, is an internal fault:
// the import fails.
// Also sets the module attribute `InternalFault`.
void register_all(PyObject* module, std::span<const std::string_view> order);

// The body of a module's execution slot: register_all inside the boundary.
int exec_module(PyObject* module, std::span<const std::string_view> order) noexcept;

}  // namespace binding
