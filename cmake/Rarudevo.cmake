# Shared build helpers.

set(RARUDEVO_WEBGPU_DIR "${CMAKE_SOURCE_DIR}/.cache/webgpu/package" CACHE PATH
    "Folder holding the verified libwebgpu_wrapper.so")

# rarudevo_time_limit(<seconds> <tests...>): the tests' TIMEOUT, scaled by
# RARUDEVO_TIME_SCALE in sanitizer builds. The unscaled limits are written,
# "<seconds> <test>" a line, to RARUDEVO_TIME_LIMITS_FILE once the whole
# tree is read: time_limits_test holds every test's TIMEOUT against them, so
# a limit set past this helper shows.
set(RARUDEVO_TIME_LIMITS_FILE "${CMAKE_BINARY_DIR}/time_limits.txt")
function(rarudevo_time_limit seconds)
  math(EXPR scaled "${seconds} * ${RARUDEVO_TIME_SCALE}")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${scaled})
  foreach(test IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY RARUDEVO_TIME_LIMITS "${seconds} ${test}")
  endforeach()
endfunction()

function(rarudevo_write_time_limits)
  get_property(limits GLOBAL PROPERTY RARUDEVO_TIME_LIMITS)
  list(JOIN limits "\n" text)
  file(WRITE "${RARUDEVO_TIME_LIMITS_FILE}" "${text}\n")
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL rarudevo_write_time_limits)

# rarudevo_sanitizer_env(<tests...>): adds what every test of a sanitizer
# build runs with (RARUDEVO_TEST_ENV) to the tests' environment, after what
# they set themselves; for every test, however it is added.
function(rarudevo_sanitizer_env)
  if(RARUDEVO_TEST_ENV)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT "${RARUDEVO_TEST_ENV}")
  endif()
endfunction()

# rarudevo_add_gtest(<name> <sources...> [LIBS <libs...>] [LABELS <labels...>])
# One ctest entry per binary: GPU binaries then share one device per process.
function(rarudevo_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  rarudevo_sanitizer_env(${name})
  rarudevo_time_limit(${ARG_TIMEOUT} ${name})
endfunction()

# rarudevo_add_benchmark(<name> <sources...> [LIBS <libs...>])
# Not in sanitizer builds: their timings mean nothing, and the Release build
# compiles every benchmark anyway. Every executable in <build>/bench is one
# that `bench/run.sh` runs without arguments.
function(rarudevo_add_benchmark name)
  rarudevo_add_bench_executable(${name} bench ${ARGN})
endfunction()

# rarudevo_add_bench_driver(<name> <sources...> [LIBS <libs...>])
# A benchmark's helper that needs arguments (a fixed-step driver for
# instruction counts, say): built as the benchmarks are, into <build>/tools,
# where the runner does not look.
function(rarudevo_add_bench_driver name)
  rarudevo_add_bench_executable(${name} tools ${ARGN})
endfunction()

function(rarudevo_add_bench_executable name folder)
  if(NOT benchmark_FOUND OR NOT RARUDEVO_SANITIZE STREQUAL "")
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${folder}")
endfunction()
