#pragma once
// Reads of a word that its owning thread writes plainly, by another thread
// that takes the value as it stands: every value the word can hold while
// the reader's block is out gives a sound answer (a page's used and carved
// counts). The thread sanitizer is told to let these reads be; elsewhere
// they are relaxed loads, as cheap as plain ones.

#include <cstdint>

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace brannic_core {

inline std::uint64_t read_as_it_stands(const std::uint64_t& word) noexcept {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    const std::uint64_t value = *static_cast<const volatile std::uint64_t*>(&word);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    return value;
#else
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
#endif
}

}  // namespace brannic_core
