#pragma once
// Standard normal variates by the 128-layer Ziggurat method, drawn from the
// caller's xorshift state. The tables are built once per process and only
// read afterwards, so threads with states of their own need no lock.

#include <array>
#include <cmath>
#include <cstdint>

#include "pellam_ops/application/random/xorshift.hpp"

namespace pellam_ops::application::random {

class ZigguratNormal {
public:
    // The tail begins at r; v is the area of every layer.
    static constexpr double kR = 3.442619855899;
    static constexpr double kV = 9.91256303526217e-3;
    static constexpr std::size_t kLayers = 128;

    // Acceptance thresholds scaled by 2^31, layer widths scaled by 2^-31,
    // and exp(-x^2 / 2) at the layer edges.
    std::array<std::uint64_t, kLayers> kn{};
    std::array<double, kLayers> wn{};
    std::array<double, kLayers> fn{};

    // The process-wide tables, built on first use.
    static const ZigguratNormal& shared();
    // Computes the tables; shared() calls it once.
    static ZigguratNormal build();

    // One standard normal variate; advances `state`. A state of 0 gives 0.0
    // and stays 0.
    double sample(std::uint64_t& state) const;

    // The tail beyond r, drawn from `next_uniform` (two uniforms per
    // attempt), mirrored to the negative side unless `positive`. An attempt
    // whose first uniform is 0 has an infinite offset and is drawn again.
    template <class NextUniform>
    static double tail(bool positive, NextUniform&& next_uniform) {
        for (;;) {
            const double u1 = next_uniform();
            const double x = std::log(u1) / -kR;
            const double u2 = next_uniform();
            const double y = std::log(u2);
            if (u1 == 0.0) continue;
            if (-y - y >= x * x) return positive ? kR + x : -kR - x;
        }
    }
};

}  // namespace pellam_ops::application::random
