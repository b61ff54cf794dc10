# Routines computed on the host for device matrices: decompositions, spectral
# routines and matrix functions.
target_sources(tarvok_gpu PRIVATE
  src/application/delegated/host_delegate.cpp
  src/application/linalg/matrix_functions.cpp
  src/application/linalg/rank.cpp
  src/application/decomposition/svd.cpp
  src/application/decomposition/bidiagonal.cpp
)
target_link_libraries(tarvok_gpu PUBLIC pellam_ops)

rarudevo_add_gtest(tarvok_gpu_delegated_test tests/delegated_test.cpp LIBS tarvok_gpu LABELS gpu)
