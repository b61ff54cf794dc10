/*
 * Launches a kernel that walks lines of elements along one of two axes. When the input and output
 * each fit one storage binding, a single dispatch covers every line. Otherwise the lines are split
 * into groups of per_pass lines, and for a segmented kernel each line is split into segments. Each
 * such pass binds only the windows of the two buffers it touches, with its offsets rebased onto
 * those windows. Every pass is prepared first, then all of them are recorded into one Recording
 * and submitted together.
 */
#include "tarvok_gpu/application/axis_launch.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/fault.hpp"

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
    // along is the number of elements one line spans, counted inclusively. With room 100, len 10,
    // step 1 and line stride 10, along is 10, so (100 − 10) / 10 + 1 = 10 lines fit. A zero line
    // stride puts every line on the same elements, so there is no bound.
    const std::uint64_t along = (len - 1) * static_cast<std::uint64_t>(step < 0 ? -step : step) + 1;
    if (along > room) return 0;
    const std::uint64_t apart = static_cast<std::uint64_t>(line_stride < 0 ? -line_stride : line_stride);
    return apart == 0 ? UINT64_MAX : (room - along) / apart + 1;
}

// The positions along a line whose elements, `step` apart, span at most `room`.
std::uint64_t positions_within(std::uint64_t room, std::int64_t step) {
    // With room 100 and step 3, (100 − 1) / 3 + 1 = 34 positions fit, the last one 99 elements in.
    if (room == 0) return 0;
    const std::uint64_t apart = static_cast<std::uint64_t>(step < 0 ? -step : step);
    return apart == 0 ? UINT64_MAX : (room - 1) / apart + 1;
}

// The axis block, followed for a segmented kernel by its segment.
std::vector<std::byte> block_bytes(const AxisParams& params, const std::array<std::uint32_t, 4>* segment) {
    const auto meta = params.uniform_bytes();
    std::vector<std::byte> bytes(meta.begin(), meta.end());
    if (segment != nullptr) {
        const auto words = std::as_bytes(std::span<const std::uint32_t>(*segment));
        bytes.insert(bytes.end(), words.begin(), words.end());
    }
    return bytes;
}

}  // namespace

