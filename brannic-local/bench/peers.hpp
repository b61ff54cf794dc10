#pragma once
// The allocators the benchmark measures: ours, and against it glibc's malloc
// and aligned_alloc, mimalloc and jemalloc through their aligned, sized
// entry points (the calls that ask what ours is asked), and mimalloc's plain
// mi_malloc and mi_free, its fastest path. The last two are loaded privately
// at run time, so that the process's malloc stays glibc's and each peer is the
// allocator it names.

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "brannic_local/heap.hpp"

namespace alloc_bench {

inline constexpr std::size_t kAlign = 64;

struct Brannic {
    static constexpr const char* name = "brannic";
    static bool available() { return true; }
    static void* alloc(std::size_t n) { return brannic_local::thread_alloc(n, kAlign); }
    static void release(void* p, std::size_t n) { brannic_local::thread_free(p, n, kAlign); }
};

struct Malloc {
    static constexpr const char* name = "malloc";
    static bool available() { return true; }
    static void* alloc(std::size_t n) { return std::malloc(n); }
    static void release(void* p, std::size_t) { std::free(p); }
};

struct AlignedAlloc {
    static constexpr const char* name = "aligned_alloc";
    static bool available() { return true; }
    static void* alloc(std::size_t n) { return std::aligned_alloc(kAlign, (n + kAlign - 1) & ~(kAlign - 1)); }
    static void release(void* p, std::size_t) { std::free(p); }
};

template <class Alloc, class Free>
struct Loaded {
    Alloc alloc = nullptr;
    Free release = nullptr;
};

template <class Alloc, class Free>
Loaded<Alloc, Free> load(const char* library, const char* alloc_symbol, const char* free_symbol) {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return {};
    return {reinterpret_cast<Alloc>(::dlsym(handle, alloc_symbol)), reinterpret_cast<Free>(::dlsym(handle, free_symbol))};
}

struct Mimalloc {
    static constexpr const char* name = "mimalloc";
    using AllocFn = void* (*)(std::size_t, std::size_t);
    using FreeFn = void (*)(void*, std::size_t, std::size_t);
    static const Loaded<AllocFn, FreeFn>& api() {
        static const auto loaded = load<AllocFn, FreeFn>("libmimalloc.so.2", "mi_malloc_aligned", "mi_free_size_aligned");
        return loaded;
    }
    static bool available() { return api().alloc != nullptr && api().release != nullptr; }
    static void* alloc(std::size_t n) { return api().alloc(n, kAlign); }
    static void release(void* p, std::size_t n) { api().release(p, n, kAlign); }
};

struct MimallocPlain {
    static constexpr const char* name = "mi_malloc";
    using AllocFn = void* (*)(std::size_t);
    using FreeFn = void (*)(void*);
    static const Loaded<AllocFn, FreeFn>& api() {
        static const auto loaded = load<AllocFn, FreeFn>("libmimalloc.so.2", "mi_malloc", "mi_free");
        return loaded;
    }
    static bool available() { return api().alloc != nullptr && api().release != nullptr; }
    static void* alloc(std::size_t n) { return api().alloc(n); }
    static void release(void* p, std::size_t) { api().release(p); }
};

struct Jemalloc {
    static constexpr const char* name = "jemalloc";
    static constexpr int kAlignFlag = 6;  // log2 of the alignment
    using AllocFn = void* (*)(std::size_t, int);
    using FreeFn = void (*)(void*, std::size_t, int);
    static const Loaded<AllocFn, FreeFn>& api() {
        static const auto loaded = load<AllocFn, FreeFn>("libjemalloc.so.2", "mallocx", "sdallocx");
        return loaded;
    }
    static bool available() { return api().alloc != nullptr && api().release != nullptr; }
    static void* alloc(std::size_t n) { return api().alloc(n, kAlignFlag); }
    static void release(void* p, std::size_t n) { api().release(p, n, kAlignFlag); }
};
static_assert(std::size_t{1} << Jemalloc::kAlignFlag == kAlign);

// True when allocator A can be called; otherwise says so on stderr.
template <class A>
bool loaded() {
    if (A::available()) return true;
    std::fprintf(stderr, "%s: its library cannot be loaded\n", A::name);
    return false;
}

// The process's resident bytes.
inline double resident_bytes() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// jemalloc keeps its thread state in initial-exec TLS, more than a library
// loaded at run time may take by default. Re-executes the program once with
// a larger reserve; returns when that is done or not possible (jemalloc is
// then left out).
inline void reserve_static_tls(char** argv) {
    constexpr const char* kMarker = "ALLOC_BENCH_STATIC_TLS";
    if (std::getenv(kMarker) != nullptr) return;
    std::string tunables = "glibc.rtld.optional_static_tls=1048576";
    if (const char* existing = std::getenv("GLIBC_TUNABLES")) tunables = std::string(existing) + ":" + tunables;
    ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    ::setenv(kMarker, "1", 1);
    ::execv("/proc/self/exe", argv);
}

}  // namespace alloc_bench
