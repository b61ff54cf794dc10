#pragma once
// For tests and benchmarks only: which strategy the last product on this
// thread took, and a switch that keeps large products on the calling thread.

#include <cstdint>

namespace pellam_ops::application::linalg::matmul::probe {

enum class Route : std::uint8_t { None, Dot, Outer, Cc, General };

struct RouteTaken {
    Route route = Route::None;
    bool parallel = false;
    // out was column-major and the transposed product ran.
    bool transposed = false;
    // out was neither row- nor column-major and a temporary took the product.
    bool temporary = false;
};

// The record of the last matmul or route_matmul on the calling thread that
// reached a strategy; reset() clears it.
RouteTaken last_route() noexcept;
void reset() noexcept;

// While alive, products on this thread that would run in parallel run
// serially on it instead (the record still says parallel = false).
class ScopedSerial {
public:
    ScopedSerial() noexcept;
    ~ScopedSerial();
    ScopedSerial(const ScopedSerial&) = delete;
    ScopedSerial& operator=(const ScopedSerial&) = delete;

private:
    bool previous_;
};

}  // namespace pellam_ops::application::linalg::matmul::probe
