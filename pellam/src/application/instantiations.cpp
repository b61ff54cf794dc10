// The element type and ranks this system uses, compiled once with the library
// so that a template error shows up here rather than in a user's build.

#include "pellam/application/array.hpp"
#include "pellam/application/constructors.hpp"
#include "pellam/application/iter/element.hpp"
#include "pellam/application/view.hpp"

namespace pellam::application {

template class array::Array<float, 1>;
template class array::Array<float, 2>;
template struct view::ArrayView<float>;
template class iter::element::ElementIter<float>;

template domain::error::Result<array::Array<float, 1>> constructors::from_vec(const std::array<std::size_t, 1>&,
                                                              std::vector<float>);
template domain::error::Result<array::Array<float, 2>> constructors::from_vec(const std::array<std::size_t, 2>&,
                                                              std::vector<float>);
template array::Array<float, 1> constructors::from_elem(const std::array<std::size_t, 1>&,
                                                        const float&);
template array::Array<float, 2> constructors::from_elem(const std::array<std::size_t, 2>&,
                                                        const float&);

static_assert(std::forward_iterator<iter::element::ElementIter<float>>);
static_assert(std::ranges::forward_range<iter::element::ElementIter<float>>);
static_assert(std::ranges::common_range<iter::element::ElementIter<float>>);

}  // namespace pellam::application
