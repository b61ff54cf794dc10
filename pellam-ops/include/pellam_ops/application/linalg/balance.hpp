#pragma once
// Diagonal balancing by exact powers of two: B = D⁻¹·A·D with D = diag(2^eᵢ),
// chosen so that each row and its column have comparable 2-norms (the
// iteration of LAPACK's gebal, without permutations). Entry (i, j) of B is
// a(i, j)·2^(eⱼ − eᵢ), exact while nothing leaves the normal range, so B has
// A's eigenvalues and exp(A) = D·exp(B)·D⁻¹ comes back without rounding.
// Routines whose accuracy follows the norm or the grading of the operand
// (scaling and squaring, the QR iteration) gain on badly scaled input; a
// matrix that is already nearly balanced is left alone, keeping its results
// bit for bit.
//
// Before any scaling, a symmetric permutation may isolate eigenvalues
// (gebal's permutation step): rows and columns that are zero off the
// diagonal carry an eigenvalue exactly, which no iteration then has to find.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace pellam_ops::application::linalg::balance {

// Balancing is taken only when its factors span at least 2^kMinExponentSpread;
// an ordinary matrix needs factors of 1 or 2 at most and stays as it is.
inline constexpr int kMinExponentSpread = 4;

// Scaling and squaring gains from balancing only through a smaller norm:
// it balances when that divides the infinity norm at least this much.
inline constexpr double kWorthwhileNormReduction = 16.0;

// A symmetric permutation b(i, j) = a(order[i], order[j]) that makes b block
// upper triangular: rows and columns [0, low) and [high, n) are upper
// triangular, and below the diagonal they are zero across the whole matrix,
// so their diagonal entries are eigenvalues of a, exactly. What remains to
// be computed is the block [low, high).
struct Isolation {
    std::vector<std::size_t> order;
    std::size_t low = 0, high = 0;

    // Whether some eigenvalue is isolated (the permutation may still be the
    // identity, as for an upper-triangular matrix).
    bool isolates() const noexcept { return low > 0 || high < order.size(); }
};

// Moves rows that are zero off the diagonal within the active block to its
// bottom and such columns to its top, until neither is left. An upper
// triangular matrix keeps its order. The active block of a matrix that
// isolates nothing is the whole matrix, in its own order.
Isolation isolate(std::span<const float> a, std::size_t n);

class Balancing {
public:
    // The identity.
    Balancing() = default;

    // For the n x n row-major matrix a. The identity when a is nearly
    // balanced already, or holds a NaN or an infinity (the caller refuses
    // such input itself).
    static Balancing for_matrix(std::span<const float> a, std::size_t n);

    bool active() const noexcept { return !exponents_.empty(); }
    // eᵢ of D = diag(2^eᵢ); empty for the identity.
    std::span<const int> exponents() const noexcept { return exponents_; }
    // ‖A‖∞ / ‖D⁻¹·A·D‖∞, from the exact balanced entries; 1 for the identity.
    double norm_reduction() const noexcept { return norm_reduction_; }
    bool lowers_norm() const noexcept { return norm_reduction_ >= kWorthwhileNormReduction; }

    // a ← D⁻¹·a·D, in place on an n x n row-major matrix.
    void apply(std::span<float> a) const noexcept;
    // a ← D·a·D⁻¹: takes a function of the balanced matrix (its exponential,
    // say) back to the original one.
    void undo(std::span<float> a) const noexcept;

private:
    Balancing(std::vector<int> exponents, double norm_reduction) noexcept
        : exponents_(std::move(exponents)), norm_reduction_(norm_reduction) {}
    std::vector<int> exponents_;
    double norm_reduction_ = 1.0;
};

}  // namespace pellam_ops::application::linalg::balance
