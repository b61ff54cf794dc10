// Fresh large blocks, too long for the mapping cache so that each one is
// mapped anew, against the cheapest way to get the same memory: a plain
// mapping aligned to 2 MiB and advised for huge pages. Each step allocates a
// block, writes a byte in every 4 KiB and frees it. Rounds alternate the two
// (the order swapped every round, so that neither always runs second) and the
// table gives the median time per block of each and their ratio: ours over
// the mapping's, so above 1 ours is slower.
//
//   brannic_fresh [rounds]   (default 9)

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "peers.hpp"

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t kHugePage = 2 * MiB;
constexpr std::size_t kSmallPage = 4096;

struct HugePageMapping {
    static void* alloc(std::size_t n) {
        // Over-map by a huge page and trim, so that the block starts on a
        // 2 MiB boundary and every whole 2 MiB of it can be a huge page.
        const std::size_t length = (n + kSmallPage - 1) & ~(kSmallPage - 1);
        void* p = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        const auto base = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t start = (base + kHugePage - 1) & ~(kHugePage - 1);
        if (start != base) ::munmap(p, start - base);
        ::munmap(reinterpret_cast<void*>(start + length), base + kHugePage - start);
        ::madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(start);
    }
    static void release(void* p, std::size_t n) { ::munmap(p, (n + kSmallPage - 1) & ~(kSmallPage - 1)); }
};

template <class A>
double seconds_per_block(std::size_t size, int blocks) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < blocks; ++i) {
        auto* p = static_cast<volatile unsigned char*>(A::alloc(size));
        if (p == nullptr) std::abort();
        for (std::size_t at = 0; at < size; at += kSmallPage) p[at] = 1;
        A::release(const_cast<unsigned char*>(p), size);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / blocks;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    // Whole multiples of 2 MiB, and 20,000,000 bytes (a 5000 x 1000 float32
    // array), whose last 2 MiB page the block fills only in part.
    const std::size_t sizes[] = {20 * MiB, 20000000, 32 * MiB, 64 * MiB, 256 * MiB};
    std::printf("Fresh blocks, a byte written per 4 KiB, then freed: ms per block, medians of %d alternated rounds\n",
                rounds);
    std::printf("%12s %10s %16s %12s\n", "bytes", "brannic", "huge-page map", "brannic/map");
    for (std::size_t size : sizes) {
        // About 128 MiB written per round and allocator.
        const int blocks = static_cast<int>(std::max<std::size_t>(2, (128 * MiB) / size));
        seconds_per_block<alloc_bench::Brannic>(size, 1);  // first mappings out of the way
        seconds_per_block<HugePageMapping>(size, 1);
        std::vector<double> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            if (r % 2 == 0) {
                ours.push_back(seconds_per_block<alloc_bench::Brannic>(size, blocks));
                theirs.push_back(seconds_per_block<HugePageMapping>(size, blocks));
            } else {
                theirs.push_back(seconds_per_block<HugePageMapping>(size, blocks));
                ours.push_back(seconds_per_block<alloc_bench::Brannic>(size, blocks));
            }
        }
        const double a = median(ours);
        const double b = median(theirs);
        std::printf("%12zu %10.2f %16.2f %11.2fx\n", size, a * 1e3, b * 1e3, a / b);
    }
    return 0;
}
