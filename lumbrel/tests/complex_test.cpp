/*
 * Checks that Complex has the byte layout of interleaved real and imaginary floats, by copying an
 * array into a float array and by bit-casting a std::complex<float>, and that a default Complex
 * compares equal to zero.
 */
#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <cstdint>
#include <cstring>

#include "lumbrel/types/complex.hpp"

namespace {

using lumbrel::types::Complex;

TEST(Complex, BytesMatchInterleavedFloats) {
    const Complex values[2] = {{1.5f, -2.0f}, {0.25f, 8.0f}};
    float flat[4];
    static_assert(sizeof values == sizeof flat);
    std::memcpy(flat, values, sizeof flat);
    EXPECT_EQ(flat[0], 1.5f);
    EXPECT_EQ(flat[1], -2.0f);
    EXPECT_EQ(flat[2], 0.25f);
    EXPECT_EQ(flat[3], 8.0f);
}

TEST(Complex, SameBytesAsStdComplex) {
    const std::complex<float> z(3.0f, -4.0f);
    EXPECT_EQ(std::bit_cast<Complex>(z), (Complex{3.0f, -4.0f}));
    EXPECT_EQ(Complex{}, (Complex{0.0f, 0.0f}));
}

}  // namespace
