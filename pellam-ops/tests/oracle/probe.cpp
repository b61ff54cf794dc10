// Runs one singular-value routine on a matrix read from standard input, for
// the NumPy oracle tests and the pseudo-inverse benchmark: input
// "rows cols v00 v01 ...", output the result's shape and values in full
// precision, or "error <message>".
//   probe pinv | probe singular_values | probe svd_values
//   probe pinv_timed: "<seconds per call> <Jacobi sweeps>", calls repeated
//   for at least half a second

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "pellam/domain/layout.hpp"
#include "pellam_ops/application/linalg/svd.hpp"
#include "pellam_ops/application/linalg/svd/jacobi.hpp"
#include "pellam_ops/application/linalg/svd/pseudoinverse.hpp"

namespace {

using pellam::application::view::ArrayView;
namespace svd = pellam_ops::application::linalg::svd;

void print(std::size_t rows, std::size_t cols, std::span<const float> values) {
    std::printf("%zu %zu", rows, cols);
    for (float x : values) std::printf(" %.9g", x);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string mode = argv[1];
    std::size_t rows = 0, cols = 0;
    std::cin >> rows >> cols;
    std::vector<float> values(rows * cols);
    for (float& x : values) std::cin >> x;
    const ArrayView<float> a(values, pellam::domain::layout::Layout<2>{
                                         {rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0});
    auto fail = [](const pellam::domain::error::PellamError& e) {
        std::printf("error %s\n", e.message().c_str());
        return 0;
    };
    if (mode == "pinv") {
        auto p = svd::pseudoinverse::pinv(a);
        if (!p) return fail(p.error());
        print(p->shape()[0], p->shape()[1], p->as_slice());
    } else if (mode == "singular_values") {
        auto s = svd::singular_values(a);
        if (!s) return fail(s.error());
        print(1, s->size(), *s);
    } else if (mode == "svd_values") {
        auto r = svd::svd_decompose(a);
        if (!r) return fail(r.error());
        print(1, r->s.size(), r->s);
    } else if (mode == "pinv_timed") {
        std::size_t sweeps = 0;
        auto r = svd::jacobi::svd_rank_revealing_with_tolerance(a, svd::pseudoinverse::kPinvTolerance, &sweeps);
        if (!r) return fail(r.error());
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        std::size_t calls = 0;
        std::chrono::duration<double> spent{};
        do {
            auto p = svd::pseudoinverse::pinv(a);
            if (!p) return fail(p.error());
            ++calls;
            spent = Clock::now() - start;
        } while (spent.count() < 0.5);
        std::printf("%.9g %zu\n", spent.count() / double(calls), sweeps);
    } else {
        return 2;
    }
    return 0;
}
