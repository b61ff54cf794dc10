# Reductions, scans, strided copies, dense products and map-reductions.
target_sources(tarvok_gpu PRIVATE
  src/application/recording.cpp
  src/application/wgsl_fragments.cpp
  src/application/axis_launch.cpp
  src/application/strided.cpp
  src/application/reduction/prepared.cpp
  src/application/reduction/axis.cpp
  src/application/scan.cpp
  src/application/linalg/products.cpp
  src/application/linalg/map_reduction.cpp
)
target_link_libraries(tarvok_gpu PUBLIC pellam)

rarudevo_add_gtest(tarvok_gpu_products_test tests/strided_test.cpp tests/products_test.cpp
                   LIBS tarvok_gpu LABELS gpu)
rarudevo_add_gtest(tarvok_gpu_reduction_test tests/reduction_test.cpp tests/map_reduction_test.cpp
                   tests/fold_order_test.cpp
                   LIBS tarvok_gpu LABELS gpu)
rarudevo_add_gtest(tarvok_gpu_large_test tests/large_test.cpp LIBS tarvok_gpu LABELS gpu)

# OpenBLAS is the peer of the product benchmarks only; its one prototype is
# declared in the benchmark.
find_library(TARVOK_GPU_OPENBLAS NAMES openblas libopenblas.so.0)
if(TARVOK_GPU_OPENBLAS)
  rarudevo_add_benchmark(tarvok_gpu_kernels_bench bench/kernels_bench.cpp LIBS tarvok_gpu ${TARVOK_GPU_OPENBLAS})
endif()
