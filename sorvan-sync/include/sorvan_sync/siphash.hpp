#pragma once
// SipHash-1-3 (one compression round per 8-byte block, three finalisation
// rounds, 64-bit result) as a streaming hasher, and the `hash_append`
// customisation point through which keys feed it their byte stream.
//
// A key type K streams itself by a function found by argument-dependent
// lookup, for example:
//
//   friend void hash_append(sorvan_sync::SipHasher13& h, const Key& k) {
//       h.write_u64(k.a);   // 8 little-endian bytes
//       h.write_u32(k.b);   // 4 little-endian bytes
//   }
//
// Integers and enumerations stream their little-endian bytes; strings stream
// their characters.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace sorvan_sync {

class SipHasher13 {
public:
    constexpr SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(std::span<const std::byte> bytes) noexcept;
    void write(const void* data, std::size_t len) noexcept {
        write(std::span<const std::byte>(static_cast<const std::byte*>(data), len));
    }
    void write_u8(std::uint8_t v) noexcept { write_le(v, 1); }
    void write_u32(std::uint32_t v) noexcept { write_le(v, 4); }
    void write_u64(std::uint64_t v) noexcept { write_le(v, 8); }
    // The low `width` (at most 8) bytes of v, least significant first.
    void write_le(std::uint64_t v, unsigned width) noexcept;

    // The hash of everything written so far; the hasher itself is unchanged.
    std::uint64_t finish() const noexcept;

private:
    void compress(std::uint64_t block) noexcept;

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;     // pending bytes, little-endian
    unsigned ntail_ = 0;         // how many of them
    std::uint64_t length_ = 0;   // total bytes written
};

// SipHash-1-3 of one byte string under (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::byte> bytes) noexcept;

// Two fresh keys from the operating system's entropy, different in every
// process and for every call.
struct HashKeys {
    std::uint64_t k0;
    std::uint64_t k1;
};
HashKeys random_hash_keys();

template <class T>
    requires(std::integral<T> || std::is_enum_v<T>)
void hash_append(SipHasher13& h, T v) noexcept {
    using U = std::make_unsigned_t<typename std::conditional_t<
        std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type>;
    static_assert(sizeof(U) <= 8);
    h.write_le(static_cast<U>(v), sizeof(U));
}

inline void hash_append(SipHasher13& h, std::string_view s) noexcept { h.write(s.data(), s.size()); }
inline void hash_append(SipHasher13& h, const std::string& s) noexcept {
    h.write(s.data(), s.size());
}

// The hash of a key's byte stream under (k0, k1).
template <class K>
std::uint64_t hash_key(std::uint64_t k0, std::uint64_t k1, const K& key) noexcept {
    SipHasher13 h(k0, k1);
    hash_append(h, key);
    return h.finish();
}

}  // namespace sorvan_sync
