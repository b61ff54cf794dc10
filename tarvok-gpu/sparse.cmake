# Sparse products and seeded random arrays.
target_sources(tarvok_gpu PRIVATE
  src/application/sparse/csr.cpp
  src/application/sparse/kernels.cpp
  src/application/sparse/products.cpp
  src/application/random.cpp
)
target_link_libraries(tarvok_gpu PUBLIC pellam_ops)

rarudevo_add_gtest(tarvok_gpu_sparse_test tests/sparse_test.cpp tests/random_test.cpp LIBS tarvok_gpu LABELS gpu)
