/*
 * Table-driven checks of to_u32 and to_i32. An in-range value comes back unchanged. An
 * out-of-range one yields KernelDispatchFailed, whose message joins the caller's label with the
 * full original value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tarvok_core/domain/planning.hpp"

namespace {

using tarvok_core::domain::error::TarvokError;
using tarvok_core::domain::planning::to_i32;
using tarvok_core::domain::planning::to_u32;

TEST(Narrowing, U32) {
    struct Case {
        std::uint64_t value;
        bool fits;
        const char* message;
    };
    // Boundary cases: 4294967295 is the largest value accepted and 4294967296 the first refused.
    const Case cases[] = {
        {0, true, ""},
        {4294967295ull, true, ""},
        {4294967296ull, false, "kernel dispatch failed: output length 4294967296 exceeds u32 range"},
        {18446744073709551615ull, false,
         "kernel dispatch failed: output length 18446744073709551615 exceeds u32 range"},
        // Values whose low 32 bits alone would fit must still be refused.
        {(1ull << 32) + 7, false, "kernel dispatch failed: output length 4294967303 exceeds u32 range"},
    };
    for (const auto& c : cases) {
        auto r = to_u32(c.value, "output length");
        // ASSERT inside the loop ends the whole test on the first mismatch; the streamed value
        // names the failing case.
        ASSERT_EQ(r.ok(), c.fits) << c.value;
        if (c.fits) {
            EXPECT_EQ(*r, c.value);
        } else {
            EXPECT_EQ(r.error().kind(), TarvokError::Kind::KernelDispatchFailed);
            // The message keeps the untruncated 64-bit value, for example 4294967303 rather than
            // its low bits 7.
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(Narrowing, I32) {
    struct Case {
        std::int64_t value;
        bool fits;
        const char* message;
    };
    // Both i32 ends are accepted and one past each is refused; 4294967295 fits u32 but is refused
    // here, so the check is signed.
    const Case cases[] = {
        {0, true, ""},
        {-4, true, ""},
        {2147483647, true, ""},
        {-2147483648ll, true, ""},
        {2147483648ll, false, "kernel dispatch failed: input row stride 2147483648 exceeds i32 range"},
        {-2147483649ll, false, "kernel dispatch failed: input row stride -2147483649 exceeds i32 range"},
        {std::numeric_limits<std::int64_t>::min(), false,
         "kernel dispatch failed: input row stride -9223372036854775808 exceeds i32 range"},
        {4294967295ll, false, "kernel dispatch failed: input row stride 4294967295 exceeds i32 range"},
    };
    for (const auto& c : cases) {
        // The label is placed after the prefix and before the value in the message.
        auto r = to_i32(c.value, "input row stride");
        ASSERT_EQ(r.ok(), c.fits) << c.value;
        if (c.fits) {
            EXPECT_EQ(*r, c.value);
        } else {
            EXPECT_EQ(r.error().kind(), TarvokError::Kind::KernelDispatchFailed);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

}  // namespace
