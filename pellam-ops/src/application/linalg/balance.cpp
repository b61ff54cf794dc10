#include "pellam_ops/application/linalg/balance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace pellam_ops::application::linalg::balance {

namespace {

// The bounds of LAPACK's gebal in single precision: no factor takes a row's
// or column's largest entry past 2^±102, and no cumulative factor passes
// 2^±103 (FLT_MIN / FLT_EPSILON), so the balanced matrix stays in range.
constexpr int kFactorLimitExponent = -103;
static_assert(std::numeric_limits<float>::min() / std::numeric_limits<float>::epsilon() == 0x1p-103f);
constexpr double kSafeMin = 0x1p-102;
constexpr double kSafeMax = 0x1p+102;

// A row and column pair is rescaled only when that cuts the sum of their
// norms by 5 %.
constexpr double kMinGain = 0.95;

// Each pass rescales by whole runs of powers of two, so a few passes settle
// any matrix; the bound only guarantees the loop ends.
constexpr int kMaxPasses = 100;

double infinity_norm(const std::vector<double>& w, std::size_t n) {
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < n; ++j) row += std::fabs(w[i * n + j]);
        norm = std::max(norm, row);
    }
    return norm;
}

}  // namespace

Isolation isolate(std::span<const float> a, std::size_t n) {
    Isolation iso{std::vector<std::size_t>(n), 0, n};
    std::iota(iso.order.begin(), iso.order.end(), std::size_t{0});
    auto at = [&](std::size_t i, std::size_t j) { return a[i * n + j]; };
    // A matrix whose every row and column has a nonzero off the diagonal
    // isolates nothing; in a dense one each search ends at its first entries.
    auto zero_off_diagonal = [&](std::size_t k, bool row) {
        for (std::size_t j = 0; j < n; ++j)
            if (j != k && (row ? at(k, j) : at(j, k)) != 0.0f) return false;
        return true;
    };
    bool candidate = false;
    for (std::size_t k = 0; k < n && !candidate; ++k) candidate = zero_off_diagonal(k, true) || zero_off_diagonal(k, false);
    if (!candidate) return iso;
    // Nonzeros off the diagonal of each row and column of the original
    // matrix, counted within the active block as it shrinks: each test is
    // then one lookup, and the whole search costs n² at most.
    std::vector<std::size_t> in_row(n, 0), in_column(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j && at(i, j) != 0.0f) ++in_row[i], ++in_column[j];
    std::vector<std::size_t>& order = iso.order;
    // Takes original index k out of the active block.
    auto retire = [&](std::size_t k) {
        for (std::size_t p = iso.low; p < iso.high; ++p) {
            const std::size_t o = order[p];
            if (at(o, k) != 0.0f) --in_row[o];
            if (at(k, o) != 0.0f) --in_column[o];
        }
    };
    for (bool found = true; found && iso.high - iso.low > 1;) {
        found = false;
        // From the bottom up, so that an upper-triangular matrix keeps its order.
        for (std::size_t p = iso.high; p-- > iso.low && iso.high - iso.low > 1;) {
            if (in_row[order[p]] != 0) continue;
            std::swap(order[p], order[--iso.high]);
            retire(order[iso.high]);
            found = true;
        }
        for (std::size_t p = iso.low; p < iso.high && iso.high - iso.low > 1; ++p) {
            if (in_column[order[p]] != 0) continue;
            std::swap(order[p], order[iso.low]);
            retire(order[iso.low++]);
            found = true;
        }
    }
    // A last row and column left alone are isolated as well.
    if (iso.high - iso.low == 1) iso.low = iso.high;
    return iso;
}

Balancing Balancing::for_matrix(std::span<const float> a, std::size_t n) {
    if (n < 2) return {};
    // Norms and the trial scaling in double: squares of float entries cannot
    // overflow there, and scaling by powers of two is exact.
    std::vector<double> w(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
    for (double x : w)
        if (!std::isfinite(x)) return {};
    const double original_norm = infinity_norm(w, n);

    std::vector<int> e(n, 0);
    bool changed = true;
    for (int pass = 0; changed && pass < kMaxPasses; ++pass) {
        changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            double c = 0.0, r = 0.0, ca = 0.0, ra = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                const double col = w[k * n + i], row = w[i * n + k];
                c += col * col;
                r += row * row;
                ca = std::max(ca, std::fabs(col));
                ra = std::max(ra, std::fabs(row));
            }
            c = std::sqrt(c);
            r = std::sqrt(r);
            if (c == 0.0 || r == 0.0) continue;
            const double total = c + r;
            int k = 0;
            double f = 1.0, g = r / 2;
            while (c < g && std::max({f, c, ca}) < kSafeMax && std::min({r, g, ra}) > kSafeMin) {
                ++k, f *= 2, c *= 2, ca *= 2, r /= 2, g /= 2, ra /= 2;
            }
            g = c / 2;
            while (g >= r && std::max(r, ra) < kSafeMax && std::min({f, c, g, ca}) > kSafeMin) {
                --k, f /= 2, c /= 2, g /= 2, ca /= 2, r *= 2, ra *= 2;
            }
            if (c + r >= kMinGain * total) continue;
            if (k < 0 && e[i] < 0 && e[i] + k <= kFactorLimitExponent) continue;
            if (k > 0 && e[i] > 0 && e[i] + k >= -kFactorLimitExponent) continue;
            e[i] += k;
            changed = true;
            for (std::size_t j = 0; j < n; ++j) w[i * n + j] = std::ldexp(w[i * n + j], -k);
            for (std::size_t j = 0; j < n; ++j) w[j * n + i] = std::ldexp(w[j * n + i], k);
        }
    }
    const auto [low, high] = std::minmax_element(e.begin(), e.end());
    if (*high - *low < kMinExponentSpread) return {};
    return Balancing(std::move(e), original_norm / infinity_norm(w, n));
}

void Balancing::apply(std::span<float> a) const noexcept {
    const std::size_t n = exponents_.size();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a[i * n + j] = std::ldexp(a[i * n + j], exponents_[j] - exponents_[i]);
}

void Balancing::undo(std::span<float> a) const noexcept {
    const std::size_t n = exponents_.size();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a[i * n + j] = std::ldexp(a[i * n + j], exponents_[i] - exponents_[j]);
}

}  // namespace pellam_ops::application::linalg::balance
