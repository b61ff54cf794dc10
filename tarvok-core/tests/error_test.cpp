/*
 * Pins down how TarvokError renders and compares. Each factory builds one Kind whose message is a
 * fixed prefix plus its payload. The table checks that message(), support::format with "{}" and
 * debug() all give that same text, and that Kind's enumerators keep their numbering. Further cases
 * cover the two counts of host_length_mismatch, equality over kind and payload, and payloads taken
 * verbatim.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/format.hpp"
#include "tarvok_core/domain/error.hpp"

namespace {

using tarvok_core::domain::error::TarvokError;
using Kind = TarvokError::Kind;

TEST(TarvokError, EveryVariantRendersItsTemplate) {
    struct Case {
        TarvokError error;
        Kind kind;
        // Expected enumerator value, so reordering Kind fails the test.
        int index;
        const char* message;
    };
    const Case cases[] = {
        {TarvokError::adapter_unavailable("none"), Kind::AdapterUnavailable, 0,
         "no compatible accelerator adapter available: none"},
        {TarvokError::device_creation_failed("lost"), Kind::DeviceCreationFailed, 1,
         "accelerator device creation failed: lost"},
        {TarvokError::allocation_failed("size overflow"), Kind::AllocationFailed, 2,
         "accelerator allocation failed: size overflow"},
        {TarvokError::host_length_mismatch(3, 4), Kind::HostLengthMismatch, 3,
         "host length 3 does not match device buffer length 4"},
        {TarvokError::kernel_dispatch_failed("layout rejected: x"), Kind::KernelDispatchFailed, 4,
         "kernel dispatch failed: layout rejected: x"},
        {TarvokError::configuration_invalid("bad"), Kind::ConfigurationInvalid, 5, "invalid configuration: bad"},
        {TarvokError::device_transfer_failed("map"), Kind::DeviceTransferFailed, 6, "device transfer failed: map"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(static_cast<int>(c.error.kind()), c.index);
        // All three render paths must agree on the text.
        EXPECT_EQ(support::format("{}", c.error), c.message);
        EXPECT_EQ(debug(c.error), c.message);
    }
}

TEST(TarvokError, HostLengthMismatchKeepsCountOrderAndFullRange) {
    // The largest 64-bit count and zero show that both counts are kept at full width and in
    // argument order; this variant carries numbers, so text() is empty.
    const auto e = TarvokError::host_length_mismatch(18446744073709551615ull, 0);
    EXPECT_EQ(e.host_length(), 18446744073709551615ull);
    EXPECT_EQ(e.device_length(), 0u);
    EXPECT_EQ(e.message(), "host length 18446744073709551615 does not match device buffer length 0");
    EXPECT_TRUE(e.text().empty());
}

TEST(TarvokError, EqualityComparesVariantAndPayload) {
    EXPECT_EQ(TarvokError::allocation_failed("a"), TarvokError::allocation_failed("a"));
    EXPECT_NE(TarvokError::allocation_failed("a"), TarvokError::allocation_failed("b"));
    EXPECT_NE(TarvokError::allocation_failed("a"), TarvokError::device_transfer_failed("a"));
    // The same two counts in swapped order compare unequal.
    EXPECT_NE(TarvokError::host_length_mismatch(3, 4), TarvokError::host_length_mismatch(4, 3));
}

TEST(TarvokError, TextIsVerbatim) {
    // Braces and placeholders inside a payload are not templates.
    EXPECT_EQ(TarvokError::kernel_dispatch_failed("{} {0}").message(), "kernel dispatch failed: {} {0}");
    // An empty payload still keeps the separator and trailing space.
    EXPECT_EQ(TarvokError::kernel_dispatch_failed("").message(), "kernel dispatch failed: ");
}

}  // namespace
