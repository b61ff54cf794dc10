#pragma once
// Planning of the rank-2 axis kernels (scan and reduction along one axis):
// the operands are checked in a fixed order and every quantity the shader
// needs is narrowed into the 13-word axis parameter block. Words 0 to 11 are
// the kernel's 48-byte uniform block as they stand; word 12 is the workgroup
// count. A plan that would produce no element comes back as no block, and
// the caller dispatches nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "pellam/domain/error.hpp"
#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"

namespace tarvok_core::domain::planning {

using error::TarvokError;
using error::TarvokResult;
using error::TarvokStatus;

// An array-model error as a kernel-dispatch error: "layout rejected: {}".
TarvokError map_layout_err(const pellam::domain::error::PellamError& error);

struct AxisParams {
    static constexpr std::size_t kWords = 13;
    static constexpr std::size_t kUniformWords = 12;
    static constexpr std::size_t kUniformBytes = kUniformWords * 4;

    std::array<std::uint32_t, kWords> words{};

    // Words 0 to 11, the AxisScanMeta / AxisReductionMeta block, in the
    // little-endian byte order the device reads.
    std::array<std::byte, kUniformBytes> uniform_bytes() const noexcept;
    std::uint32_t workgroups() const noexcept { return words[12]; }
    std::uint32_t axis_word() const noexcept { return words[10]; }

    friend bool operator==(const AxisParams&, const AxisParams&) = default;
};

// Nothing to compute, or the block.
using AxisPlan = TarvokResult<std::optional<AxisParams>>;

using Layout2 = pellam::domain::layout::Layout<2>;

AxisPlan plan_axis_scan(const Layout2& input, std::size_t input_len, const Layout2& output, std::size_t output_len,
                        std::size_t axis, bool reverse, std::uint32_t block_width, bool same_buffer);

AxisPlan plan_axis_reduction(const Layout2& input, std::size_t input_len, const Layout2& output,
                             std::size_t output_len, std::size_t axis, std::uint32_t block_width, bool same_buffer);

// "reduction block width {} must be a power of two" (0 included).
TarvokStatus validate_reduction_width(std::uint32_t block_width);

}  // namespace tarvok_core::domain::planning
