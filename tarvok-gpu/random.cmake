# Seeded random arrays: drawn on the host, uploaded to the device.
target_sources(tarvok_gpu PRIVATE
  src/application/random.cpp
)
target_link_libraries(tarvok_gpu PUBLIC pellam_ops)

rarudevo_add_gtest(tarvok_gpu_random_test tests/random_test.cpp LIBS tarvok_gpu LABELS gpu)
