#include "tarvok_gpu/application/decomposition/results.hpp"

#include <algorithm>

#include "working.hpp"

namespace tarvok_gpu::application::decomposition {

// Reflectors from the last to the first, each applied to all columns at
// once, row by row: per element the same operations in the same order as
// column by column. Columns left of j are still those of the identity there,
// where the reflector changes nothing.
HostMatrix QrDecomposition::q() const {
    const std::size_t m = rows;
    const std::size_t n = cols;
    std::vector<float> out(m * m, 0.0f);
    for (std::size_t i = 0; i < m; ++i) out[i * m + i] = 1.0f;
    std::vector<float> d(m);
    for (std::size_t j = std::min(m, n); j-- > 0;) {
        const float beta = betas[j];
        if (beta == 0.0f) continue;
        const float head = heads[j];
        float* qj = &out[j * m];
        for (std::size_t c = j; c < m; ++c) d[c] = head * qj[c];
        for (std::size_t i = j + 1; i < m; ++i) {
            const float v = packed[i * n + j];
            const float* qi = &out[i * m];
            for (std::size_t c = j; c < m; ++c) d[c] += v * qi[c];
        }
        for (std::size_t c = j; c < m; ++c) d[c] *= beta;
        for (std::size_t c = j; c < m; ++c) qj[c] -= head * d[c];
        for (std::size_t i = j + 1; i < m; ++i) {
            const float v = packed[i * n + j];
            float* qi = &out[i * m];
            for (std::size_t c = j; c < m; ++c) qi[c] -= v * d[c];
        }
    }
    return detail::host_matrix(m, m, std::move(out), "Q shape matches storage");
}

HostMatrix QrDecomposition::r() const {
    std::vector<float> out(rows * cols, 0.0f);
    for (std::size_t i = 0; i < std::min(rows, cols); ++i)
        for (std::size_t c = i; c < cols; ++c) out[i * cols + c] = packed[i * cols + c];
    return detail::host_matrix(rows, cols, std::move(out), "R shape matches storage");
}

}  // namespace tarvok_gpu::application::decomposition
