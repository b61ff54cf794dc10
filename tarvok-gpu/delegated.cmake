# Routines computed on the host for device matrices: decompositions, spectral
# routines and matrix functions.
target_sources(tarvok_gpu PRIVATE
  src/application/delegated/host_delegate.cpp
  src/application/linalg/matrix_functions.cpp
  src/application/linalg/rank.cpp
  src/application/decomposition/svd.cpp
  src/application/decomposition/bidiagonal.cpp
  src/application/decomposition/hessenberg.cpp
  src/application/decomposition/schur.cpp
  src/application/decomposition/eigen.cpp
  src/application/decomposition/col_piv_qr.cpp
  src/application/decomposition/full_piv_lu.cpp
  src/application/decomposition/bunch_kaufman.cpp
)
target_link_libraries(tarvok_gpu PUBLIC pellam_ops)

rarudevo_add_gtest(tarvok_gpu_delegated_test tests/delegated_test.cpp LIBS tarvok_gpu LABELS gpu)
