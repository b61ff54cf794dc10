# Blocked hybrid factorisations: host panels, trailing-update kernels and
# region transfers.
target_sources(tarvok_gpu PRIVATE
  src/application/decomposition/shaders.cpp
  src/application/decomposition/updates.cpp
  src/application/decomposition/region.cpp
  src/application/decomposition/working.cpp
  src/application/decomposition/float_range.cpp
  src/application/decomposition/results.cpp
  src/application/decomposition/lu.cpp
  src/application/decomposition/qr.cpp
  src/application/decomposition/cholesky.cpp
)

target_link_libraries(tarvok_gpu PUBLIC pellam_ops)

rarudevo_add_gtest(tarvok_gpu_decomposition_test tests/decomposition_kernels_test.cpp
                   tests/decomposition_drivers_test.cpp LIBS tarvok_gpu pellam_matrix_fixture LABELS gpu)
rarudevo_add_benchmark(tarvok_gpu_decomposition_bench bench/decomposition_bench.cpp LIBS tarvok_gpu)
