#pragma once
// Long reductions in float. A float chain of n terms gathers rounding error
// in proportion to n: a column of millions of equal entries sums to a few
// per cent off. Here a reduction is cut into runs of at most kChainTerms
// terms per chain; each run is summed in float exactly as a short reduction
// is, and the runs' partial sums are combined in double. The error then
// grows with the run, not with the length, and a reduction no longer than
// one run takes the single-run path alone: its bits are those of the plain
// float sum.
//
// Every long host reduction of the decompositions (sums of squares, dot
// products, a reflector's product with a block) is taken through here.

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace support::run_sums {

// Terms one float chain takes before its partial sum joins the double total.
inline constexpr std::size_t kChainTerms = 256;

// The run of a reduction that keeps `chains` float chains side by side (a
// SIMD dot product keeps one per lane and accumulator): each chain then
// takes at most kChainTerms terms of a run.
constexpr std::size_t run_length(std::size_t chains) noexcept { return chains * kChainTerms; }

namespace detail {

// The paths past one run, kept out of line (and handed a copy of the
// caller's function object) so that a short reduction costs its caller no
// more than the plain sum did.
template <class Partial>
[[gnu::noinline]] float sum_of_runs(std::size_t n, std::size_t run, Partial partial) {
    double total = 0.0;
    for (std::size_t first = 0; first < n; first += run) total += partial(first, std::min(run, n - first));
    return static_cast<float>(total);
}

template <class AddRun>
[[gnu::noinline]] void add_runs(std::size_t n, std::size_t run, std::span<float> out, AddRun add_run) {
    std::vector<double> total(out.begin(), out.end());
    std::vector<float> partial(out.size());
    for (std::size_t first = 0; first < n; first += run) {
        std::fill(partial.begin(), partial.end(), 0.0F);
        add_run(first, std::min(run, n - first), std::span<float>(partial));
        for (std::size_t j = 0; j < total.size(); ++j) total[j] += partial[j];
    }
    for (std::size_t j = 0; j < total.size(); ++j) out[j] = static_cast<float>(total[j]);
}

}  // namespace detail

// The sum of n terms, given as partial(first, count): the float sum of the
// terms first .. first + count − 1, as the caller forms it.
template <class Partial>
float sum_in_runs(std::size_t n, std::size_t run, Partial&& partial) {
    if (n <= run) [[likely]] return partial(std::size_t{0}, n);
    return detail::sum_of_runs<std::decay_t<Partial>>(n, run, partial);
}

// out[j] += the j-th of out.size() sums of n terms each, given as
// add_run(first, count, partial): adds the terms first .. first + count − 1
// of every sum into `partial` (out itself for a single run, else zeros).
template <class AddRun>
void add_in_runs(std::size_t n, std::size_t run, std::span<float> out, AddRun&& add_run) {
    if (n <= run) [[likely]] {
        add_run(std::size_t{0}, n, out);
        return;
    }
    detail::add_runs<std::decay_t<AddRun>>(n, run, out, add_run);
}

}  // namespace support::run_sums
