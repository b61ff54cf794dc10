#pragma once
// AddressSanitizer annotations. Memory the allocator holds (free blocks,
// cached large blocks) is poisoned, so a use after free, or an overflow into
// a free block, is reported like one on the system heap. The allocator's own
// words in a free block (its link, its key) go through load_word and
// store_word, or peek_word where the block may be out. Without the sanitizer everything here compiles away.

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define BRANNIC_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRANNIC_POISONING 1
#endif
#endif

#if defined(BRANNIC_POISONING)
#include <sanitizer/asan_interface.h>
#endif

namespace brannic_core {

#if defined(BRANNIC_POISONING)
inline constexpr bool kPoisoning = true;
#else
inline constexpr bool kPoisoning = false;
#endif

inline void poison(const void* address, std::size_t length) noexcept {
#if defined(BRANNIC_POISONING)
    __asan_poison_memory_region(address, length);
#else
    (void)address;
    (void)length;
#endif
}

inline void unpoison(const void* address, std::size_t length) noexcept {
#if defined(BRANNIC_POISONING)
    __asan_unpoison_memory_region(address, length);
#else
    (void)address;
    (void)length;
#endif
}

// Word `i` of a free (poisoned) block; the block stays poisoned.
inline std::uintptr_t load_word(const void* block, std::size_t i) noexcept {
    const auto* word = static_cast<const std::uintptr_t*>(block) + i;
    unpoison(word, sizeof(std::uintptr_t));
    const std::uintptr_t value = *word;
    poison(word, sizeof(std::uintptr_t));
    return value;
}

inline void store_word(void* block, std::size_t i, std::uintptr_t value) noexcept {
    auto* word = static_cast<std::uintptr_t*>(block) + i;
    unpoison(word, sizeof(std::uintptr_t));
    *word = value;
    poison(word, sizeof(std::uintptr_t));
}

// Word `i` of a block that may be free (poisoned) or out; leaves it as it was.
inline std::uintptr_t peek_word(const void* block, std::size_t i) noexcept {
#if defined(BRANNIC_POISONING)
    if (__asan_address_is_poisoned(static_cast<const std::uintptr_t*>(block) + i)) return load_word(block, i);
#endif
    return static_cast<const std::uintptr_t*>(block)[i];
}

// The link word of a free block.
inline std::uintptr_t load_link(const void* block) noexcept { return load_word(block, 0); }
inline void store_link(void* block, std::uintptr_t link) noexcept { store_word(block, 0, link); }

}  // namespace brannic_core
