#pragma once
// A float buffer of run-time length that lives inline up to N floats and on
// the heap beyond: short scratch lists cost no allocation.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace pellam_ops::application::linalg::inline_buffer {

template <std::size_t N>
class InlineBuffer {
public:
    explicit InlineBuffer(std::size_t len) : len_(len) {
        if (len > N) heap_.resize(len);
    }
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;

    float* data() noexcept { return len_ > N ? heap_.data() : inline_.data(); }
    std::size_t size() const noexcept { return len_; }
    std::span<float> span() noexcept { return {data(), len_}; }
    float& operator[](std::size_t i) noexcept { return data()[i]; }

private:
    std::size_t len_;
    std::array<float, N> inline_;
    std::vector<float> heap_;
};

}  // namespace pellam_ops::application::linalg::inline_buffer
