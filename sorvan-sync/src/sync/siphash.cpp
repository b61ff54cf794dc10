/*
 * SipHash-1-3 as a state machine: bytes and integers gather little-endian in tail_, and each full
 * 8-byte block is compressed with one round. finish works on a copy, folding the low byte of the
 * length into the last block before three final rounds. write and write_le keep length_, tail_ and
 * ntail_ consistent, so calls to them can be mixed in any order.
 */
#include "sorvan_sync/siphash.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>

#include "support/fault.hpp"

namespace sorvan_sync {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

}  // namespace

void SipHasher13::compress(std::uint64_t block) noexcept {
    v3_ ^= block;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= block;
}

void SipHasher13::write_le(std::uint64_t v, unsigned width) noexcept {
    // Integers go straight into the pending block instead of byte by byte.
    length_ += width;
    // Width 8 skips the mask, since shifting a 64-bit value by 64 is undefined.
    const std::uint64_t bits = width >= 8 ? v : v & ((std::uint64_t{1} << (8 * width)) - 1);
    if (ntail_ == 0 && width >= 8) {
        compress(bits);
        return;
    }
    const unsigned space = 8 - ntail_;
    // Example: with ntail_ = 3, write_u32 fits (space 5) and leaves ntail_ = 7. A second write_u32
    // then puts its low byte at the top, compresses, and keeps its other three bytes with ntail_ =
    // 3.
    tail_ |= bits << (8 * ntail_);
    if (width < space) {
        ntail_ += width;
        return;
    }
    compress(tail_);
    // ntail_ > 0 here, so space < 8.
    tail_ = bits >> (8 * space);
    ntail_ = width - space;
}

void SipHasher13::write(std::span<const std::byte> bytes) noexcept {
    length_ += bytes.size();
    std::size_t i = 0;
    while (i < bytes.size()) {
        tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * ntail_);
        ++i;
        // Once the tail is empty, whole blocks are read directly from the input; the fewer than 8
        // bytes left go back through the byte loop.
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
            // Whole blocks straight from the input.
            while (bytes.size() - i >= 8) {
                std::uint64_t block = 0;
                for (unsigned b = 0; b < 8; ++b)
                    block |= static_cast<std::uint64_t>(bytes[i + b]) << (8 * b);
                compress(block);
                i += 8;
            }
        }
    }
}

std::uint64_t SipHasher13::finish() const noexcept {
    // Works on copies, so finish may be called again after more writes.
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const std::uint64_t last = (length_ << 56) | tail_;
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::byte> bytes) noexcept {
    SipHasher13 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

HashKeys random_hash_keys() {
    std::uint64_t keys[2];
    auto* out = reinterpret_cast<unsigned char*>(keys);
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or fail with EINTR, so the loop retries; any
    // other error raises a fault.
    while (got < sizeof keys) {
        const ssize_t n = getrandom(out + got, sizeof keys - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            support::raise_fault("getrandom failed while seeding a hasher");
        }
        got += static_cast<std::size_t>(n);
    }
    return {keys[0], keys[1]};
}

}  // namespace sorvan_sync
