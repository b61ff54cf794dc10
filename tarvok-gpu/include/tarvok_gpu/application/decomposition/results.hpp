#pragma once
// Results of the blocked factorisations: the host factors and the device
// buffers that hold the same values.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pellam/application/array.hpp"
#include "pellam_ops/application/linalg/lu.hpp"
#include "tarvok_gpu/infrastructure/device.hpp"

namespace tarvok_gpu::application::decomposition {

using infrastructure::GpuBuffer;
using HostMatrix = pellam::application::array::Array<float, 2>;

// The host LU (packed factor, permutation, parity); `buffer` holds the same
// n x n packed factor.
struct GpuLuDecomposition {
    pellam_ops::application::linalg::lu::LuDecomposition host;
    GpuBuffer<float> buffer;
    std::size_t n = 0;
};

// Householder QR of a rows x cols matrix (rows >= cols): R on and above the
// diagonal of `packed`, below the diagonal of column k the lower entries of
// reflector k, whose first entry is heads[k] and coefficient betas[k].
struct QrDecomposition {
    std::vector<float> packed;
    std::vector<float> heads;
    std::vector<float> betas;
    std::size_t rows = 0;
    std::size_t cols = 0;

    // The rows x rows orthogonal factor H_0 H_1 ... H_{p-1}.
    HostMatrix q() const;
    // The rows x cols upper-triangular factor.
    HostMatrix r() const;
};

// `buffer` holds R, rows x cols, zeros below the diagonal.
struct GpuQrDecomposition {
    QrDecomposition host;
    GpuBuffer<float> buffer;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// A = L L^T; `buffer` holds L with zeros above the diagonal.
struct GpuCholeskyDecomposition {
    HostMatrix factor;
    GpuBuffer<float> buffer;
    std::size_t n = 0;
};

}  // namespace tarvok_gpu::application::decomposition
