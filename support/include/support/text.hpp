#pragma once
// UTF-8 checks and Unicode white-space trimming over raw bytes. Nothing here
// allocates: the allocator reads its environment through these.

#include <cstdint>
#include <string_view>

namespace support {

namespace detail {

// Decodes the code point starting at text[i]; returns its length, or 0 when
// the bytes there are not valid UTF-8 (overlong, surrogate, past U+10FFFF).
constexpr std::size_t utf8_decode(std::string_view text, std::size_t i, std::uint32_t& cp) noexcept {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (text.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

constexpr bool is_unicode_space(std::uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace detail

constexpr bool is_valid_utf8(std::string_view text) noexcept {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = detail::utf8_decode(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Drops Unicode white space (the White_Space property) from both ends of
// valid UTF-8 text.
constexpr std::string_view trim_space(std::string_view text) noexcept {
    std::uint32_t cp = 0;
    std::size_t first = 0;
    while (first < text.size()) {
        std::size_t len = detail::utf8_decode(text, first, cp);
        if (len == 0 || !detail::is_unicode_space(cp)) break;
        first += len;
    }
    std::size_t last = first;  // end of the last non-space code point
    for (std::size_t i = first; i < text.size();) {
        std::size_t len = detail::utf8_decode(text, i, cp);
        if (len == 0) len = 1;
        i += len;
        if (!detail::is_unicode_space(cp)) last = i;
    }
    return text.substr(first, last - first);
}

}  // namespace support
