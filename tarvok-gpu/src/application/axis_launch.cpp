#include "tarvok_gpu/application/axis_launch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

namespace tarvok_gpu::application::axis_launch {
namespace {

// The block words: 0-1 input extents, 2-3 input strides, 4-5 output strides,
// 8 input offset, 9 output offset, 11 line count, 12 workgroups.
std::int64_t signed_word(const AxisParams& p, std::size_t i) {
    return std::bit_cast<std::int32_t>(p.words[i]);
}

// Elements of one operand touched by `lines` lines of `len` elements, lines
// `line_stride` apart and elements `step` apart, from `base`: [lo, hi].
struct Span {
    std::int64_t lo;
    std::int64_t hi;
};
Span span(std::int64_t base, std::uint64_t lines, std::int64_t line_stride, std::uint64_t len, std::int64_t step) {
    const std::int64_t across = static_cast<std::int64_t>(lines - 1) * line_stride;
    const std::int64_t along = static_cast<std::int64_t>(len - 1) * step;
    return {base + std::min<std::int64_t>(0, across) + std::min<std::int64_t>(0, along),
            base + std::max<std::int64_t>(0, across) + std::max<std::int64_t>(0, along)};
}

// The most lines whose span, plus a window's alignment slack, fits `room`.
std::uint64_t lines_within(std::uint64_t room, std::int64_t line_stride, std::uint64_t len, std::int64_t step) {
    const std::uint64_t along = (len - 1) * static_cast<std::uint64_t>(step < 0 ? -step : step) + 1;
    if (along > room) return 0;
    const std::uint64_t apart = static_cast<std::uint64_t>(line_stride < 0 ? -line_stride : line_stride);
    return apart == 0 ? UINT64_MAX : (room - along) / apart + 1;
}

}  // namespace

TarvokStatus launch_axis(const GpuDevice& device, const AxisLaunch& kernel, const GpuBuffer<float>& input,
                         const GpuBuffer<float>& output, AxisParams params) {
    const std::uint64_t lines = params.words[11];
    SUPPORT_TRY(const GpuBuffer<float> source, recording::bindable(device, input));
    if (recording::fits_binding(device, source.len) && recording::fits_binding(device, output.len)) {
        params.words[12] = static_cast<std::uint32_t>(kernel.groups(lines));
        SUPPORT_TRY(const recording::Grid grid, recording::fold_groups(device, params.words[12]));
        const std::array<WGPUBuffer, 2> storage{source.raw(), output.raw()};
        return recording::launch_with_uniform(device, kernel.pipeline, kernel.label, params.uniform_bytes(), storage,
                                              grid);
    }

    // Lines run along `line_axis`: their index is the other extent.
    const std::size_t across = 1 - kernel.line_axis;
    const std::uint64_t len = params.words[kernel.line_axis];
    // An empty line reads nothing: its input is the stand-in, bound whole.
    const bool reads = len != 0;
    const std::int64_t in_line = reads ? signed_word(params, 2 + across) : 0;
    const std::int64_t in_step = signed_word(params, 2 + kernel.line_axis);
    const std::int64_t out_line = signed_word(params, 4 + across);
    const std::int64_t out_step = signed_word(params, 4 + kernel.line_axis);
    const std::uint64_t out_len = kernel.output_per_element ? len : 1;
    const std::uint64_t room = recording::window_elements(device, 1);
    const std::uint64_t per_pass = std::min({lines, lines_within(room, in_line, std::max<std::uint64_t>(len, 1), in_step),
                                             lines_within(room, out_line, out_len, out_step)});
    if (per_pass == 0) {
        // Not even one line fits a binding: refused as the binding it needs.
        SUPPORT_TRY_VOID(device.check_storage_binding(source.byte_size()));
        SUPPORT_TRY_VOID(device.check_storage_binding(output.byte_size()));
    }

    recording::Uniforms uniforms(device);
    std::vector<infrastructure::handle::BindGroup> groups;
    std::vector<recording::Grid> grids;
    for (std::uint64_t first = 0; first < lines; first += per_pass) {
        const std::uint64_t count = std::min(per_pass, lines - first);
        const std::int64_t in_base = reads ? params.words[8] + static_cast<std::int64_t>(first) * in_line : 0;
        const std::int64_t out_base = params.words[9] + static_cast<std::int64_t>(first) * out_line;
        const Span in = span(in_base, count, in_line, std::max<std::uint64_t>(len, 1), in_step);
        const Span out = span(out_base, count, out_line, out_len, out_step);
        const recording::Window in_window = recording::window(device, in.lo, in.hi - in.lo + 1);
        const recording::Window out_window = recording::window(device, out.lo, out.hi - out.lo + 1);
        AxisParams pass = params;
        pass.words[across] = static_cast<std::uint32_t>(count);
        pass.words[8] = static_cast<std::uint32_t>(in_base - static_cast<std::int64_t>(in_window.start));
        pass.words[9] = static_cast<std::uint32_t>(out_base - static_cast<std::int64_t>(out_window.start));
        pass.words[11] = static_cast<std::uint32_t>(count);
        pass.words[12] = static_cast<std::uint32_t>(kernel.groups(count));
        SUPPORT_TRY(const recording::Grid grid, recording::fold_groups(device, pass.words[12]));
        SUPPORT_TRY(const WGPUBuffer block, uniforms.write(pass.uniform_bytes()));
        const std::array<recording::BindingEntry, 3> entries{{{0, block, recording::BindingKind::Uniform},
                                                              in_window.entry(1, source.raw()),
                                                              out_window.entry(2, output.raw())}};
        SUPPORT_TRY_VOID(recording::check_bindings(device, entries));
        groups.push_back(recording::make_bind_group(device, kernel.pipeline, kernel.label, entries));
        grids.push_back(grid);
    }
    recording::Recording rec(device, kernel.label);
    for (std::size_t i = 0; i < groups.size(); ++i) rec.pass(kernel.pipeline, groups[i].get(), grids[i], kernel.label);
    rec.submit();
    return {};
}

}  // namespace tarvok_gpu::application::axis_launch
