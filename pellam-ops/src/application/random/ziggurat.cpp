/*
 * Builds and samples a ziggurat table for standard normal variates. build fills the per-layer
 * thresholds kn, widths wn and densities fn; shared caches one table in a function-local static.
 * sample takes 32 bits per attempt: the low seven bits choose a layer, and the signed value times
 * that layer's width is the candidate. Rejected candidates loop with fresh bits. The caller's
 * state is written back only when a value is returned.
 */
#include "pellam_ops/application/random/ziggurat.hpp"

#include <limits>

namespace pellam_ops::application::random {

namespace {

constexpr double kScale = 2147483648.0;  // 2^31

// Truncation toward zero, saturating at both ends of the unsigned range.
std::uint64_t saturating_u64(double v) {
    // !(v > 0.0) also sends NaN to 0.
    if (!(v > 0.0)) return 0;
    if (v >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

double density(double x) { return std::exp(-x * x / 2.0); }

}  // namespace

ZigguratNormal ZigguratNormal::build() {
    ZigguratNormal t;
    // The published values for the base layer, which holds the tail.
    t.kn[0] = 1991057938;
    t.kn[1] = 0;
    t.wn[0] = 1.729040521542798e-9;
    t.wn[kLayers - 1] = kR / kScale;
    t.fn[0] = 1.0;
    t.fn[kLayers - 1] = density(kR);
    double outer = kR;
    // Walks the layers downward from the outermost. Each x solves density(x) = kV / outer +
    // density(outer) and becomes outer for the next pass; kn[i + 1] stores x / outer as a 31-bit
    // fraction.
    for (std::size_t i = kLayers - 2; i >= 1; --i) {
        const double x = std::sqrt(-2.0 * std::log(kV / outer + density(outer)));
        t.kn[i + 1] = saturating_u64(x / outer * kScale);
        t.fn[i] = density(x);
        t.wn[i] = x * 0x1p-31;
        outer = x;
    }
    return t;
}

const ZigguratNormal& ZigguratNormal::shared() {
    static const ZigguratNormal tables = build();
    return tables;
}

double ZigguratNormal::sample(std::uint64_t& state) const {
    std::uint64_t s = state;
    for (;;) {
        step(s);
        const auto bits = static_cast<std::uint32_t>(scrambled(s));
        const auto hz = static_cast<std::int32_t>(bits);
        const std::uint32_t iz = bits & 127u;
        // |hz| as unsigned, so that -2^31 gives 2^31.
        const std::uint32_t magnitude = hz < 0 ? 0u - bits : bits;
        // Inside the layer's inner part: accepted with no density evaluation.
        if (magnitude < kn[iz]) {
            state = s;
            return static_cast<double>(hz) * wn[iz];
        }
        if (iz == 0) {
            const double z = tail(hz > 0, [&] { return uniform(s); });
            state = s;
            return z;
        }
        const double x = static_cast<double>(hz) * wn[iz];
        const double u = uniform(s);
        // The candidate lies in the wedge between fn[iz] and fn[iz - 1]. It is accepted when u
        // places it under the curve; otherwise the loop draws again.
        if (density(x) > (fn[iz - 1] - fn[iz]) * u + fn[iz]) {
            state = s;
            return x;
        }
    }
}

}  // namespace pellam_ops::application::random