TarvokStatus launch_axis(const GpuDevice& device, const AxisLaunch& kernel, const GpuBuffer<float>& input,
                         const GpuBuffer<float>& output, AxisParams params) {
    const std::uint64_t lines = params.meta.lines;
    SUPPORT_TRY(const GpuBuffer<float> source, recording::bindable(device, input));
    // Fast path: workgroups come from kernel.groups(lines), and the bindings are uniform, input,
    // output, in that order.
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
    // A reversed scan walks its lines from the far end.
    const bool reverse = (meta.axis & 2u) != 0;
    // For empty lines, the input line stride and base are both 0, so every input span is the
    // single element 0.
    const std::int64_t in_line = reads ? meta.input_strides[across] : 0;
    const std::int64_t in_step = meta.input_strides[kernel.line_axis];
    const std::int64_t out_line = meta.output_strides[across];
    const std::int64_t out_step = meta.output_strides[kernel.line_axis];
    // A kernel that is not per element writes one output per line, so its output span does not
    // grow with the segment.
    const auto out_len = [&](std::uint64_t positions) { return kernel.output_per_element ? positions : 1; };
    const std::uint64_t room = recording::window_elements(device, 1);

    // Positions of a line per pass: all of them while one line fits a window.
    const std::uint64_t line = std::max<std::uint64_t>(len, 1);
    // line is at least 1, so empty lines still run one position. Lines are whole only when one
    // full line fits a window for both the input and the output.
    const bool whole_lines =
        lines_within(room, in_line, line, in_step) > 0 && lines_within(room, out_line, out_len(line), out_step) > 0;
    std::uint64_t segment = line;
    SegmentedKernel segmented{infrastructure::handle::ComputePipeline::share(kernel.pipeline), kernel.groups, 0, 1};
    // segment becomes the most positions whose input, and for a per-element kernel also its
    // output, fit one window. The segmented pipeline then replaces the kernel's own.
    if (!whole_lines && kernel.segmented) {
        segment = std::min(positions_within(room, in_step), len);
        if (kernel.output_per_element) segment = std::min(segment, positions_within(room, out_step));
        segmented = kernel.segmented();
    }
    std::uint64_t per_pass = 0;
    // When lines are not whole and nothing is carried, per_pass stays 0 and the refusal below is
    // taken.
    if (whole_lines || segmented.carried > 0) {
        per_pass = std::min({lines, lines_within(room, in_line, std::max<std::uint64_t>(segment, 1), in_step),
                             lines_within(room, out_line, out_len(segment), out_step)});
        // The carry block of a window must fit one window as well: room 1000 with 3 carried values
        // allows at most 333 lines.
        if (segmented.carried > 0) per_pass = std::min(per_pass, room / segmented.carried);
    }
    if (per_pass == 0) {
        // Not even one line (or segment) fits a binding: refused as the binding it needs.
        SUPPORT_TRY_VOID(device.check_storage_binding(source.byte_size()));
        SUPPORT_TRY_VOID(device.check_storage_binding(output.byte_size()));
        support::raise_fault("invariant: an operand within one binding has a line within one window");
    }

    // The values lines carry between segments, for one window of lines at a time.
    std::optional<GpuBuffer<float>> carry;
    if (segmented.carried > 0) {
        // One zeroed buffer, sized for a full window of lines, is bound whole to every pass.
        SUPPORT_TRY(carry, device.alloc_zeroed<float>(per_pass * segmented.carried));
    }
    recording::Uniforms uniforms(device);
    std::vector<recording::PreparedPass> passes;
    // For example, 10 lines with per_pass 4 give windows at first 0, 4 and 8 with counts 4, 4 and
    // 2. Within each window, every segment runs one phase before any segment runs the next phase.
    for (std::uint64_t first = 0; first < lines; first += per_pass) {
        const std::uint64_t count = std::min(per_pass, lines - first);
        const std::int64_t in_base = reads ? meta.input_offset + static_cast<std::int64_t>(first) * in_line : 0;
        const std::int64_t out_base = meta.output_offset + static_cast<std::int64_t>(first) * out_line;
        for (std::uint32_t phase = 0; phase < segmented.phases; ++phase) {
            for (std::uint64_t from = 0; from < line; from += segment) {
                const std::uint64_t to = std::min(from + segment, line);
                // The lowest position the segment covers, for a reversed line from the far end.
                const std::int64_t low = static_cast<std::int64_t>(reverse && reads ? len - to : from);
                const std::uint64_t n = to - from;
                const Span in = span(in_base + (reads ? low * in_step : 0), count, in_line, n, in_step);
                const Span out = kernel.output_per_element
                                     ? span(out_base + low * out_step, count, out_line, n, out_step)
                                     : span(out_base, count, out_line, 1, out_step);
                const recording::Window in_window = recording::window(device, in.lo, in.hi - in.lo + 1);
                const recording::Window out_window = recording::window(device, out.lo, out.hi - out.lo + 1);
                AxisParams pass = params;
                // A pass sees only its count lines. Its offsets are measured from its windows'
                // starts, while the segment bounds travel in the segment words.
                pass.meta.input_shape[across] = static_cast<std::uint32_t>(count);
                pass.meta.input_offset =
                    static_cast<std::uint32_t>(in_base - static_cast<std::int64_t>(in_window.start));
                pass.meta.output_offset =
                    static_cast<std::uint32_t>(out_base - static_cast<std::int64_t>(out_window.start));
                pass.meta.lines = static_cast<std::uint32_t>(count);
                pass.workgroups = static_cast<std::uint32_t>(segmented.groups(count));
                SUPPORT_TRY(const recording::Grid grid, recording::fold_groups(device, pass.workgroups));
                // The segment words hold from, to, the phase and a trailing zero. They are
                // appended to the uniform block only when a carry buffer exists.
                const std::array<std::uint32_t, 4> words{static_cast<std::uint32_t>(from),
                                                         static_cast<std::uint32_t>(to), phase, 0};
                const std::vector<std::byte> block = block_bytes(pass, carry ? &words : nullptr);
                std::vector<recording::Bind> order{recording::Bind::uniform(block),
                                                   recording::Bind::storage(source.raw(), in_window),
                                                   recording::Bind::storage(output.raw(), out_window)};
                if (carry) order.push_back(recording::Bind::storage(carry->raw()));
                SUPPORT_TRY(const std::vector<recording::BindingEntry> entries,
                            recording::bind_in_order(uniforms, order));
                // prepare_pass checks the grid and bindings against device limits and may fail.
                // The pipeline is the kernel's own unless segmentation replaced it.
                SUPPORT_TRY(recording::PreparedPass prepared,
                            recording::prepare_pass(device, segmented.pipeline.get(), entries, grid, kernel.label));
                passes.push_back(std::move(prepared));
            }
        }
    }
    // Every pass is prepared before the Recording takes the layer lock, so any failure returns
    // before anything is recorded. The passes are then recorded in order and submitted once,
    // without waiting.
    recording::Recording rec(device, kernel.label);
    for (const recording::PreparedPass& pass : passes) rec.record(pass);
    rec.submit();
    return {};
}

}  // namespace tarvok_gpu::application::axis_launch
