/*
 * Checks the SipHash-1-3 code against a fixed table of inputs and expected 64-bit hashes. The
 * one-shot `siphash13` must match the table directly. The streaming `SipHasher13`, its integer
 * writes and `hash_key` are checked by comparing them with the one-shot hash of the same bytes.
 * The last two tests check that changing either key word changes the hash, and that two calls to
 * `random_hash_keys` give different pairs.
 */
#include "sorvan_sync/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using sorvan_sync::SipHasher13;

// Each char is cast straight to a byte, so escaped high characters keep their raw byte value.
std::vector<std::byte> bytes_of(std::string_view s) {
    std::vector<std::byte> out;
    for (char c : s) out.push_back(static_cast<std::byte>(c));
    return out;
}

// Gives bytes 0, 1, …, n-1; the values used here (20 and 64) stay below 256, so no byte wraps.
std::vector<std::byte> iota_bytes(std::size_t n) {
    std::vector<std::byte> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::byte>(i));
    return out;
}

struct Vector {
    std::vector<std::byte> input;
    std::uint64_t hash;
};

// Python's bytes hash is SipHash-1-3 with zero keys under PYTHONHASHSEED=0:
//   PYTHONHASHSEED=0 python3 -c 'print(hash(b"abc") & (2**64-1))'
const std::vector<Vector>& python_vectors() {
    // A function-local static is built once on first use and shared by both table-driven tests.
    static const std::vector<Vector> v = {
        {bytes_of("abc"), 13851880170939887858ULL},
        {bytes_of("a"), 4644417185603328019ULL},
        {bytes_of("12345678"), 3785724242978802311ULL},
        {bytes_of("123456789abcdef0x"), 7982515180831114177ULL},
        {bytes_of("\xff\xff\xff\xff\xff\xff\xff"), 11803666930920695045ULL},
        {iota_bytes(20), 7178233520606413056ULL},
        {iota_bytes(64), 8493894268803903686ULL},
    };
    return v;
}

TEST(SipHash13, MatchesPythonBytesHash) {
    for (const auto& [input, hash] : python_vectors()) {
        // Both keys are zero, matching the zero-key setting the table was produced with.
        EXPECT_EQ(sorvan_sync::siphash13(0, 0, input), hash) << "length " << input.size();
    }
}

TEST(SipHash13, SplitWritesEqualOneWrite) {
    for (const auto& [input, hash] : python_vectors()) {
        // `cut` runs from 0 up to and including the size, so both an empty first write and an
        // empty second write are covered. For "abc" this gives ""+"abc", "a"+"bc", "ab"+"c" and
        // "abc"+"".
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            SipHasher13 h(0, 0);
            h.write(std::span(input).first(cut));
            h.write(std::span(input).subspan(cut));
            EXPECT_EQ(h.finish(), hash) << "cut " << cut;
        }
    }
}

TEST(SipHash13, IntegersStreamLittleEndianBytes) {
    // Stored little-endian, 0x04030201 is the byte sequence 01 02 03 04, which is the `le` vector
    // below.
    const std::uint32_t word = 0x04030201;
    const std::vector<std::byte> le = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    EXPECT_EQ(sorvan_sync::hash_key(7, 9, word), sorvan_sync::siphash13(7, 9, le));
    SipHasher13 h(7, 9);
    h.write_u32(word);
    EXPECT_EQ(h.finish(), sorvan_sync::siphash13(7, 9, le));
}

TEST(SipHash13, MixedIntegerWritesEqualTheirBytes) {
    // Every split of the pending block: widths 1, 4 and 8 after 0..7 pending bytes.
    for (unsigned lead = 0; lead < 8; ++lead) {
        // Between 0 and 7 single bytes come first, so the 8- and 4-byte writes below start at
        // every offset within the pending 8-byte block. The total length is `lead` + 24.
        SipHasher13 h(3, 4);
        std::vector<std::byte> bytes;
        auto put = [&](std::uint64_t v, unsigned width) {
            h.write_le(v, width);
            // The expected bytes are the low `width` bytes of `v`, lowest first, which is the
            // order `write_le` must produce.
            for (unsigned i = 0; i < width; ++i) bytes.push_back(static_cast<std::byte>(v >> (8 * i)));
        };
        for (unsigned i = 0; i < lead; ++i) put(0xA0 + i, 1);
        put(0x1122334455667788ULL, 8);
        put(0xDEADBEEF, 4);
        put(0xFFFFFFFFFFFFFFFFULL, 8);
        // With width 4 only 0x05060708 is written, as the bytes 08 07 06 05.
        put(0x0102030405060708ULL, 4);  // only the low bytes count
        EXPECT_EQ(h.finish(), sorvan_sync::siphash13(3, 4, bytes)) << lead;
    }
}

TEST(SipHash13, KeysChangeTheHash) {
    const auto input = bytes_of("abc");
    // Each key word on its own must change the result.
    EXPECT_NE(sorvan_sync::siphash13(1, 0, input), sorvan_sync::siphash13(0, 0, input));
    EXPECT_NE(sorvan_sync::siphash13(0, 1, input), sorvan_sync::siphash13(0, 0, input));
}

TEST(SipHash13, RandomKeysDiffer) {
    const auto a = sorvan_sync::random_hash_keys();
    const auto b = sorvan_sync::random_hash_keys();
    // The test passes as long as either word of the pair differs.
    EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

}  // namespace
