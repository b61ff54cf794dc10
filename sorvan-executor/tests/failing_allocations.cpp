/*
 * Replaces every global operator new and delete with versions over malloc that consult per-thread
 * counters. While a FailingAllocations arms the thread, each allocation on it is numbered from 0,
 * and the one equal to fail_at returns null. Throwing forms then raise std::bad_alloc, and nothrow
 * forms return null.
 */
#include "failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace {

// Counted allocations of this thread; none while disarmed.
thread_local constinit bool armed = false;
thread_local constinit std::size_t counted = 0;
thread_local constinit std::size_t fail_at = 0;

bool should_fail() noexcept {
    if (!armed) return false;
    // The failing call is counted too: with fail_at 2, calls 0 and 1 succeed, call 2 fails and
    // counted becomes 3, so failed() turns true.
    return counted++ == fail_at;
}

void* allocate(std::size_t size, std::size_t align) noexcept {
    if (should_fail()) return nullptr;
    // A zero-byte request still gets a block of its own, so a null result from it is never
    // mistaken for the injected failure.
    if (size == 0) size = 1;
    // The plain forms pass alignment 0, which lands here with malloc.
    if (align <= alignof(std::max_align_t)) return std::malloc(size);
    void* p = nullptr;
    return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
    if (void* p = allocate(size, align)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace sorvan_executor::testing {

// Resets this thread's counter. A second live instance on the same thread restarts the numbering,
// and destroying either one disarms the thread.
FailingAllocations::FailingAllocations(std::size_t at) noexcept : at_(at) {
    counted = 0;
    fail_at = at;
    armed = true;
}

FailingAllocations::~FailingAllocations() { armed = false; }

std::size_t FailingAllocations::count() const noexcept { return counted; }

}  // namespace sorvan_executor::testing

// Every form of the global operator new and delete, over malloc and free.
void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}

// Every delete form ignores size and alignment and calls free, which accepts blocks from both
// malloc and posix_memalign.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
