#pragma once
// Planning of the rank-2 axis kernels (scan and reduction along one axis):
// the operands are checked in a fixed order and every quantity the shader
// needs is narrowed into the axis parameter block: the kernel's 48-byte
// uniform block and the workgroup count. A plan that would produce no element comes back as no block, and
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

// The axis kernels' uniform block (AxisScanMeta / AxisReductionMeta), field
// for field: 48 bytes, the device reading them little-endian.
struct AxisMeta {
    std::array<std::uint32_t, 2> input_shape{};
    std::array<std::int32_t, 2> input_strides{};
    std::array<std::int32_t, 2> output_strides{};
    // Free for a kernel that reads its fold's identity at run time.
    std::uint32_t identity_bits = 0;
    // Always zero: kernels that sum in runs read it as the zero the shader
    // compiler cannot see.
    std::uint32_t fence = 0;
    // The block's `offsets`.
    std::uint32_t input_offset = 0;
    std::uint32_t output_offset = 0;
    std::uint32_t axis = 0;
    // Scan: the line count; reduction: the output length.
    std::uint32_t lines = 0;

    friend bool operator==(const AxisMeta&, const AxisMeta&) = default;
};
static_assert(sizeof(AxisMeta) == 48);

// The axis parameter block: the uniform block and the workgroup count.
struct AxisParams {
    static constexpr std::size_t kWords = 13;
    static constexpr std::size_t kUniformBytes = sizeof(AxisMeta);

    AxisMeta meta;
    std::uint32_t workgroups = 0;

    std::array<std::byte, kUniformBytes> uniform_bytes() const noexcept;
    // The block as 13 words, in field order.
    std::array<std::uint32_t, kWords> words() const noexcept;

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
