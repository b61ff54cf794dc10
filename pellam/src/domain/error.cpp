/*
 * Turns each PellamError alternative into text in two forms: message() gives the sentence shown to
 * users and debug() a struct-like dump built with DebugStruct. Both call std::visit with one
 * lambda per alternative, joined into a single visitor by Overloaded. Overflow errors get their
 * wording from reason_text, which maps each OverflowReason to a fixed phrase. The tests expect the
 * two forms to spell floats differently: message uses support::sci_float, so 0.5 becomes 5e-1,
 * while debug uses support::debug_float, so 0.5 stays 0.5.
 */
#include "pellam/domain/error.hpp"

#include "support/fault.hpp"
#include "support/format.hpp"

namespace pellam::domain::error {
namespace {

using support::DebugStruct;
using support::display_list;
using support::display_pair;
using support::format;

// Merges the lambdas below into one visitor that inherits every lambda's operator(), so std::visit
// calls the overload whose parameter type matches the active alternative; leaving an alternative
// without a lambda is a compile error.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

// Each phrase is the whole reason text that follows the shared overflow prefix in message() and
// appears quoted in debug().
std::string_view reason_text(OverflowReason reason) {
    switch (reason) {
        case OverflowReason::ShapeProduct: return "layout shape product";
        case OverflowReason::DimensionBoundConversion: return "layout dimension bound conversion";
        case OverflowReason::DimensionBoundMultiplication:
            return "layout dimension bound multiplication";
        case OverflowReason::MinimumOffsetAccumulation: return "layout minimum offset accumulation";
        case OverflowReason::MaximumOffsetAccumulation: return "layout maximum offset accumulation";
        case OverflowReason::BaseOffsetConversion: return "layout base offset conversion";
        case OverflowReason::IndexConversion: return "layout index conversion";
        case OverflowReason::OffsetMultiplication: return "layout offset multiplication";
        case OverflowReason::OffsetAccumulation: return "layout offset accumulation";
        case OverflowReason::ContiguousDimensionConversion: return "C-contiguous dimension conversion";
        case OverflowReason::ContiguousStrideMultiplication:
            return "C-contiguous stride multiplication";
    }
    // Every listed enumerator returns from its case, so control reaches this line only for a value
    // outside them, such as one produced by a cast; that is raised as an internal fault instead of
    // returning some text.
    support::raise_fault("unknown overflow reason");
}

// One sentence per alternative; the tests expect to_string of an error to give this same text.
std::string PellamError::message() const {
    return std::visit(
        Overloaded{
            [](const OutOfBounds& e) {
                return format("Index out of bounds: index {}, shape {}", display_list(e.index),
                              display_list(e.shape));
            },
            [](const IncompatibleSlice& e) {
                // The slice range prints as a parenthesised pair, (1, 7) in the tests, while
                // shapes print as bracketed lists such as [2, 3].
                return format("Incompatible slice: range {}, shape {}",
                              display_pair(e.range.first, e.range.second), display_list(e.shape));
            },
            [](const ShapeMismatch& e) {
                return format("Shape mismatch: lhs {}, rhs {}", display_list(e.lhs),
                              display_list(e.rhs));
            },
            [](const IncompatibleBroadcast& e) {
                return format("Incompatible broadcast: from {} to {}", display_list(e.from),
                              display_list(e.to));
            },
            [](const Overflow& e) {
                // Every overflow shares this prefix and differs only by the reason phrase;
                // ShapeProduct, for example, ends in "layout shape product".
                return format("Arithmetic overflow in layout calculations: {}", e.reason_text());
            },
            [](const StorageError& e) { return format("Storage error: {}", e.reason); },
            [](const ConvergenceError& e) {
                // Residual and tolerance use exponent notation: 1500.0 prints as 1.5e3 and 1.0 as
                // 1e0, while NaN and infinity print as NaN and inf.
                return format(
                    "Solver did not converge after {} iterations (residual {}, tolerance {})",
                    e.max_iters, support::sci_float(e.residual), support::sci_float(e.tol));
            },
        },
        v_);
}

// Variant name followed by named fields in braces, for example OutOfBounds { index: [1, 5], shape:
// [2, 5] }.
std::string PellamError::debug() const {
    return std::visit(
        Overloaded{
            [](const OutOfBounds& e) {
                return DebugStruct("OutOfBounds")
                    .field("index", display_list(e.index))
                    .field("shape", display_list(e.shape))
                    .finish();
            },
            [](const IncompatibleSlice& e) {
                return DebugStruct("IncompatibleSlice")
                    .field("range", display_pair(e.range.first, e.range.second))
                    .field("shape", display_list(e.shape))
                    .finish();
            },
            [](const ShapeMismatch& e) {
                return DebugStruct("ShapeMismatch")
                    .field("lhs", display_list(e.lhs))
                    .field("rhs", display_list(e.rhs))
                    .finish();
            },
            [](const IncompatibleBroadcast& e) {
                return DebugStruct("IncompatibleBroadcast")
                    .field("from", display_list(e.from))
                    .field("to", display_list(e.to))
                    .finish();
            },
            [](const Overflow& e) {
                // The reason phrase goes through debug_str, so it appears in double quotes;
                // StorageError reasons below are quoted the same way, with inner quotes escaped by
                // a backslash.
                return DebugStruct("Overflow")
                    .field("reason", support::debug_str(e.reason_text()))
                    .finish();
            },
            [](const StorageError& e) {
                return DebugStruct("StorageError")
                    .field("reason", support::debug_str(e.reason))
                    .finish();
            },
            [](const ConvergenceError& e) {
                // Here the tests show decimal spelling (0.5, 1500.0, 1.0), though a very small
                // value such as 1e-6 still prints in exponent form.
                return DebugStruct("ConvergenceError")
                    .field("max_iters", support::display(e.max_iters))
                    .field("residual", support::debug_float(e.residual))
                    .field("tol", support::debug_float(e.tol))
                    .finish();
            },
        },
        v_);
}

}  // namespace pellam::domain::error
