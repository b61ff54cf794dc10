#pragma once
// Allocation failure on demand, for the test binary that links
// failing_allocations.cpp (it replaces the global operator new): while a
// FailingAllocations lives, the calling thread's allocation number `at`
// (from 0) fails as an exhausted heap would. Other threads are untouched.

#include <cstddef>

namespace sorvan_executor::testing {

class FailingAllocations {
public:
    explicit FailingAllocations(std::size_t at) noexcept;
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // Allocations the thread asked for so far, the failed one included.
    std::size_t count() const noexcept;
    bool failed() const noexcept { return count() > at_; }

private:
    std::size_t at_;
};

}  // namespace sorvan_executor::testing
