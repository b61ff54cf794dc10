#pragma once
// Operation markers: empty types that select a kernel's arithmetic. A kernel
// family is written once as a template over a marker; the marker supplies
// the WGSL fragments substituted into the family's shader, and its `name`
// lets each (family, marker) pair key a pipeline of its own.
//
//   element-wise markers: `expression`, in `x` (unary) or `lhs`, `rhs` (binary)
//   reduction markers:    `identity` and `combine` (in `lhs`, `rhs`), and
//                         `empty_value`, the result of folding nothing
//   scan markers:         `identity` and `combine`

#include <concepts>
#include <limits>
#include <string_view>

namespace tarvok_core::domain::ops {

// Unary element-wise.
struct LnOp {
    static constexpr std::string_view name = "LnOp";
    static constexpr std::string_view expression = "log(x)";
};
struct AbsOp {
    static constexpr std::string_view name = "AbsOp";
    static constexpr std::string_view expression = "abs(x)";
};
struct CosOp {
    static constexpr std::string_view name = "CosOp";
    static constexpr std::string_view expression = "cos(x)";
};
struct ExpOp {
    static constexpr std::string_view name = "ExpOp";
    static constexpr std::string_view expression = "exp(x)";
};
struct NegOp {
    static constexpr std::string_view name = "NegOp";
    static constexpr std::string_view expression = "-x";
};
struct SinOp {
    static constexpr std::string_view name = "SinOp";
    static constexpr std::string_view expression = "sin(x)";
};
struct SqrtOp {
    static constexpr std::string_view name = "SqrtOp";
    static constexpr std::string_view expression = "sqrt(x)";
};
struct RecipOp {
    static constexpr std::string_view name = "RecipOp";
    static constexpr std::string_view expression = "1.0 / x";
};

// Binary and array-scalar element-wise.
struct AddOp {
    static constexpr std::string_view name = "AddOp";
    static constexpr std::string_view expression = "lhs + rhs";
};
struct SubOp {
    static constexpr std::string_view name = "SubOp";
    static constexpr std::string_view expression = "lhs - rhs";
};
struct MulOp {
    static constexpr std::string_view name = "MulOp";
    static constexpr std::string_view expression = "lhs * rhs";
};
struct DivOp {
    static constexpr std::string_view name = "DivOp";
    static constexpr std::string_view expression = "lhs / rhs";
};
struct PowOp {
    static constexpr std::string_view name = "PowOp";
    static constexpr std::string_view expression = "pow(lhs, rhs)";
};

// The strided copy.
struct IdentityOp {
    static constexpr std::string_view name = "IdentityOp";
    static constexpr std::string_view expression = "x";
};

// Reductions. The identities of min and max are the largest finite
// magnitudes, not infinities.
struct SumOp {
    static constexpr std::string_view name = "SumOp";
    static constexpr std::string_view identity = "0.0";
    static constexpr std::string_view combine = "lhs + rhs";
    static constexpr float empty_value = 0.0f;
};
struct MinOp {
    static constexpr std::string_view name = "MinOp";
    static constexpr std::string_view identity = "3.402823466e+38";
    static constexpr std::string_view combine = "min(lhs, rhs)";
    static constexpr float empty_value = std::numeric_limits<float>::max();
};
struct MaxOp {
    static constexpr std::string_view name = "MaxOp";
    static constexpr std::string_view identity = "-3.402823466e+38";
    static constexpr std::string_view combine = "max(lhs, rhs)";
    static constexpr float empty_value = -std::numeric_limits<float>::max();
};

// Scans.
struct CumSumOp {
    static constexpr std::string_view name = "CumSumOp";
    static constexpr std::string_view identity = "0.0";
    static constexpr std::string_view combine = "lhs + rhs";
    static constexpr float identity_value = 0.0f;
};

template <class T, class... Ts>
concept OneOf = (std::same_as<T, Ts> || ...);

template <class Op>
concept UnaryOp = OneOf<Op, LnOp, AbsOp, CosOp, ExpOp, NegOp, SinOp, SqrtOp, RecipOp>;
template <class Op>
concept BinaryOp = OneOf<Op, AddOp, SubOp, MulOp, DivOp, PowOp>;
template <class Op>
concept StridedUnaryOp = std::same_as<Op, IdentityOp>;
template <class Op>
concept ReductionOp = OneOf<Op, SumOp, MinOp, MaxOp>;
template <class Op>
concept ScanOp = std::same_as<Op, CumSumOp>;

}  // namespace tarvok_core::domain::ops
