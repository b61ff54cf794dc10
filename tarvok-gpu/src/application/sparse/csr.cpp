/*
 * Moves a CSR matrix between host and device and back. The float values go into one buffer, and
 * the column indices followed by the row pointers go into a single u32 buffer. check_fits runs
 * before any upload. It sizes that shared index buffer against the device's maximum buffer size.
 * to_cpu reads both buffers back and splits the indices at row_ptr_offset. It then rebuilds the
 * host matrix through CsrMatrix::from_parts, which does the validation.
 */
#include "tarvok_gpu/application/sparse/csr.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "support/checked.hpp"
#include "support/format.hpp"

namespace tarvok_gpu::application::sparse {

using tarvok_core::domain::error::TarvokError;
using tarvok_core::domain::error::TarvokStatus;

namespace {

// Appends `host` narrowed to 32 bits; the first index that does not fit is
// named in `what`'s text.
TarvokStatus append_u32(std::span<const std::size_t> host, std::string_view what, std::vector<std::uint32_t>& out) {
    // `what` is a format string with one placeholder, which receives the offending index value.
    // Entries appended before the failure remain in `out`.
    for (std::size_t index : host) {
        if (index > UINT32_MAX) {
            return support::err(TarvokError::kernel_dispatch_failed(support::format(what, index)));
        }
        out.push_back(static_cast<std::uint32_t>(index));
    }
    return {};
}

template <class T>
TarvokResult<std::vector<T>> read_back(const GpuDevice& device, const GpuBuffer<T>& buffer) {
    std::vector<T> host(buffer.len);
    // An empty buffer skips the device read and yields an empty vector.
    if (!host.empty()) SUPPORT_TRY_VOID(device.read_buffer(buffer, std::span<T>(host)));
    return host;
}

}  // namespace

TarvokStatus GpuCsrMatrix::check_fits(const GpuDevice& device, std::size_t rows, std::size_t nnz) {
    const std::uint64_t limit = device.limits().maxBufferSize;
    // Each step runs only if the one before it did not overflow, so any overflow ends as nullopt
    // and is reported below. For example, rows = 3 and nnz = 5 give 4 pointers, 9 entries and 36
    // bytes.
    const std::optional<std::size_t> pointers = support::checked_add<std::size_t>(rows, 1);
    const std::optional<std::size_t> entries = pointers ? support::checked_add(*pointers, nnz) : std::nullopt;
    const std::optional<std::size_t> index_bytes =
        entries ? support::checked_mul<std::size_t>(*entries, sizeof(std::uint32_t)) : std::nullopt;
    if (!index_bytes || *index_bytes > limit) {
        return support::err(TarvokError::allocation_failed(support::format(
            "CSR index buffer of {} column indices and {} + 1 row pointers exceeds the device's maximum buffer size "
            "of {} bytes",
            nnz, rows, limit)));
    }
    // nnz floats take no more bytes than the index buffer.
    return {};
}

TarvokResult<GpuCsrMatrix> GpuCsrMatrix::from_cpu(const GpuDevice& device, const CsrMatrix& host) {
    SUPPORT_TRY_VOID(check_fits(device, host.nrows(), host.nnz()));
    std::vector<std::uint32_t> indices;
    // The append order sets the layout that to_cpu splits: nnz column indices first, then the row
    // pointers right after them.
    indices.reserve(host.nnz() + host.row_ptr().size());
    SUPPORT_TRY_VOID(append_u32(host.col_indices(), "CSR column index {} exceeds u32 range", indices));
    SUPPORT_TRY_VOID(append_u32(host.row_ptr(), "CSR row pointer {} exceeds u32 range", indices));
    SUPPORT_TRY(GpuBuffer<float> values, device.upload(host.values()));
    SUPPORT_TRY(GpuBuffer<std::uint32_t> index_buffer, device.upload(std::span<const std::uint32_t>(indices)));
    return GpuCsrMatrix{host.nnz(), host.nrows(), host.ncols(), std::move(values), std::move(index_buffer)};
}

TarvokResult<CsrMatrix> GpuCsrMatrix::to_cpu(const GpuDevice& device) const {
    SUPPORT_TRY(std::vector<float> host_values, read_back(device, values));
    SUPPORT_TRY(std::vector<std::uint32_t> host_indices, read_back(device, indices));
    // Clamping keeps both iterator ranges inside the vector even if row_ptr_offset exceeds what
    // was read back.
    const std::size_t split = std::min(row_ptr_offset, host_indices.size());
    std::vector<std::size_t> col_indices(host_indices.begin(), host_indices.begin() + split);
    std::vector<std::size_t> row_ptr(host_indices.begin() + split, host_indices.end());
    // from_parts decides whether the parts form a valid matrix. Its error text is passed on inside
    // an allocation_failed error.
    auto host = CsrMatrix::from_parts(std::move(host_values), std::move(col_indices), std::move(row_ptr), rows, cols);
    if (!host) {
        return support::err(TarvokError::allocation_failed(
            support::format("Failed to reconstruct CPU CsrMatrix: {}", host.error().message())));
    }
    return std::move(host).value();
}

}  // namespace tarvok_gpu::application::sparse
