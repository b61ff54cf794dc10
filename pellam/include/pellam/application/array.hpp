#pragma once
// Array: an owned host array, a VecStorage with a Layout into it. Every way of
// making one has checked the layout against the storage length, so readers
// may index the slice at any offset the layout reaches.

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "pellam/domain/error.hpp"
#include "pellam/domain/layout.hpp"
#include "pellam/infrastructure/storage/vec.hpp"

namespace pellam::application::array {

using domain::error::Result;
using domain::layout::Layout;
using infrastructure::storage::vec::VecStorage;

template <class T, std::size_t N>
class Array {
public:
    using value_type = T;
    static constexpr std::size_t rank = N;

    // Takes the storage and checks the layout against it; on failure the
    // storage is freed with the returned error. The storage may be longer than
    // the layout reaches, and the layout need not be row-major.
    static Result<Array> create(Layout<N> layout, VecStorage<T> storage) {
        SUPPORT_TRY_VOID(layout.validate_storage(storage.size()));
        return Array(std::move(storage), layout);
    }

    const Layout<N>& layout() const noexcept { return layout_; }
    const std::array<std::size_t, N>& shape() const noexcept { return layout_.shape; }
    const VecStorage<T>& storage() const noexcept { return storage_; }
    // The whole backing slice; elements sit where the layout says.
    std::span<const T> as_slice() const noexcept { return storage_.as_slice(); }
    std::span<T> as_mut_slice() noexcept { return storage_.as_mut_slice(); }
    VecStorage<T> into_storage() && noexcept { return std::move(storage_); }

private:
    Array(VecStorage<T> storage, Layout<N> layout) noexcept
        : storage_(std::move(storage)), layout_(layout) {}

    VecStorage<T> storage_;
    Layout<N> layout_;
};

}  // namespace pellam::application::array
