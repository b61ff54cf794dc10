# Sparse matrices and their products.
target_sources(tarvok_gpu PRIVATE
  src/application/sparse/csr.cpp
  src/application/sparse/kernels.cpp
  src/application/sparse/products.cpp
)
target_link_libraries(tarvok_gpu PUBLIC pellam_ops)

rarudevo_add_gtest(tarvok_gpu_sparse_test tests/sparse_test.cpp LIBS tarvok_gpu LABELS gpu)
