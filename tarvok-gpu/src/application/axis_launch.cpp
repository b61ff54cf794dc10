#include "tarvok_gpu/application/axis_launch.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tarvok_gpu::application::axis_launch {
namespace {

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
    const std::uint64_t lines = params.meta.lines;
    SUPPORT_TRY(const GpuBuffer<float> source, recording::bindable(device, input));
    if (recording::fits_binding(device, source.len) && recording::fits_binding(device, output.len)) {
        params.workgroups = static_cast<std::uint32_t>(kernel.groups(lines));
        SUPPORT_TRY(const recording::Grid grid, recording::fold_groups(device, params.workgroups));
        const std::array order{recording::Bind::uniform(params.uniform_bytes()), recording::Bind::storage(source.raw()),
                               recording::Bind::storage(output.raw())};
        return recording::launch(device, kernel.pipeline, kernel.label, order, grid, kernel.label);
    }

    // Lines run along `line_axis`: their index is the other extent.
    const std::size_t across = 1 - kernel.line_axis;
    const AxisMeta& meta = params.meta;
    const std::uint64_t len = meta.input_shape[kernel.line_axis];
    // An empty line reads nothing: its input is the stand-in, bound whole.
    const bool reads = len != 0;
    const std::int64_t in_line = reads ? meta.input_strides[across] : 0;
    const std::int64_t in_step = meta.input_strides[kernel.line_axis];
    const std::int64_t out_line = meta.output_strides[across];
    const std::int64_t out_step = meta.output_strides[kernel.line_axis];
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
    std::vector<std::vector<recording::BindingEntry>> passes;
    std::vector<recording::Grid> grids;
    for (std::uint64_t first = 0; first < lines; first += per_pass) {
        const std::uint64_t count = std::min(per_pass, lines - first);
        const std::int64_t in_base = reads ? meta.input_offset + static_cast<std::int64_t>(first) * in_line : 0;
        const std::int64_t out_base = meta.output_offset + static_cast<std::int64_t>(first) * out_line;
        const Span in = span(in_base, count, in_line, std::max<std::uint64_t>(len, 1), in_step);
        const Span out = span(out_base, count, out_line, out_len, out_step);
        const recording::Window in_window = recording::window(device, in.lo, in.hi - in.lo + 1);
        const recording::Window out_window = recording::window(device, out.lo, out.hi - out.lo + 1);
        AxisParams pass = params;
        pass.meta.input_shape[across] = static_cast<std::uint32_t>(count);
        pass.meta.input_offset = static_cast<std::uint32_t>(in_base - static_cast<std::int64_t>(in_window.start));
        pass.meta.output_offset = static_cast<std::uint32_t>(out_base - static_cast<std::int64_t>(out_window.start));
        pass.meta.lines = static_cast<std::uint32_t>(count);
        pass.workgroups = static_cast<std::uint32_t>(kernel.groups(count));
        SUPPORT_TRY(const recording::Grid grid, recording::fold_groups(device, pass.workgroups));
        const std::array order{recording::Bind::uniform(pass.uniform_bytes()),
                               recording::Bind::storage(source.raw(), in_window),
                               recording::Bind::storage(output.raw(), out_window)};
        SUPPORT_TRY(std::vector<recording::BindingEntry> entries, recording::bind_in_order(uniforms, order));
        passes.push_back(std::move(entries));
        grids.push_back(grid);
    }
    recording::Recording rec(device, kernel.label);
    for (std::size_t i = 0; i < passes.size(); ++i) {
        SUPPORT_TRY_VOID(rec.launch(kernel.pipeline, passes[i], grids[i], kernel.label));
    }
    rec.submit();
    return {};
}

}  // namespace tarvok_gpu::application::axis_launch
