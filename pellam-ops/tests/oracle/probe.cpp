// Runs one singular-value routine on a matrix read from standard input, for
// the NumPy oracle tests: input "rows cols v00 v01 ...", output the result's
// shape and values in full precision, or "error <message>".
//   probe pinv | probe singular_values | probe svd_values

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "pellam/domain/layout.hpp"
#include "pellam_ops/application/linalg/svd.hpp"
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
    } else {
        return 2;
    }
    return 0;
}
