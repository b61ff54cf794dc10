#include "pellam_ops/application/linalg/schur/standardize.hpp"

#include <cmath>

namespace pellam_ops::application::linalg::schur::standardize {

namespace {

// new a = cs·b + sn·a, new b = sn·b − cs·a, for the pairs (a[i], b[i]).
void rotate(float* a, float* b, std::size_t count, std::size_t stride, float cs, float sn) {
    for (std::size_t i = 0; i < count; ++i) {
        const float x = a[i * stride];
        const float y = b[i * stride];
        a[i * stride] = cs * y + sn * x;
        b[i * stride] = sn * y - cs * x;
    }
}

}  // namespace

void standardize(std::span<float> t, std::span<float> z, std::size_t n) {
    std::size_t a = 0;
    std::size_t b = 1;
    while (b < n) {
        const float r = t[b * n + a];
        if (r == 0.0f) {
            a = b;
            b = a + 1;
            continue;
        }
        const float p = t[a * n + a];
        const float q = t[a * n + b];
        const float s = t[b * n + b];
        const float gap = p - s;
        const float disc = (q * 4.0f) * r + gap * gap;
        if (!(disc < 0.0f)) {
            const float root = std::sqrt(disc);
            const float mu = ((gap < 0.0f ? -root : root) + (p + s)) * 0.5f;
            float x, y;
            if (std::fabs(q) >= std::fabs(mu - s)) {
                x = mu - p;
                y = q;
            } else {
                x = r;
                y = mu - s;
            }
            const float o = y * y + x * x;
            if (!(o <= 0.0f)) {
                const float cs = x / std::sqrt(o);
                const float sn = y / std::sqrt(o);
                // Rows from column a on and columns down to row b: the
                // entries left of and below the block are zero up to the
                // iteration's rounding residue, which rotating would carry
                // onto the subdiagonal next to the block.
                rotate(&t[a * n + a], &t[b * n + a], n - a, 1, cs, sn);
                rotate(&t[a], &t[b], b + 1, n, cs, sn);
                rotate(&z[a], &z[b], n, n, cs, sn);
                t[b * n + a] = 0.0f;
            }
        }
        a = b + 1;
        b = b + 2;
    }
}

}  // namespace pellam_ops::application::linalg::schur::standardize
