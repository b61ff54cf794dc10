#pragma once
// The internal fault: a broken invariant that no valid state can reach.
// Its report goes to standard error; the exception type deliberately does not
// derive from std::exception so that no generic handler swallows it on the
// way to the Python boundary.

#include <source_location>
#include <string>
#include <string_view>

namespace support {

struct InternalFault {
    std::string message;
    std::source_location where;
};

[[noreturn]] void raise_fault(std::string_view message,
                              std::source_location where = std::source_location::current());

// "<message>: <detail>", the form used when an error that was ruled out occurs.
[[noreturn]] void raise_fault(std::string_view message, std::string_view detail,
                              std::source_location where = std::source_location::current());

// Writes the report without throwing: for contexts that must not unwind
// (thread-exit destructors, callbacks from C libraries).
void report_fault(std::string_view message, std::source_location where) noexcept;

inline void fault_unless(bool condition, std::string_view message,
                         std::source_location where = std::source_location::current()) {
    if (!condition) raise_fault(message, where);
}

}  // namespace support
