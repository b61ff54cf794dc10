#pragma once
// PellamError: the error value of the array model and the host linear algebra.
// Seven variants, each with one fixed message template (`message()`), and a
// debug form (`debug()`) that only internal-fault reports carry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace pellam::domain::error {

struct OutOfBounds {
    std::vector<std::size_t> index;
    std::vector<std::size_t> shape;
    bool operator==(const OutOfBounds&) const = default;
};

struct IncompatibleSlice {
    std::pair<std::size_t, std::size_t> range;
    std::vector<std::size_t> shape;
    bool operator==(const IncompatibleSlice&) const = default;
};

struct ShapeMismatch {
    std::vector<std::size_t> lhs;
    std::vector<std::size_t> rhs;
    bool operator==(const ShapeMismatch&) const = default;
};

struct IncompatibleBroadcast {
    std::vector<std::size_t> from;
    std::vector<std::size_t> to;
    bool operator==(const IncompatibleBroadcast&) const = default;
};

// The layout computation that would have wrapped. An enumeration rather than
// free text so that only these eleven reasons can ever be reported.
enum class OverflowReason : std::uint8_t {
    ShapeProduct,
    DimensionBoundConversion,
    DimensionBoundMultiplication,
    MinimumOffsetAccumulation,
    MaximumOffsetAccumulation,
    BaseOffsetConversion,
    IndexConversion,
    OffsetMultiplication,
    OffsetAccumulation,
    ContiguousDimensionConversion,
    ContiguousStrideMultiplication,
};

// The reason's fixed text, e.g. "layout shape product".
std::string_view reason_text(OverflowReason reason);

struct Overflow {
    OverflowReason reason;
    std::string_view reason_text() const { return error::reason_text(reason); }
    bool operator==(const Overflow&) const = default;
};

struct StorageError {
    std::string reason;
    bool operator==(const StorageError&) const = default;
};

struct ConvergenceError {
    std::uint64_t max_iters;
    double residual;
    double tol;
    bool operator==(const ConvergenceError&) const = default;
};

class PellamError {
public:
    // Alternatives in their fixed order; index() follows it.
    using Variant = std::variant<OutOfBounds, IncompatibleSlice, ShapeMismatch,
                                 IncompatibleBroadcast, Overflow, StorageError, ConvergenceError>;

    // Implicit from every variant, so `return support::err(Overflow{...})` reads directly.
    template <class V>
        requires std::is_constructible_v<Variant, V&&> &&
                 (!std::is_same_v<std::remove_cvref_t<V>, PellamError>)
    PellamError(V&& v) : v_(std::forward<V>(v)) {}

    const Variant& variant() const noexcept { return v_; }
    std::size_t index() const noexcept { return v_.index(); }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(v_);
    }
    // The variant's fields, or null when the error is another variant.
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&v_);
    }

    // Display text, e.g. "Shape mismatch: lhs [2, 3], rhs [3, 2]".
    std::string message() const;
    // Debug form, e.g. `Overflow { reason: "layout shape product" }`.
    std::string debug() const;

    bool operator==(const PellamError&) const = default;

private:
    Variant v_;
};

inline std::string to_string(const PellamError& e) { return e.message(); }

template <class T>
using Result = support::Result<T, PellamError>;
using Status = support::Status<PellamError>;

}  // namespace pellam::domain::error
