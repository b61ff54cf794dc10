#pragma once
// The thin layer over the kernel's mapping calls, with process-wide counters
// that tests and benchmarks read to see what reached the kernel.

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace brannic_backend {

template <class B>
concept MemoryBackend = requires(void* p, std::size_t n) {
    { B::allocate(n) } -> std::same_as<void*>;        // fresh zeroed region, or null
    { B::decommit(p, n) } -> std::same_as<bool>;      // drop the physical pages, keep the range
    { B::page_reset(p, n) } -> std::same_as<bool>;
    { B::deallocate(p, n) } -> std::same_as<bool>;    // unmap
    { B::advise_huge_pages(p, n) } -> std::same_as<bool>;
    { B::keep_small_pages(p, n) } -> std::same_as<bool>;
};

// Anonymous private mappings, advised for nothing until asked.
struct UnixBackend {
    static void* allocate(std::size_t length) noexcept;
    static bool decommit(void* address, std::size_t length) noexcept;
    static bool page_reset(void* address, std::size_t length) noexcept;
    static bool deallocate(void* address, std::size_t length) noexcept;
    // Asks for transparent huge pages on a range of a mapping; does nothing
    // and gives false while the hugepage option is off. Pages already faulted
    // in keep their size.
    static bool advise_huge_pages(void* address, std::size_t length) noexcept;
    // Keeps a range on small pages whatever the kernel's huge-page mode
    // (undoing an earlier advice for huge pages); whatever the option.
    static bool keep_small_pages(void* address, std::size_t length) noexcept;
};

// The backend the heap and the arena are built on.
struct MemoryBackendWrapper {
    static void* allocate(std::size_t length) noexcept { return UnixBackend::allocate(length); }
    static bool decommit(void* a, std::size_t n) noexcept { return UnixBackend::decommit(a, n); }
    static bool page_reset(void* a, std::size_t n) noexcept { return UnixBackend::page_reset(a, n); }
    static bool deallocate(void* a, std::size_t n) noexcept { return UnixBackend::deallocate(a, n); }
    static bool advise_huge_pages(void* a, std::size_t n) noexcept { return UnixBackend::advise_huge_pages(a, n); }
    static bool keep_small_pages(void* a, std::size_t n) noexcept { return UnixBackend::keep_small_pages(a, n); }
};

static_assert(MemoryBackend<UnixBackend> && MemoryBackend<MemoryBackendWrapper>);

struct Counters {
    std::uint64_t map_calls = 0;
    std::uint64_t unmap_calls = 0;
    std::uint64_t decommit_calls = 0;
    std::uint64_t decommit_bytes = 0;
    std::uint64_t advise_calls = 0;  // huge or small pages
    std::uint64_t mapped_bytes = 0;  // currently mapped
    std::uint64_t peak_mapped_bytes = 0;
};

// Handlers the kernel's fork runs: `prepare` in the forking thread before
// the child is made, `parent` and `child` after it, each in its process.
// Every call adds one more set, so callers install theirs once.
bool install_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

// A snapshot; each field is read on its own, so under concurrent mapping the
// fields may be from slightly different moments.
Counters counters() noexcept;

namespace testing {
// The next `count` allocate calls fail as if the kernel refused them.
void fail_next_mappings(std::uint64_t count) noexcept;
}  // namespace testing

}  // namespace brannic_backend
