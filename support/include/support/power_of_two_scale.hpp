#pragma once
// Exact power-of-two rescaling. Routines that form sums of squares (and
// products of those) in 32-bit floats overflow or underflow once the largest
// magnitude strays far from 1. Multiplying by 2^k changes no rounding while
// nothing leaves the normal range, so such a routine may run on the scaled
// input and scale its results back; inputs inside a window are never
// touched, which keeps their results bit for bit.
//
// Every window of binary exponents a routine scales outside of is named here.

#include <cmath>
#include <span>

#include "support/strided.hpp"

namespace support::power_of_two_scale {

// Whole operands. Fourth powers of the window's ends stay within 2^64 of 1,
// leaving room for sums over billions of terms before anything overflows or
// goes subnormal.
inline constexpr int kSafeMinExponent = -16;
inline constexpr int kSafeMaxExponent = 16;

// The sum of squares of one column or row (see scaled_squares.hpp): with the
// largest magnitude inside, every square of it is normal and the sum of
// millions of them finite.
inline constexpr int kSquaresMinExponent = -60;
inline constexpr int kSquaresMaxExponent = 50;

// The norm of a column a Householder reflector is formed from. Narrow on
// purpose: inside it v = x − alpha·e1 has a norm within a few powers of two
// of 1, so neither v's dot product with another column nor that product
// times beta overflows where the result itself fits.
inline constexpr int kReflectorMinExponent = -4;
inline constexpr int kReflectorMaxExponent = 4;

// A window of one exponent: every largest magnitude is brought into [1, 2),
// for tests that must not depend on the operand's scale, and for a
// determinant's elimination that overflowed on the operand as given.
inline constexpr int kUnitExponent = 0;

// The whole operand of the eigenvalue-only QR iteration, taken no further
// than to this window's nearer end: a graded matrix keeps its small entries
// out of the subnormal range, and products of a reflector of the bulge
// window with any entry stay finite.
inline constexpr int kSpectrumMinExponent = -16;
inline constexpr int kSpectrumMaxExponent = 48;

// Entries whose products of two, and the square of their sum, are formed
// (a Francis shift and the first column of its polynomial, a 2 x 2
// block's eigenvalues): inside it every such product is normal and finite.
inline constexpr int kProductsMinExponent = -30;
inline constexpr int kProductsMaxExponent = 30;

// The whole operand of the symmetric indefinite elimination, taken no
// further than to this window's nearer end. Its pivot tests are ratios and
// its 2 x 2 pivots are inverted in units of their own, so only the ends of
// the range need room: a graded matrix keeps its small entries out of the
// subnormal range, and growth of 2^27 stays finite.
inline constexpr int kEliminationMinExponent = -100;
inline constexpr int kEliminationMaxExponent = 100;

// An unreduced block of the bidiagonal QR iteration: its shift and first
// rotation are fourth powers of the entries.
inline constexpr int kBidiagonalBlockMinExponent = -24;
inline constexpr int kBidiagonalBlockMaxExponent = 24;

// A matrix whose singular values are compared with each other only (the
// numerical rank), taken no further than to this window's upper end: σmax,
// at most √(m·n) times the largest entry, stays inside the float range, and
// entries far below the largest keep their digits, as at unit scale they
// would not. Small matrices are left alone.
inline constexpr int kRankMinExponent = -149;
inline constexpr int kRankMaxExponent = 100;

// Largest finite |x| over the values, 0 when there is none. NaN and infinite
// entries are passed over: they are refused or reported where they are met,
// and set no scale.
float max_magnitude(Column values) noexcept;

class PowerOfTwoScale {
public:
    // The identity.
    PowerOfTwoScale() = default;

    // None when the binary exponent of max_abs lies in [min_exponent,
    // max_exponent], or max_abs is zero or not finite; otherwise the factor that
    // brings max_abs into [1, 2).
    static PowerOfTwoScale for_max_magnitude(float max_abs, int min_exponent = kSafeMinExponent,
                                             int max_exponent = kSafeMaxExponent) noexcept;
    // None inside the window as above; otherwise the factor that brings
    // max_abs to the window's nearer end, the smallest rescaling that does.
    static PowerOfTwoScale into_window(float max_abs, int min_exponent, int max_exponent) noexcept;
    // The same for a magnitude given by its binary exponent alone.
    static PowerOfTwoScale for_exponent(int exponent, int min_exponent, int max_exponent) noexcept {
        return exponent >= min_exponent && exponent <= max_exponent ? PowerOfTwoScale() : PowerOfTwoScale(-exponent);
    }
    static PowerOfTwoScale for_values(std::span<const float> values) noexcept {
        return for_max_magnitude(max_magnitude(values));
    }

    // The input is multiplied by 2^exponent().
    int exponent() const noexcept { return exponent_; }
    bool active() const noexcept { return exponent_ != 0; }

    float apply(float x) const noexcept { return std::ldexp(x, exponent_); }
    float undo(float x) const noexcept { return std::ldexp(x, -exponent_); }
    void apply(std::span<float> values) const noexcept;
    void undo(std::span<float> values) const noexcept;
    // A scaled value brought back without rounding, for comparisons against
    // absolute thresholds given in the caller's units.
    double unscaled(float x) const noexcept { return std::ldexp(static_cast<double>(x), -exponent_); }

    bool operator==(const PowerOfTwoScale&) const = default;

private:
    explicit PowerOfTwoScale(int exponent) noexcept : exponent_(exponent) {}
    int exponent_ = 0;
};

}  // namespace support::power_of_two_scale
