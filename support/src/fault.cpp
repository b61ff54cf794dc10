/*
 * Reports an internal fault on stderr with its file, line and column, then throws InternalFault
 * carrying the message and location; the two-part form first joins them as "message: detail".
 */
#include "support/fault.hpp"

#include <cstdio>
#include <string>

namespace support {

void report_fault(std::string_view message, std::source_location where) noexcept {
    // One fprintf call keeps concurrent reports from interleaving mid-line.
    std::fprintf(stderr, "rarudevo internal fault at %s:%u:%u: %.*s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
                 static_cast<int>(message.size()), message.data());
    // Flushes so that the line is written before the throw unwinds the stack.
    std::fflush(stderr);
}

void raise_fault(std::string_view message, std::source_location where) {
    report_fault(message, where);
    throw InternalFault{std::string(message), where};
}

void raise_fault(std::string_view message, std::string_view detail, std::source_location where) {
    std::string full;
    full.reserve(message.size() + 2 + detail.size());
    full.append(message).append(": ").append(detail);
    raise_fault(full, where);
}

}  // namespace support
