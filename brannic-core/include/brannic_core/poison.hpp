#pragma once
// AddressSanitizer annotations. Memory the allocator holds (free blocks,
// cached large blocks) is poisoned, so a use after free, or an overflow into
// a free block, is reported like one on the system heap. A free block's
// first word is the allocator's own link: it goes through load_link and
// store_link. Without the sanitizer everything here compiles away.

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

// The link word of a free (poisoned) block; the block stays poisoned.
inline std::uintptr_t load_link(const void* block) noexcept {
    unpoison(block, sizeof(std::uintptr_t));
    const std::uintptr_t link = *static_cast<const std::uintptr_t*>(block);
    poison(block, sizeof(std::uintptr_t));
    return link;
}

inline void store_link(void* block, std::uintptr_t link) noexcept {
    unpoison(block, sizeof(std::uintptr_t));
    *static_cast<std::uintptr_t*>(block) = link;
    poison(block, sizeof(std::uintptr_t));
}

}  // namespace brannic_core
