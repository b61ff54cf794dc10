// Serves the matrix-exponential benchmark script: reads n (decimal) and n x n
// row-major float32 values on standard input, writes exp(A) in the same form
// to standard output, and the median seconds per call of `reps` timed calls
// (argument 1, default 20) to standard error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pellam_ops/application/linalg/matrix_function/matexp.hpp"

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 20;
    std::size_t n = 0;
    if (std::scanf("%zu", &n) != 1 || std::getchar() != '\n') return 2;
    std::vector<float> a(n * n);
    if (std::fread(a.data(), sizeof(float), a.size(), stdin) != a.size()) return 2;
    const auto s = static_cast<std::int64_t>(n);
    const pellam::application::view::ArrayView<float> view(a, {{n, n}, {s, 1}, 0});
    std::vector<double> times;
    auto result = pellam_ops::application::linalg::matrix_function::matexp(view);
    for (int r = 0; r < reps; ++r) {
        const auto start = std::chrono::steady_clock::now();
        result = pellam_ops::application::linalg::matrix_function::matexp(view);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        return 1;
    }
    std::sort(times.begin(), times.end());
    std::fprintf(stderr, "%.9f\n", times.empty() ? 0.0 : times[times.size() / 2]);
    const auto values = result->as_slice();
    std::fwrite(values.data(), sizeof(float), values.size(), stdout);
    return 0;
}
