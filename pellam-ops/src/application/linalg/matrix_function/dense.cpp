/*
 * Computes the elementwise sum, difference and scaling, and the matrix product, of 2-D float
 * views, each returned as a new row-major array. Elements are gathered in row-major order through
 * for_each_element, which reads a contiguous run when the operand has one and otherwise steps the
 * element iterator. wrap shapes the values like the first operand and raises a fault when their
 * count does not fit that shape. mul delegates to matmul, whose validation decides whether the
 * shapes are compatible.
 */
#include "pellam_ops/application/linalg/matrix_function/dense.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pellam/application/constructors.hpp"
#include "pellam/application/iter/element.hpp"
#include "pellam/application/view_mut.hpp"
#include "pellam_ops/application/linalg/matmul.hpp"
#include "pellam_ops/application/linalg/operand.hpp"
#include "support/checked.hpp"
#include "support/fault.hpp"

namespace pellam_ops::application::linalg::matrix_function::dense {

namespace {

// f over the operand's elements in row-major order.
template <class F>
void for_each_element(const ArrayView<float>& a, F&& f) {
    if (auto run = operand::row_major_run(a)) {
        for (float x : *run) f(x);
        return;
    }
    for (float x : pellam::application::iter::element::ElementIter<float>(a)) f(x);
}

Array<float, 2> wrap(const ArrayView<float>& shape_of, std::vector<float> values, std::string_view fault) {
    auto array = pellam::application::constructors::from_vec<float, 2>(shape_of.shape(), std::move(values));
    if (!array) support::raise_fault(fault, array.error().debug());
    return std::move(array).value();
}

template <class Op>
std::vector<float> pairwise(const ArrayView<float>& a, const ArrayView<float>& b, Op op) {
    std::vector<float> lhs, rhs;
    for_each_element(a, [&](float x) { lhs.push_back(x); });
    for_each_element(b, [&](float x) { rhs.push_back(x); });
    // Only the shorter list is combined, so if b has fewer elements than a, wrap then faults on
    // the count.
    const std::size_t len = std::min(lhs.size(), rhs.size());
    std::vector<float> out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = op(lhs[i], rhs[i]);
    return out;
}

}  // namespace

Array<float, 2> add(const ArrayView<float>& a, const ArrayView<float>& b) {
    return wrap(a, pairwise(a, b, [](float x, float y) { return x + y; }), "sum storage matches shape");
}

Array<float, 2> sub(const ArrayView<float>& a, const ArrayView<float>& b) {
    return wrap(a, pairwise(a, b, [](float x, float y) { return x - y; }), "difference storage matches shape");
}

Array<float, 2> scale(const ArrayView<float>& a, float factor) {
    std::vector<float> out;
    for_each_element(a, [&](float x) { out.push_back(x * factor); });
    return wrap(a, std::move(out), "scaled storage matches shape");
}

Result<Array<float, 2>> mul(const ArrayView<float>& a, const ArrayView<float>& b) {
    // The product has a's rows and b's columns, and a count that overflows is a fault.
    const std::array<std::size_t, 2> shape{a.shape()[0], b.shape()[1]};
    auto count = support::checked_mul(shape[0], shape[1]);
    if (!count) support::raise_fault("product storage matches shape");
    auto product = pellam::application::constructors::from_vec<float, 2>(shape, std::vector<float>(*count, 0.0f));
    if (!product) support::raise_fault("product storage matches shape", product.error().debug());
    // A shape mismatch comes back as matmul's error rather than as a fault.
    SUPPORT_TRY_VOID(matmul::matmul(a, b, pellam::application::view::ArrayViewMut<float>(*product)));
    return std::move(product).value();
}

}  // namespace pellam_ops::application::linalg::matrix_function::dense
