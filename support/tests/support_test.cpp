/*
 * Unit tests for the support library: number and struct formatting, overflow-checked integer
 * arithmetic and ceiling division, Result/Status error propagation, and internal faults. half and
 * quarter are small helpers that give the Result test a value path and an early-return error path.
 * Each test stands alone and shares no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/checked.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"
#include "support/result.hpp"

namespace {

// Every value is checked in all three forms: sci always uses an exponent, debug keeps a ".0" on
// integral values but switches to an exponent at 1e16 and 1e-6, and display always writes plain
// decimals.
TEST(Format, FloatForms) {
    struct Case {
        double v;
        const char* sci;
        const char* debug;
        const char* display;
    };
    const Case cases[] = {
        {1e-6, "1e-6", "1e-6", "0.000001"},
        {1500.0, "1.5e3", "1500.0", "1500"},
        {0.0, "0e0", "0.0", "0"},
        {-2.5, "-2.5e0", "-2.5", "-2.5"},
        {1e16, "1e16", "1e16", "10000000000000000"},
        {0.1, "1e-1", "0.1", "0.1"},
        {std::numeric_limits<double>::infinity(), "inf", "inf", "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf", "-inf", "-inf"},
        {std::nan(""), "NaN", "NaN", "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::sci_float(c.v), c.sci) << c.v;
        EXPECT_EQ(support::debug_float(c.v), c.debug) << c.v;
        EXPECT_EQ(support::display_float(c.v), c.display) << c.v;
    }
    // If 0.1f were widened to double it would print extra digits, so this expects the float
    // overload to format the float's own shortest decimal.
    EXPECT_EQ(support::display_float(0.1f), "0.1");
    EXPECT_EQ(support::debug_float(3.0f), "3.0");
}

TEST(Format, ListsPairsAndTemplates) {
    std::vector<std::uint64_t> shape{2, 3};
    EXPECT_EQ(support::display_list(shape), "[2, 3]");
    EXPECT_EQ(support::display_list(std::vector<int>{}), "[]");
    EXPECT_EQ(support::display_pair(1u, 4u), "(1, 4)");
    EXPECT_EQ(support::format("host length {} does not match device buffer length {}", 3, 4u),
              "host length 3 does not match device buffer length 4");
    EXPECT_EQ(support::format("no placeholder"), "no placeholder");
    EXPECT_EQ(support::format("{}-{}", std::int64_t{-1}, "x"), "-1-x");
}

TEST(Format, DebugStruct) {
    EXPECT_EQ(support::DebugStruct("Overflow").field("reason", support::debug_str("a \"b\"")).finish(),
              "Overflow { reason: \"a \\\"b\\\"\" }");
    EXPECT_EQ(support::DebugStruct("Unit").finish(), "Unit");
    EXPECT_EQ(support::DebugStruct("P").field("a", "1").field("b", "[2]").finish(), "P { a: 1, b: [2] }");
}

TEST(Format, DebugStrEscapesEveryControlCharacter) {
    using namespace std::string_view_literals;
    EXPECT_EQ(support::debug_str("a\0b"sv), "\"a\\0b\"");
    EXPECT_EQ(support::debug_str("\x1b[31m\x7f\x01\t"sv), "\"\\u{1b}[31m\\u{7f}\\u{1}\\t\"");
    // Bytes above 0x7f pass through unescaped, so UTF-8 text stays readable.
    EXPECT_EQ(support::debug_str("\xc3\xa9"sv), "\"\xc3\xa9\"");
}

TEST(Checked, Arithmetic) {
    constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(support::checked_add<std::int64_t>(max64, 1));
    EXPECT_EQ(*support::checked_add<std::int64_t>(max64, -1), max64 - 1);
    // 2^32 * 2^32 = 2^64, one past the largest uint64, so the product is refused.
    EXPECT_FALSE(support::checked_mul<std::uint64_t>(1ull << 32, 1ull << 32));
    EXPECT_FALSE(support::checked_sub<std::uint64_t>(0, 1));
    // 2^63 is one above the largest int64.
    EXPECT_FALSE(support::checked_cast<std::int64_t>(std::uint64_t{1} << 63));
    EXPECT_EQ(*support::checked_cast<std::uint32_t>(std::int64_t{7}), 7u);
    // A negative int never fits an unsigned target.
    EXPECT_FALSE(support::checked_cast<std::uint32_t>(-1));
}

TEST(Checked, CeilingDivision) {
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(support::ceil_div(0u, 256u), 0u);
    EXPECT_EQ(support::ceil_div(1u, 256u), 1u);
    EXPECT_EQ(support::ceil_div(256u, 256u), 1u);
    EXPECT_EQ(support::ceil_div(257u, 256u), 2u);
    // Where (n + d - 1) / d would wrap to a small count.
    EXPECT_EQ(support::ceil_div(max64, std::uint32_t{256}), (max64 >> 8) + 1);
    EXPECT_EQ(support::ceil_div(max64, max64), 1u);
    static_assert(support::ceil_div(std::uint64_t{10}, 4u) == 3);
    // A zero divisor raises InternalFault instead of dividing.
    EXPECT_THROW((void)support::ceil_div(5u, 0u), support::InternalFault);
}

support::Result<int, std::string> half(int v) {
    if (v % 2) return support::err(std::string("odd"));
    return v / 2;
}

support::Result<int, std::string> quarter(int v) {
    // SUPPORT_TRY binds the value or returns the error at once; for quarter(6), half(6) gives 3,
    // then half(3) fails, so "odd" comes back.
    SUPPORT_TRY(int h, half(v));
    SUPPORT_TRY(int q, half(h));
    return q;
}

TEST(Result, ValuesErrorsAndPropagation) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error(), "odd");
    support::Status<std::string> done;
    EXPECT_TRUE(done.ok());
    support::Status<std::string> failed = support::err(std::string("no"));
    EXPECT_EQ(failed.error(), "no");
}

// The fault must get past catch (std::exception), so only an explicit InternalFault handler stops
// it; its message joins the text and the detail with ": ".
TEST(Fault, ThrowsOutsideStdException) {
    bool caught_as_fault = false;
    try {
        try {
            support::raise_fault("broken", "Detail { x: 1 }");
        } catch (const std::exception&) {
            FAIL() << "an internal fault must not be a std::exception";
        }
    } catch (const support::InternalFault& f) {
        caught_as_fault = true;
        EXPECT_EQ(f.message, "broken: Detail { x: 1 }");
        EXPECT_GT(f.where.line(), 0u);
    }
    EXPECT_TRUE(caught_as_fault);
    // Calling value() on an error result raises an InternalFault.
    EXPECT_THROW(half(3).value(), support::InternalFault);
}

}  // namespace
