// The module functions uniform_with_seed and normal_with_seed: reproducible
// random arrays of one or two dimensions.

#include <array>
#include <utility>
#include <vector>

#include "array.hpp"
#include "device.hpp"
#include "module.hpp"
#include "support/format.hpp"
#include "tarvok_gpu/application/random.hpp"

namespace tarvok_python {

namespace {

namespace random = tarvok_gpu::application::random;
using binding::Args;
using binding::Ref;
using tarvok_core::domain::error::TarvokError;

// The generator's one- or two-dimensional instance for `shape`; any other
// rank fails inside the lock-released body, as a backend error.
template <auto Generate1, auto Generate2>
backend::TarvokResult<backend::BackendBuffer> generate(const backend::BackendDevice& device,
                                                       const std::vector<std::uint64_t>& shape, std::uint64_t seed,
                                                       float p, float q) {
    // Converts the Python arguments on the host, then calls the seeded generator with the
    // interpreter lock released, choosing the 1-D or 2-D instance from the shape's rank. The
    // resulting buffer becomes a new Array on the requested device with the requested shape. A
    // shape of [3, 4] takes this branch with extents {3, 4}, [7] takes the next one, and [] or [2,
    // 2, 2] reaches the error.
    if (shape.size() == 2) return Generate2(device.gpu(), std::array<std::size_t, 2>{shape[0], shape[1]}, seed, p, q);
    if (shape.size() == 1) return Generate1(device.gpu(), std::array<std::size_t, 1>{shape[0]}, seed, p, q);
    return support::err(TarvokError::kernel_dispatch_failed(
        support::format("RNG only supports 1D or 2D shapes, got rank {}", shape.size())));
}

// Arguments: shape, the two floats, seed, device.
template <auto Generate1, auto Generate2>
Ref seeded(PyObject*, const Args<5>& args) {
    // The arguments are converted in order, so a bad shape raises before the floats, seed or
    // device are read.
    std::vector<std::uint64_t> shape = binding::to_u64_vector(args[0]);
    const float p = binding::to_f32(args[1]);
    const float q = binding::to_f32(args[2]);
    const std::uint64_t seed = binding::to_u64(args[3]);
    // The device is copied out of the PyDevice so it can be moved into the result Array.
    backend::BackendDevice device = binding::instance<PyDevice>(args[4], device_class).device;
    // The rank error, like any backend failure, comes back as a result from without_gil and is
    // raised here.
    backend::BackendBuffer out = backend::value_or_raise(binding::without_gil(
        [&] { return generate<Generate1, Generate2>(device, shape, seed, p, q); }));
    return wrap_array(PyArray{std::move(device), std::move(shape), std::move(out)});
}

// The two floats are low and high for the uniform generator, and mean and std_dev for the normal
// one.
constexpr binding::Entry functions[] = {
    binding::function<"uniform_with_seed(shape, low, high, seed, device)",
                      seeded<random::uniform_with_seed<1>, random::uniform_with_seed<2>>>(),
    binding::function<"normal_with_seed(shape, mean, std_dev, seed, device)",
                      seeded<random::normal_with_seed<1>, random::normal_with_seed<2>>>(),
};
const binding::ModuleFunctions submit_functions{functions};

}  // namespace

}  // namespace tarvok_python
