// Element walks and copies of the host array model against hand-written
// loops over the same data (the peers), side by side in one run:
//   walk:  ElementIter vs an unchecked index loop that multiplies per element;
//   copy:  to_contiguous of a row-major view (one block) vs a strided view;
//   fill:  from_elem(+0.0) (zero-filled allocation) vs from_elem(1.0).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <numeric>
#include <vector>

#include "pellam/application/constructors.hpp"
#include "pellam/application/iter/element.hpp"
#include "pellam/application/view.hpp"

namespace {

using pellam::application::constructors::from_elem;
using pellam::application::iter::element::ElementIter;
using pellam::application::view::ArrayView;
using pellam::domain::layout::Layout;

constexpr std::size_t kSide = 1024;

const std::vector<float>& data() {
    static const std::vector<float> d = [] {
        std::vector<float> v(kSide * kSide);
        std::iota(v.begin(), v.end(), 0.0f);
        return v;
    }();
    return d;
}

Layout<2> layout_for(bool transposed) {
    std::int64_t side = kSide;
    return transposed ? Layout<2>{{kSide, kSide}, {1, side}, 0}
                      : Layout<2>{{kSide, kSide}, {side, 1}, 0};
}

void BM_WalkElementIter(benchmark::State& state) {
    const ArrayView<float> view(data(), layout_for(state.range(0) != 0));
    for (auto _ : state) {
        float sum = 0;
        for (float x : ElementIter(view)) sum += x;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_WalkIndexLoopPeer(benchmark::State& state) {
    const auto& d = data();
    const Layout<2> l = layout_for(state.range(0) != 0);
    for (auto _ : state) {
        float sum = 0;
        for (std::size_t i = 0; i < l.shape[0]; ++i)
            for (std::size_t j = 0; j < l.shape[1]; ++j)
                sum += d[l.offset + i * l.strides[0] + j * l.strides[1]];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_ToContiguous(benchmark::State& state) {
    const ArrayView<float> view(data(), layout_for(state.range(0) != 0));
    for (auto _ : state) benchmark::DoNotOptimize(view.to_contiguous());
    state.SetBytesProcessed(state.iterations() * kSide * kSide * sizeof(float));
}

void BM_FromElem(benchmark::State& state) {
    const float value = static_cast<float>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(from_elem<float, 2>({kSide, 4 * kSide}, value));
    state.SetBytesProcessed(state.iterations() * 4 * kSide * kSide * sizeof(float));
}

// Argument 0: row-major, 1: transposed.
BENCHMARK(BM_WalkElementIter)->Arg(0)->Arg(1);
BENCHMARK(BM_WalkIndexLoopPeer)->Arg(0)->Arg(1);
BENCHMARK(BM_ToContiguous)->Arg(0)->Arg(1);
// Argument: the fill value, 0 or 1.
BENCHMARK(BM_FromElem)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
