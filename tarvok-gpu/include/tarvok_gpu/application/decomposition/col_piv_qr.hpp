#pragma once
// Householder QR with column pivoting of a device matrix, computed on the
// host.

#include <cstddef>
#include <optional>
#include <vector>

#include "pellam_ops/application/linalg/col_piv_qr.hpp"
#include "pellam/domain/layout.hpp"
#include "tarvok_core/domain/error.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuBuffer;
using infrastructure::GpuDevice;
using tarvok_core::domain::error::TarvokResult;

// A[:, perm] = Q R with Q rows x rows and R rows x cols. An operand with a
// zero extent has no host decomposition, empty buffers and rank 0.
struct GpuColPivQrDecomposition {
    std::vector<std::size_t> perm;
    std::optional<pellam_ops::application::linalg::col_piv_qr::ColPivQrDecomposition> host;
    GpuBuffer<float> q;
    GpuBuffer<float> r;
    std::size_t rank = 0;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// Q is formed in full: it must fit the device's binding limits.
TarvokResult<GpuColPivQrDecomposition> col_piv_qr(const GpuDevice& device, const GpuBuffer<float>& a,
                                                  const pellam::domain::layout::Layout<2>& layout);

}  // namespace tarvok_gpu::application::decomposition
