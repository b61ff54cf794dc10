#pragma once
// Planning of the strided kernels: the 80-byte `Meta` uniform block with its
// shapes and strides padded to four dimensions, and the checks of the
// strided copy. The map-reductions read their operands through the same block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_core/domain/planning.hpp"

namespace tarvok_core::domain::planning {

using error::TarvokResult;

// WGSL `Meta`: shape vec4<u32>, a/b/out strides vec4<i32>, offsets vec4<u32>
// (x first input offset, y second input offset, z output offset, w count).
struct Meta {
    static constexpr std::size_t kBytes = 80;

    std::array<std::uint32_t, 4> shape{1, 1, 1, 1};
    std::array<std::int32_t, 4> a_strides{};
    std::array<std::int32_t, 4> b_strides{};
    std::array<std::int32_t, 4> out_strides{};
    std::array<std::uint32_t, 4> offsets{};

    std::array<std::byte, kBytes> bytes() const noexcept;
    std::uint32_t count() const noexcept { return offsets[3]; }

    friend bool operator==(const Meta&, const Meta&) = default;
};

// Right-aligned with leading extents 1; each extent narrowed as "dimension".
template <std::size_t N>
    requires(N >= 1 && N <= 4)
TarvokResult<std::array<std::uint32_t, 4>> pad_shape(const std::array<std::size_t, N>& shape) {
    std::array<std::uint32_t, 4> out{1, 1, 1, 1};
    for (std::size_t d = 0; d < N; ++d) {
        SUPPORT_TRY(out[4 - N + d], to_u32(shape[d], "dimension"));
    }
    return out;
}

// Right-aligned with leading strides 0; each stride narrowed as "stride".
template <std::size_t N>
    requires(N >= 1 && N <= 4)
TarvokResult<std::array<std::int32_t, 4>> pad_strides(const std::array<std::int64_t, N>& strides) {
    std::array<std::int32_t, 4> out{};
    for (std::size_t d = 0; d < N; ++d) {
        SUPPORT_TRY(out[4 - N + d], to_i32(strides[d], "stride"));
    }
    return out;
}

// The rank-2 strided copy from `input` (broadcast to the output's shape) into
// `output`. `same_buffer`: input and output are one device buffer. No block
// when the output is empty.
TarvokResult<std::optional<Meta>> plan_strided_copy(const pellam::domain::layout::Layout<2>& input,
                                                    std::size_t input_len,
                                                    const pellam::domain::layout::Layout<2>& output,
                                                    std::size_t output_len, bool same_buffer);

}  // namespace tarvok_core::domain::planning
