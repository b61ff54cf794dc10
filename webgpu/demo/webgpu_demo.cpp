// Opens the GPU device, names the adapter and runs one kernel whose result is
// checked on the host. Exit status 0 only when the device computed correctly.

#include <webgpu/bringup.hpp>

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

int main() {
    std::string error;
    auto session = webgpu_bringup::Session::open(error);
    if (!session) {
        std::fprintf(stderr, "webgpu_demo: no usable GPU adapter: %s\n", error.c_str());
        return EXIT_FAILURE;
    }
    std::printf("adapter: %s\n", session->adapter_name().c_str());
    std::printf("backend: %.*s (%.*s adapter)\n",
                static_cast<int>(webgpu_bringup::backend_name(session->backend()).size()),
                webgpu_bringup::backend_name(session->backend()).data(),
                static_cast<int>(webgpu_bringup::adapter_type_name(session->adapter_type()).size()),
                webgpu_bringup::adapter_type_name(session->adapter_type()).data());

    constexpr std::size_t n = 1 << 16;
    std::vector<float> input(n);
    std::iota(input.begin(), input.end(), 0.0f);
    const std::vector<float> out = session->affine(input, 3.0f, 1.0f, error);
    if (out.size() != n) {
        std::fprintf(stderr, "webgpu_demo: kernel failed: %s\n", error.c_str());
        return EXIT_FAILURE;
    }
    double sum = 0.0;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += out[i];
        if (out[i] != input[i] * 3.0f + 1.0f) ++wrong;
    }
    // sum of 3i + 1 for i < n is 3 n (n - 1) / 2 + n.
    const double expected = 3.0 * n * (n - 1) / 2.0 + n;
    std::printf("kernel: out[i] = 3 * i + 1 over %zu floats, sum %.0f (expected %.0f), %s\n", n,
                sum, expected, wrong == 0 && sum == expected ? "correct" : "WRONG");
    return wrong == 0 && sum == expected ? EXIT_SUCCESS : EXIT_FAILURE;
}
