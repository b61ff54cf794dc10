/*
 * Checks that each PellamError alternative has a fixed user message, equal to its to_string form,
 * and a fixed debug dump. It also pins the phrase of every overflow reason and the order of the
 * alternatives in the variant, as well as typed access to them. The ConvergenceError cases fix how
 * floats are spelled, NaN and infinity included.
 */
#include "pellam/domain/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace pellam::domain::error;

// One error paired with its expected message and debug text.
struct Case {
    PellamError error;
    const char* message;
    const char* debug;
};

TEST(PellamErrorTest, MessageAndDebugFormOfEveryVariant) {
    // Beyond one case per alternative, the table fixes some edge spellings. An empty index prints
    // as [] in both forms. Quotes in a StorageError reason stay bare in the message but get
    // backslash escapes in the debug form. ConvergenceError floats use exponent notation in the
    // message (0.5 as 5e-1, 1500.0 as 1.5e3, 1.0 as 1e0) but decimals in the debug form, except
    // for 1e-6. NaN and infinity print as NaN and inf in both.
    const Case cases[] = {
        {OutOfBounds{{1, 5}, {2, 5}}, "Index out of bounds: index [1, 5], shape [2, 5]",
         "OutOfBounds { index: [1, 5], shape: [2, 5] }"},
        {OutOfBounds{{}, {3}}, "Index out of bounds: index [], shape [3]",
         "OutOfBounds { index: [], shape: [3] }"},
        {IncompatibleSlice{{1, 7}, {2, 3}}, "Incompatible slice: range (1, 7), shape [2, 3]",
         "IncompatibleSlice { range: (1, 7), shape: [2, 3] }"},
        {ShapeMismatch{{2, 3}, {3, 2}}, "Shape mismatch: lhs [2, 3], rhs [3, 2]",
         "ShapeMismatch { lhs: [2, 3], rhs: [3, 2] }"},
        {IncompatibleBroadcast{{2, 3}, {4, 3}}, "Incompatible broadcast: from [2, 3] to [4, 3]",
         "IncompatibleBroadcast { from: [2, 3], to: [4, 3] }"},
        {Overflow{OverflowReason::ShapeProduct},
         "Arithmetic overflow in layout calculations: layout shape product",
         "Overflow { reason: \"layout shape product\" }"},
        {StorageError{"Vector length 5 does not match layout size 6"},
         "Storage error: Vector length 5 does not match layout size 6",
         "StorageError { reason: \"Vector length 5 does not match layout size 6\" }"},
        {StorageError{"say \"hi\""}, "Storage error: say \"hi\"",
         "StorageError { reason: \"say \\\"hi\\\"\" }"},
        {ConvergenceError{100, 0.5, 1e-6},
         "Solver did not converge after 100 iterations (residual 5e-1, tolerance 1e-6)",
         "ConvergenceError { max_iters: 100, residual: 0.5, tol: 1e-6 }"},
        {ConvergenceError{7, 1500.0, 1.0},
         "Solver did not converge after 7 iterations (residual 1.5e3, tolerance 1e0)",
         "ConvergenceError { max_iters: 7, residual: 1500.0, tol: 1.0 }"},
        {ConvergenceError{0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()},
         "Solver did not converge after 0 iterations (residual NaN, tolerance inf)",
         "ConvergenceError { max_iters: 0, residual: NaN, tol: inf }"},
    };
    // Message, to_string and debug are compared for every case in the table.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(to_string(c.error), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(PellamErrorTest, OverflowReasonTexts) {
    // Covers the eleven reasons that reason_text's switch names, pinning each phrase both after
    // the message prefix and inside the quoted debug field.
    const std::pair<OverflowReason, const char*> reasons[] = {
        {OverflowReason::ShapeProduct, "layout shape product"},
        {OverflowReason::DimensionBoundConversion, "layout dimension bound conversion"},
        {OverflowReason::DimensionBoundMultiplication, "layout dimension bound multiplication"},
        {OverflowReason::MinimumOffsetAccumulation, "layout minimum offset accumulation"},
        {OverflowReason::MaximumOffsetAccumulation, "layout maximum offset accumulation"},
        {OverflowReason::BaseOffsetConversion, "layout base offset conversion"},
        {OverflowReason::IndexConversion, "layout index conversion"},
        {OverflowReason::OffsetMultiplication, "layout offset multiplication"},
        {OverflowReason::OffsetAccumulation, "layout offset accumulation"},
        {OverflowReason::ContiguousDimensionConversion, "C-contiguous dimension conversion"},
        {OverflowReason::ContiguousStrideMultiplication, "C-contiguous stride multiplication"},
    };
    for (const auto& [reason, text] : reasons) {
        PellamError e = Overflow{reason};
        EXPECT_EQ(e.message(), std::string("Arithmetic overflow in layout calculations: ") + text);
        EXPECT_EQ(e.debug(), std::string("Overflow { reason: \"") + text + "\" }");
    }
}

TEST(PellamErrorTest, VariantOrderAndAccess) {
    PellamError e = ShapeMismatch{{1}, {2}};
    // index() is the alternative's position in the variant: ShapeMismatch is third (2) and
    // ConvergenceError last (6), so reordering the alternatives changes these values.
    EXPECT_EQ(e.index(), 2u);
    EXPECT_TRUE(e.is<ShapeMismatch>());
    // get_if returns null for an alternative that is not active and a pointer to the stored value
    // for the active one.
    EXPECT_EQ(e.get_if<Overflow>(), nullptr);
    ASSERT_NE(e.get_if<ShapeMismatch>(), nullptr);
    EXPECT_EQ(e.get_if<ShapeMismatch>()->rhs, std::vector<std::size_t>{2});
    EXPECT_EQ(PellamError(ConvergenceError{0, 0, 0}).index(), 6u);
}

}  // namespace
