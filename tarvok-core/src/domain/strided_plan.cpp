/*
 * Plans a strided copy on the device. The input is broadcast to the output's shape, and both
 * layouts are packed into a Meta uniform block whose bytes the kernel reads. The checks run in a
 * fixed order, and an empty output yields an empty optional only after all of them pass.
 */
#include "tarvok_core/domain/strided_plan.hpp"

#include <bit>
#include <cstring>

#include "tarvok_core/domain/axis_plan.hpp"

namespace tarvok_core::domain::planning {

using pellam::domain::layout::Layout;

// Lays out five 16-byte groups: shape at byte 0, first-operand strides at 16, second-operand
// strides at 32, output strides at 48 and offsets at 64.
std::array<std::byte, Meta::kBytes> Meta::bytes() const noexcept {
    static_assert(std::endian::native == std::endian::little, "uniform blocks are little-endian");
    std::array<std::byte, kBytes> out;
    std::byte* p = out.data();
    std::memcpy(p, shape.data(), 16);
    std::memcpy(p + 16, a_strides.data(), 16);
    std::memcpy(p + 32, b_strides.data(), 16);
    std::memcpy(p + 48, out_strides.data(), 16);
    std::memcpy(p + 64, offsets.data(), 16);
    return out;
}

TarvokResult<std::optional<Meta>> plan_strided_copy(const Layout<2>& input, std::size_t input_len,
                                                    const Layout<2>& output, std::size_t output_len,
                                                    bool same_buffer) {
    // The layer refuses one buffer bound both read-only and read-write.
    if (same_buffer) {
        return support::err(TarvokError::kernel_dispatch_failed("output buffer must not alias strided input"));
    }
    // A zero stride introduced by broadcasting is allowed on the input, since the input is only
    // read.
    auto view = pellam::domain::layout::broadcast(input, output.shape);
    if (!view) return support::err(map_layout_err(view.error()));
    if (auto s = view->validate_storage(input_len); !s) return support::err(map_layout_err(s.error()));
    auto count = output.size();
    if (!count) return support::err(map_layout_err(count.error()));
    // This check runs after the input storage check and before the output storage check, so a
    // zero-stride output with a short buffer reports the zero-stride error.
    if (pellam::domain::layout::has_zero_stride_aliasing(output)) {
        return support::err(
            TarvokError::kernel_dispatch_failed("output layout must not contain zero-stride aliasing"));
    }
    if (auto s = output.validate_storage(output_len); !s) return support::err(map_layout_err(s.error()));
    if (*count == 0) return std::optional<Meta>{};

    // The copy uses only the first operand, so b_strides and offsets[1] are not filled. offsets[0]
    // and offsets[2] hold the input and output offsets, and offsets[3] the element count.
    Meta meta;
    SUPPORT_TRY(meta.shape, pad_shape(output.shape));
    SUPPORT_TRY(meta.a_strides, pad_strides(view->strides));
    SUPPORT_TRY(meta.out_strides, pad_strides(output.strides));
    SUPPORT_TRY(meta.offsets[0], to_u32(view->offset, "input offset"));
    SUPPORT_TRY(meta.offsets[2], to_u32(output.offset, "output offset"));
    SUPPORT_TRY(meta.offsets[3], to_u32(*count, "dispatch size"));
    return std::optional<Meta>{meta};
}

}  // namespace tarvok_core::domain::planning
