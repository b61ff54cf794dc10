/*
 * Multiplies float matrices given as strided 2-D views, writing a·b into an out view. matmul
 * validates once, then sends an out that shares no memory with the operands straight to
 * route_matmul if it is row-major, through the transposed product bᵀ·aᵀ if it is column-major, and
 * through a dense temporary copied back otherwise. route_matmul picks a kernel from the operands'
 * layouts and records the choice in thread-local state that the probe functions read. It splits
 * large products into row blocks on the global executor unless a ScopedSerial is alive on this
 * thread, and each parallel body writes only its own rows of out.
 */
#include "pellam_ops/application/linalg/matmul.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam/application/constructors.hpp"
#include "pellam/domain/layout.hpp"
#include "pellam_ops/application/linalg/matmul_probe.hpp"
#include "pellam_ops/application/linalg/scalar.hpp"
#include "sorvan_executor/hybrid.hpp"
#include "support/checked.hpp"
#include "support/fault.hpp"
#include "zintra_simd/dispatch/axpy.hpp"
#include "zintra_simd_core/view.hpp"

namespace pellam_ops::application::linalg::matmul {

namespace {

using pellam::application::array::Array;
using pellam::domain::layout::Layout;
using probe::Route;

// Kept per thread, so a probe reads the route of its own thread's last call. record overwrites it,
// and matmul adds the transposed and temporary flags afterwards.
thread_local probe::RouteTaken last_taken;
// True while a ScopedSerial is alive on this thread, and route_matmul then stays serial whatever
// the size.
thread_local bool keep_serial = false;

// A product runs in parallel only with at least 64 rows and m·k·n of at least 262144. For example,
// 64×64×64 just qualifies while 64×64×63 does not.
constexpr std::size_t kParallelRows = 64;
constexpr std::size_t kParallelWork = 262144;
// Rows per parallel task in the dot and row-update routes.
constexpr std::size_t kBlockRows = 4;
// Rows per task in general_matmul's blocked path and per sub-block in row_blocked_matmul, and also
// the size of its packing buffers.
constexpr std::size_t kSubBlockRows = 32;
// Depth of the k slab packed for each batched call.
constexpr std::size_t kPackDepth = 4;
// Least total m for the batched path.
constexpr std::size_t kBlockedPackRows = 128;

bool is_row_major(const Layout<2>& layout) { return layout.is_row_major(); }

bool is_column_major(const Layout<2>& layout) {
    // Column-major means the transpose, with shape and strides swapped, is row-major.
    const std::array<std::size_t, 2> shape{layout.shape[1], layout.shape[0]};
    const std::array<std::int64_t, 2> strides{layout.strides[1], layout.strides[0]};
    return pellam::domain::layout::kernels::is_row_major(shape, strides);
}

// Offset of element (i, j). Unsigned arithmetic wraps back to the true value
// for every element a validated layout reaches, negative strides included.
std::size_t at(std::size_t offset, const std::array<std::int64_t, 2>& strides, std::size_t i, std::size_t j) {
    return offset + i * static_cast<std::size_t>(strides[0]) + j * static_cast<std::size_t>(strides[1]);
}

// len elements from `from`; the range must lie inside the slice.
template <class T>
std::span<T> run(std::span<T> slice, std::size_t from, std::size_t len) {
    // An empty run is valid at any from, even past the end.
    if (len == 0) return {};
    // Compares len with what remains after from, so from + len is never formed and cannot wrap,
    // and any range outside faults.
    if (from > slice.size() || slice.size() - from < len) {
        support::raise_fault("matmul operand range lies outside its slice");
    }
    return slice.subspan(from, len);
}

bool is_large(std::size_t m, std::size_t k, std::size_t n) {
    return m >= kParallelRows && m * k * n >= kParallelWork;  // product taken modulo 2^64
}

// body(t) for t < count, as a parallel loop on the global executor or in
// order on this thread.
template <class F>
void for_each_block(bool parallel, std::size_t count, const F& body) {
    if (!parallel) {
        for (std::size_t t = 0; t < count; ++t) body(t);
        return;
    }
    auto& scheduler = sorvan_executor::global().scheduler();
    auto status = scheduler.for_each_indexed(sorvan_core::Priority::Normal, std::nullopt, count, body);
    // A failed status from the scheduler becomes a fault carrying its debug text.
    if (!status) {
        support::raise_fault("sorvan global executor: for_each_index_with", sorvan_core::error::debug(status.error()));
    }
}

// The rows [4t, min(4t + 4, m)) of block t.
template <class F>
void for_rows_of_block(std::size_t t, std::size_t m, const F& row) {
    // The last block may be short: m = 10 gives blocks 0 to 2, with block 2 holding rows 8 and 9.
    const std::size_t end = std::min(t * kBlockRows + kBlockRows, m);
    for (std::size_t i = t * kBlockRows; i < end; ++i) row(i);
}

void zero_out(std::span<float> out, const MatmulDims& d) {
    // An empty out has nothing to clear and is never indexed.
    if (d.m == 0 || d.n == 0) return;
    const auto [rs, cs] = d.out_strides;
    // A dense row-major out is cleared in one fill, a unit column stride alone allows one fill per
    // row, and anything else is cleared element by element.
    if (cs == 1 && rs == static_cast<std::int64_t>(d.n)) {
        std::ranges::fill(run(out, d.out_offset, d.m * d.n), 0.0f);
    } else if (cs == 1) {
        for (std::size_t i = 0; i < d.m; ++i) {
            std::ranges::fill(run(out, at(d.out_offset, d.out_strides, i, 0), d.n), 0.0f);
        }
    } else {
        for (std::size_t i = 0; i < d.m; ++i)
            for (std::size_t j = 0; j < d.n; ++j) out[at(d.out_offset, d.out_strides, i, j)] = 0.0f;
    }
}

MatmulDims revalidate(const ArrayView<float>& a, const ArrayView<float>& b, const ArrayViewMut<float>& out) {
    auto dims = validate_matmul(a, b, out);
    // These dimensions were checked before, so a failure here is raised as a fault, not returned.
    if (!dims) support::raise_fault("route_matmul validated dimensions", dims.error().debug());
    return *dims;
}

// The two false fields are cleared here, and matmul may set transposed or temporary after
// route_matmul returns.
void record(Route route, bool parallel) { last_taken = {route, parallel, false, false}; }

// out(i, j) = row i of a . column j of b, both runs of k.
void dot_matmul(const ArrayView<float>& a, const ArrayView<float>& b, const ArrayViewMut<float>& out,
                const MatmulDims& d, bool parallel) {
    // Offsets i·k, j·k and i·n treat a's rows, b's columns and out's rows as packed runs of the
    // route's layouts. Each out element is written once, so no clearing is needed.
    for_each_block(parallel, support::ceil_div(d.m, kBlockRows), [&](std::size_t t) {
        for_rows_of_block(t, d.m, [&](std::size_t i) {
            const auto row = run(a.data, d.lhs_offset + i * d.k, d.k);
            for (std::size_t j = 0; j < d.n; ++j) {
                out.data[d.out_offset + i * d.n + j] = F32::dot_slice(row, run(b.data, d.rhs_offset + j * d.k, d.k));
            }
        });
    });
}

// Row i of out gathers a(i, p) * row p of b, zero coefficients skipped; a is
// column-major (outer) or row-major (cc).
void row_update_matmul(const ArrayView<float>& a, const ArrayView<float>& b, const ArrayViewMut<float>& out,
                       const MatmulDims& d, bool a_column_major, bool parallel) {
    // Rows are built by accumulation, so out must start at zero.
    zero_out(out.data, d);
    for_each_block(parallel, support::ceil_div(d.m, kBlockRows), [&](std::size_t t) {
        for_rows_of_block(t, d.m, [&](std::size_t i) {
            const auto out_row = run(out.data, d.out_offset + i * d.n, d.n);
            for (std::size_t p = 0; p < d.k; ++p) {
                // a(i, p) sits at i + p·m when column-major and at i·k + p when row-major.
                const float x = a.data[d.lhs_offset + (a_column_major ? i + p * d.m : i * d.k + p)];
                // A zero coefficient skips the whole row update.
                if (x == 0.0f) continue;
                F32::axpy_slice(x, run(b.data, d.rhs_offset + p * d.n, d.n), out_row);
            }
        });
    });
}

// Row i of out by strides, zero coefficients skipped.
void general_row(const ArrayView<float>& a, const ArrayView<float>& b, const ArrayViewMut<float>& out,
                 const MatmulDims& d, std::size_t i) {
    // With unit column strides in b and out, row p of b and row i of out are contiguous and take
    // one axpy. Otherwise each element is updated by index.
    const bool unit_columns = d.rhs_strides[1] == 1 && d.out_strides[1] == 1;
    for (std::size_t p = 0; p < d.k; ++p) {
        const float x = a.data[at(d.lhs_offset, d.lhs_strides, i, p)];
        if (x == 0.0f) continue;
        if (unit_columns) {
            F32::axpy_slice(x, run(b.data, at(d.rhs_offset, d.rhs_strides, p, 0), d.n),
                            run(out.data, at(d.out_offset, d.out_strides, i, 0), d.n));
            continue;
        }
        for (std::size_t j = 0; j < d.n; ++j) {
            float& o = out.data[at(d.out_offset, d.out_strides, i, j)];
            o = b.data[at(d.rhs_offset, d.rhs_strides, p, j)] * x + o;
        }
    }
}

Status general_matmul(const ArrayView<float>& a_in, const ArrayView<float>& b_in, const ArrayViewMut<float>& out,
                      bool parallel) {
    std::optional<Array<float, 2>> a_copy, b_copy;
    // Non-row-major operands are copied into contiguous arrays first, so everything after reads
    // row-major data.
    if (!is_row_major(a_in.layout)) a_copy.emplace(a_in.to_contiguous());
    if (!is_row_major(b_in.layout)) b_copy.emplace(b_in.to_contiguous());
    const ArrayView<float> a = a_copy ? ArrayView<float>(*a_copy) : a_in;
    const ArrayView<float> b = b_copy ? ArrayView<float>(*b_copy) : b_in;
    // Validated again because the copies carry their own strides and offsets, and a failure here
    // is returned.
    SUPPORT_TRY(const MatmulDims d, validate_matmul(a, b, out));
    // Every path below adds into out, so with m or k zero these zeros are the result.
    zero_out(out.data, d);
    // blocked needs unit column strides in out and b and a nonempty product row, so rows can be
    // handled as runs.
    const bool blocked = d.out_strides[1] == 1 && d.rhs_strides[1] == 1 && d.n > 0 && d.k > 0;
    const float* lhs = a.data.data();
    const float* rhs = b.data.data();
    float* dst = out.data.data();
    // Parallel blocked work goes in 32-row tasks and parallel general work one row per task.
    // Serially, blocked needs at least two rows, so a single row goes through general_row.
    if (parallel && blocked) {
        for_each_block(true, support::ceil_div(d.m, kSubBlockRows), [&](std::size_t t) {
            row_blocked_matmul(lhs, rhs, dst, t * kSubBlockRows, std::min(t * kSubBlockRows + kSubBlockRows, d.m), d);
        });
    } else if (parallel) {
        for_each_block(true, d.m, [&](std::size_t i) { general_row(a, b, out, d, i); });
    } else if (blocked && d.m >= 2) {
        row_blocked_matmul(lhs, rhs, dst, 0, d.m, d);
    } else if (d.m > 0 && d.k > 0) {
        for (std::size_t i = 0; i < d.m; ++i) general_row(a, b, out, d, i);
    }
    return {};
}

// The dense row-major `values` into out, along out's strides.
void copy_rows(std::span<const float> values, const ArrayViewMut<float>& out) {
    // values must hold m·n entries in out's shape. Each row goes out by one copy when out's
    // columns are contiguous, and by index otherwise.
    const auto [m, n] = out.shape();
    const Layout<2>& layout = out.layout;
    for (std::size_t i = 0; i < m; ++i) {
        const auto row = values.subspan(i * n, n);
        if (layout.strides[1] == 1) {
            std::ranges::copy(row, run(out.data, at(layout.offset, layout.strides, i, 0), n).begin());
            continue;
        }
        for (std::size_t j = 0; j < n; ++j) out.data[at(layout.offset, layout.strides, i, j)] = row[j];
    }
}

// The lowest and highest byte address a validated view reaches; none when it
// is empty.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> reach(const float* base, const Layout<2>& layout) {
    if (layout.shape[0] == 0 || layout.shape[1] == 0) return std::nullopt;
    // low and high start at the offset, and each axis adds its extent to high for a positive
    // stride and to low for a negative one. Shape (3, 4), strides (4, 1) and offset 0 give low 0
    // and high 8 + 3 = 11, the last element.
    std::size_t low = layout.offset, high = layout.offset;
    for (std::size_t d = 0; d < 2; ++d) {
        // Wraps for a negative stride; validation keeps the sum in range.
        const std::size_t extent = (layout.shape[d] - 1) * static_cast<std::size_t>(layout.strides[d]);
        (layout.strides[d] < 0 ? low : high) += extent;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    // Both ends are the start addresses of elements, so the ranges are compared inclusively.
    return std::pair{start + low * sizeof(float), start + high * sizeof(float)};
}

// Whether out may hold an element of a or b: every route writes out while it
// still reads its operands.
bool shares_memory(const ArrayView<float>& a, const ArrayView<float>& b, const ArrayViewMut<float>& out) {
    const auto written = reach(out.data.data(), out.layout);
    if (!written) return false;
    for (const ArrayView<float>* operand : {&a, &b}) {
        const auto read = reach(operand->data.data(), operand->layout);
        // Inclusive ranges overlap exactly when each starts no later than the other ends. Only the
        // bounding ranges are compared, so interleaved views that share no element still count as
        // sharing memory.
        if (read && read->first <= written->second && written->first <= read->second) return true;
    }
    return false;
}

// Swaps shape and strides over the same data and offset, so no element moves.
ArrayView<float> transposed(const ArrayView<float>& a) {
    return ArrayView<float>(a.data, Layout<2>{{a.layout.shape[1], a.layout.shape[0]},
                                              {a.layout.strides[1], a.layout.strides[0]},
                                              a.layout.offset});
}

}  // namespace

Result<MatmulDims> validate_matmul(const ArrayView<float>& a, const ArrayView<float>& b,
                                   const ArrayViewMut<float>& out) {
    const auto [m, k_a] = a.shape();
    const auto [k_b, n] = b.shape();
    const auto [out_rows, out_cols] = out.shape();
    // The error reports a's and b's shapes even when out is the mismatch.
    if (k_a != k_b || out_rows != m || out_cols != n) {
        return support::err(pellam::domain::error::ShapeMismatch{{m, k_a}, {k_b, n}});
    }
    SUPPORT_TRY_VOID(a.layout.validate_storage(a.data.size()));
    SUPPORT_TRY_VOID(b.layout.validate_storage(b.data.size()));
    SUPPORT_TRY_VOID(out.layout.validate_storage(out.data.size()));
    // Refuses an out layout whose zero strides let several positions name one element.
    if (pellam::domain::layout::has_zero_stride_aliasing(out.layout)) {
        return support::err(
            pellam::domain::error::StorageError{"matmul output layout must not contain zero-stride aliasing"});
    }
    return MatmulDims{m,
                      k_a,
                      n,
                      a.layout.strides,
                      b.layout.strides,
                      out.layout.strides,
                      a.layout.offset,
                      b.layout.offset,
                      out.layout.offset};
}

Status route_matmul(const ArrayView<float>& a, const ArrayView<float>& b, const ArrayViewMut<float>& out) {
    SUPPORT_TRY(const MatmulDims dims, validate_matmul(a, b, out));
    // Parallelism is decided once per call from the validated dimensions.
    const bool parallel = is_large(dims.m, dims.k, dims.n) && !keep_serial;
    const bool a_row = is_row_major(a.layout), a_column = is_column_major(a.layout);
    const bool b_row = is_row_major(b.layout), b_column = is_column_major(b.layout);
    const bool out_row = is_row_major(out.layout);
    // Dot: a row-major a and a column-major b make every out element one dot product of contiguous
    // runs.
    if (a_row && b_column && out_row) {
        record(Route::Dot, parallel);
        dot_matmul(a, b, out, dims, parallel);
    } else if (a_column && b_row && out_row) {
        record(Route::Outer, parallel);
        row_update_matmul(a, b, out, revalidate(a, b, out), true, parallel);
    } else if (a_row && b_row && out_row) {
        record(Route::Cc, parallel);
        row_update_matmul(a, b, out, revalidate(a, b, out), false, parallel);
    } else {
        // Every other layout mix, including any non-row-major out that reaches here, takes the
        // general path, which returns its own status.
        record(Route::General, parallel);
        return general_matmul(a, b, out, parallel);
    }
    return {};
}

Status matmul(const ArrayView<float>& a, const ArrayView<float>& b, const ArrayViewMut<float>& out) {
    // Every check runs here, before a route is chosen: the transposed and
    // temporary paths below then write only inside a validated out.
    SUPPORT_TRY_VOID(validate_matmul(a, b, out));
    // An out over a's or b's memory takes the product through the temporary.
    const bool separate = !shares_memory(a, b, out);
    // A separate row-major out needs nothing more.
    if (separate && is_row_major(out.layout)) return route_matmul(a, b, out);
    if (separate && is_column_major(out.layout)) {
        // out^T = b^T a^T, with out^T row-major.
        SUPPORT_TRY(const Layout<2> b_t, pellam::domain::layout::transpose(b.layout, {1, 0}));
        SUPPORT_TRY(const Layout<2> out_t, pellam::domain::layout::transpose(out.layout, {1, 0}));
        auto status =
            route_matmul(ArrayView<float>(b.data, b_t), transposed(a), ArrayViewMut<float>(out.data, out_t));
        // Set after route_matmul, which has just cleared the flags, whatever its status.
        last_taken.transposed = true;
        return status;
    }
    // The temporary is a fresh zeroed C-contiguous array of out's shape, so it cannot overlap a or
    // b. A failure to build it is a fault.
    auto layout = pellam::domain::layout::c_contiguous(out.shape());
    if (!layout) support::raise_fault("C-contiguous layout must construct", layout.error().debug());
    auto count = layout->size();
    if (!count) support::raise_fault("layout shape product must fit in usize", count.error().debug());
    auto temporary = Array<float, 2>::create(
        *layout, pellam::infrastructure::storage::vec::VecStorage<float>(std::vector<float>(*count, 0.0f)));
    if (!temporary) support::raise_fault("Valid layout bounds", temporary.error().debug());
    SUPPORT_TRY_VOID(route_matmul(a, b, ArrayViewMut<float>(*temporary)));
    last_taken.temporary = true;
    // Copied only after the product is complete, so reads of a or b never see a partly written
    // out.
    copy_rows(temporary->as_slice(), out);
    return {};
}

// Forms rows [row_start, row_end) of a·b in out, which general_matmul clears before calling, in
// sub-blocks of at most 32 rows. It relies on unit column strides in b and out.
void row_blocked_matmul(const float* lhs, const float* rhs, float* out, std::size_t row_start,
                        std::size_t row_end, const MatmulDims& d) {
    if (row_start >= row_end) return;
    const std::size_t k = d.k, n = d.n;
    const auto signed_k = static_cast<std::int64_t>(k), signed_n = static_cast<std::int64_t>(n);
    const std::int64_t out_stride = d.out_strides[0];
    const auto s_out = static_cast<std::size_t>(out_stride);
    auto lhs_at = [&](std::size_t i, std::size_t p) { return lhs[at(d.lhs_offset, d.lhs_strides, i, p)]; };
    auto rhs_row = [&](std::size_t p) {
        return std::span<const float>(rhs + at(d.rhs_offset, d.rhs_strides, p, 0), n);
    };
    auto out_row = [&](std::size_t i) { return std::span<float>(out + at(d.out_offset, d.out_strides, i, 0), n); };
    // Out rows s .. s + r - 1 as one run for the row-update kernels.
    auto out_rows = [&](std::size_t s, std::size_t r) {
        // Spans from row s to the end of row s + r − 1, that is n + (r − 1)·stride elements. For
        // example, r = 32, n = 10 and stride 16 give 506. It only makes sense when the stride is
        // at least n, which the branches using it require.
        return std::span<float>(out + d.out_offset + s * s_out, n + (r - 1) * s_out);
    };

    // dense means all three operands are tightly packed, so a sub-block of a, all of b and a
    // sub-block of out are plain runs for tiled_gemm.
    const bool dense = d.lhs_strides == std::array<std::int64_t, 2>{signed_k, 1} &&
                       d.rhs_strides == std::array<std::int64_t, 2>{signed_n, 1} &&
                       d.out_strides == std::array<std::int64_t, 2>{signed_n, 1};
    // batched needs a whole product of at least 128 rows, out rows that do not overlap, and b rows
    // n apart so that a k slab of b is one contiguous run of g·n entries.
    const bool batched = d.m >= kBlockedPackRows && out_stride >= signed_n && d.rhs_strides[0] == signed_n;

    for (std::size_t s = row_start; s < row_end; s += kSubBlockRows) {
        const std::size_t r = std::min(kSubBlockRows, row_end - s);
        if (dense) {
            F32::tiled_gemm(std::span<const float>(lhs + d.lhs_offset + s * k, r * k),
                            std::span<const float>(rhs + d.rhs_offset, k * n),
                            std::span<float>(out + d.out_offset + s * n, r * n), r, n, k);
        } else if (batched) {
            // buf packs a's coefficients for g columns of k, slab by slab: buf[p·r + i] = a(s + i,
            // k0 + p).
            std::array<float, kPackDepth * kSubBlockRows> buf;
            for (std::size_t k0 = 0; k0 < k; k0 += kPackDepth) {
                const std::size_t g = std::min(kPackDepth, k - k0);
                // Cleared so that a short last slab or sub-block leaves zeros beyond g·r.
                buf.fill(0.0f);
                for (std::size_t p = 0; p < g; ++p)
                    for (std::size_t i = 0; i < r; ++i) buf[p * r + i] = lhs_at(s + i, k0 + p);
                const float* b = rhs + d.rhs_offset + k0 * n;
                const auto c = out_rows(s, r);
                const auto status = zintra_simd::dispatch::axpy::dispatch_axpy_rows_batch(
                    buf.data(), g * r, b, g * n, c.data(), c.size(), s_out, r, g, n);
                // A status of 0xFF moves straight on to the next slab.
                if (status == 0xFF) continue;
                using zintra_simd_core::view::BatchExtents;
                using zintra_simd_core::view::check_axpy_rows_batch_extents;
                if (check_axpy_rows_batch_extents(g * r, g * n, c.size(), s_out, r, g, n) != BatchExtents::Fits) {
                    continue;
                }
                // Applies the packed slab one row update at a time.
                for (std::size_t p = 0; p < g; ++p)
                    for (std::size_t i = 0; i < r; ++i) {
                        F32::axpy_slice(buf[p * r + i], rhs_row(k0 + p), out_row(s + i));
                    }
            }
        } else if (k > 0 && out_stride < signed_n) {
            for (std::size_t p = 0; p < k; ++p)
                for (std::size_t i = s; i < s + r; ++i) {
                    const float x = lhs_at(i, p);
                    if (x == 0.0f) continue;
                    F32::axpy_slice(x, rhs_row(p), out_row(i));
                }
        } else if (k > 0) {
            // Takes one column of a at a time: the r coefficients a(s + i, p) go to buf, and
            // axpy_rows adds their multiples of b's row p to the r out rows.
            std::array<float, kSubBlockRows> buf;
            for (std::size_t p = 0; p < k; ++p) {
                buf.fill(0.0f);
                for (std::size_t i = 0; i < r; ++i) buf[i] = lhs_at(s + i, p);
                F32::axpy_rows(std::span<const float>(buf).first(r), rhs_row(p), out_rows(s, r), s_out, r, n);
            }
        }
    }
}

namespace probe {

// Returns a copy of this thread's record, and reset returns it to its default.
RouteTaken last_route() noexcept { return last_taken; }
void reset() noexcept { last_taken = {}; }
// Saves the current flag and restores it on destruction, so nested scopes unwind correctly.
ScopedSerial::ScopedSerial() noexcept : previous_(keep_serial) { keep_serial = true; }
ScopedSerial::~ScopedSerial() { keep_serial = previous_; }

}  // namespace probe

}  // namespace pellam_ops::application::linalg::matmul
