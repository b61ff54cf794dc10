#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "brannic_local/heap.hpp"

namespace {

TEST(ThreadAlloc, BlocksAreAlignedWritableAndFreed) {
    for (std::size_t alignment : {std::size_t{16}, std::size_t{64}, std::size_t{4096}}) {
        for (std::size_t size : {std::size_t{1}, std::size_t{64}, std::size_t{8192}, std::size_t{1} << 20}) {
            void* p = brannic_local::thread_alloc(size, alignment);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
            std::memset(p, 0xA5, size);
            brannic_local::thread_free(p, size, alignment);
        }
    }
    brannic_local::thread_free(nullptr, 64, 64);
}

}  // namespace
