// Runs one host routine on a matrix read from standard input, for the NumPy
// oracle tests and the pseudo-inverse benchmark: input "rows cols v00 v01
// ...", output the result's shape and values in full precision, or
// "error <message>".
//   probe pinv | probe singular_values | probe svd_values | probe matexp
//   probe eigenvalues: n x 2, real and imaginary parts in the routine's order
//   probe schur_t: the quasi-triangular factor T of the real Schur form
//   probe symmetric_eigenvalues | probe col_piv_qr_rank | probe full_piv_lu_rank
//   probe pinv_timed: "<seconds per call> <Jacobi sweeps>", calls repeated
//   for at least half a second

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "pellam/domain/layout.hpp"
#include "pellam_ops/application/linalg/col_piv_qr.hpp"
#include "pellam_ops/application/linalg/eigen.hpp"
#include "pellam_ops/application/linalg/full_piv_lu.hpp"
#include "pellam_ops/application/linalg/matrix_function/matexp.hpp"
#include "pellam_ops/application/linalg/schur.hpp"
#include "pellam_ops/application/linalg/svd.hpp"
#include "pellam_ops/application/linalg/svd/jacobi.hpp"
#include "pellam_ops/application/linalg/svd/pseudoinverse.hpp"

namespace {

using pellam::application::view::ArrayView;
namespace linalg = pellam_ops::application::linalg;
namespace svd = linalg::svd;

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
    } else if (mode == "matexp") {
        auto e = linalg::matrix_function::matexp(a);
        if (!e) return fail(e.error());
        print(rows, cols, e->as_slice());
    } else if (mode == "eigenvalues") {
        auto e = linalg::schur::real_eigenvalues(a);
        if (!e) return fail(e.error());
        std::vector<float> parts;
        for (auto z : *e) parts.push_back(z.re), parts.push_back(z.im);
        print(e->size(), 2, parts);
    } else if (mode == "schur_t") {
        auto e = linalg::schur::schur(a);
        if (!e) return fail(e.error());
        print(rows, rows, e->t_values);
    } else if (mode == "symmetric_eigenvalues") {
        auto e = linalg::eigen::symmetric_eigen_jacobi(a);
        if (!e) return fail(e.error());
        print(1, e->values.size(), e->values);
    } else if (mode == "col_piv_qr_rank") {
        auto d = linalg::col_piv_qr::decompose::factor(a);
        if (!d) return fail(d.error());
        std::printf("1 1 %zu\n", d->rank);
    } else if (mode == "full_piv_lu_rank") {
        auto d = linalg::full_piv_lu::decompose::factor(a);
        if (!d) return fail(d.error());
        std::printf("1 1 %zu\n", d->rank);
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
