#pragma once
// ElementIter: the elements of a two-dimensional view in row-major order (last
// axis fastest). A forward iterator and, through begin()/end(), a range:
//     for (float x : ElementIter(view)) ...
// Row-major views walk their slice range directly; other views walk by
// strides, one addition per element plus a correction at the end of each row.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <span>

#include "pellam/application/view.hpp"
#include "support/checked.hpp"
#include "support/fault.hpp"
#include "support/format.hpp"

namespace pellam::application::iter::element {

template <class T>
class ElementIter {
public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using pointer = const T*;
    using iterator_category = std::forward_iterator_tag;

    // An exhausted iterator.
    ElementIter() = default;

    explicit ElementIter(const view::ArrayView<T>& view) : data_(view.data) {
        const auto& layout = view.layout;
        auto count = layout.size();
        if (!count) {
            support::raise_fault("layout shape product must fit in usize", count.error().debug());
        }
        count_ = *count;
        current_ = layout.offset;
        contiguous_ = layout.is_row_major();
        if (count_ == 0) return;  // nothing is read, so nothing to prove
        if (contiguous_) {
            // The whole range is checked once here, so the walk needs no checks.
            auto end = support::checked_add(layout.offset, count_);
            if (!end || *end > data_.size()) {
                support::raise_fault(support::format(
                    "element range {}..{} out of range for slice of length {}", layout.offset,
                    layout.offset + count_, data_.size()));
            }
            return;
        }
        shape_ = layout.shape;
        strides_ = layout.strides;
        const std::array<std::size_t, 2> last{shape_[0] - 1, shape_[1] - 1};
        auto reach = layout.physical_offset(last);
        if (!reach) support::raise_fault("invariant: last index is valid", reach.error().debug());
    }

    reference operator*() const {
        // A strided view whose layout its slice does not cover stops here
        // rather than reading outside the slice.
        if (!contiguous_ && current_ >= data_.size()) {
            support::raise_fault(support::format("index out of bounds: the len is {} but the index is {}",
                                                 data_.size(), current_));
        }
        return data_[current_];
    }
    pointer operator->() const { return &**this; }

    ElementIter& operator++() {
        ++position_;
        if (contiguous_) {
            ++current_;
        } else {
            step();
        }
        return *this;
    }
    ElementIter operator++(int) {
        ElementIter before = *this;
        ++*this;
        return before;
    }

    // The next element, or null at the end.
    pointer next() {
        if (position_ == count_) return nullptr;
        pointer element = &**this;
        ++*this;
        return element;
    }

    // Iterators over one view compare by how far they have walked.
    friend bool operator==(const ElementIter& a, const ElementIter& b) noexcept {
        return a.count_ - a.position_ == b.count_ - b.position_;
    }
    bool operator==(std::default_sentinel_t) const noexcept { return position_ == count_; }

    ElementIter begin() const { return *this; }
    ElementIter end() const {
        ElementIter done = *this;
        done.position_ = count_;
        return done;
    }

private:
    // Offsets are advanced in unsigned arithmetic: for a valid view every
    // intermediate value is a real offset, and for an invalid one a wrapped
    // value is defined and caught by the bounds check in operator*.
    void step() {
        auto add = [](std::size_t at, std::int64_t delta) {
            return at + static_cast<std::size_t>(delta);
        };
        auto back = [](std::size_t at, std::size_t span, std::int64_t stride) {
            return at - span * static_cast<std::size_t>(stride);
        };
        if (++j_ < shape_[1]) {
            current_ = add(current_, strides_[1]);
            return;
        }
        j_ = 0;
        current_ = back(current_, shape_[1] - 1, strides_[1]);
        if (++i_ < shape_[0]) {
            current_ = add(current_, strides_[0]);
        } else {
            current_ = back(current_, shape_[0] - 1, strides_[0]);
            i_ = 0;
        }
    }

    std::span<const T> data_;
    std::size_t count_ = 0;
    std::size_t position_ = 0;
    std::size_t current_ = 0;
    bool contiguous_ = true;
    // Strided mode only.
    std::array<std::size_t, 2> shape_{};
    std::array<std::int64_t, 2> strides_{};
    std::size_t i_ = 0;
    std::size_t j_ = 0;
};

template <class T>
ElementIter(const view::ArrayView<T>&) -> ElementIter<T>;

}  // namespace pellam::application::iter::element

// Copies of the iterator walk the borrowed slice independently.
template <class T>
inline constexpr bool
    std::ranges::enable_borrowed_range<pellam::application::iter::element::ElementIter<T>> = true;
