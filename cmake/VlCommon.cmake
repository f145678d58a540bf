# Project-wide compiler settings and small helpers.

add_compile_options(
  -Wall -Wextra -Wmissing-declarations
  -Werror=return-type -Werror=format-security)

if(VL_M32)
  # SSE2 arithmetic, not the x87 unit: float results then round as in the
  # 64-bit build (no excess precision), and the engine's SSE code paths and
  # flush-to-zero setting exist in both builds.
  add_compile_options(-m32 -msse2 -mfpmath=sse)
  add_link_options(-m32)
endif()

if(VL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VL_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # Coverage for libFuzzer in every object; the harness programs add the
  # fuzzer's own main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

# Numerics of the engine: no fused multiply-add contraction (the luminance,
# kernel and threshold rules depend on exact float/double steps) and never
# -ffast-math (NaN tests and exact comparisons must keep their meaning).
# GCC vectorises the engine's loops with its dynamic cost model (at -O2 it
# would only take loops that need no run-time alias check); elementwise
# vectorisation keeps every result bit.
set(VL_ENGINE_COMPILE_OPTIONS -ffp-contract=off -fno-fast-math $<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>)

# What every test runs with, in its ENVIRONMENT property:
# - GOMP_SPINCOUNT=3000: the engine's OpenMP threads wait as vliaculon10.h
#   asks of a program that calls the engine; with libgomp's default spinning,
#   a few small blur estimations took minutes on a busy machine instead of a
#   second.
# - OMP_NUM_THREADS=2: ctest runs as many tests at once as the machine has
#   cores, and each engine call took a team of as many threads again (64
#   threads on 8 cores). A parallel region then waited at each barrier for
#   threads the scheduler had set aside: a test of small blur estimations
#   that takes 0.7 s alone took 95 s in the suite, and the whole run a
#   quarter longer. Teams of two keep every parallel path in use; the tests
#   of thread counts set their own teams.
set(VL_TEST_ENVIRONMENT "GOMP_SPINCOUNT=3000;OMP_NUM_THREADS=2")

# vl_test_properties(<test> [COST <seconds>] [TIMEOUT <seconds>] [ENV ...]):
# a test added with add_test gets the environment above, and ENV. COST, the
# seconds it takes on a busy machine, matters for the few long tests: ctest
# starts the costliest first, while it has no timings of its own yet (a fresh
# clone), instead of leaving them for the end, where they ran on a few cores
# long after the rest had finished.
function(vl_test_properties name)
  cmake_parse_arguments(ARG "" "COST;TIMEOUT" "ENV" ${ARGN})
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${VL_TEST_ENVIRONMENT} ${ARG_ENV})
  if(ARG_COST)
    set_property(TEST ${name} PROPERTY COST ${ARG_COST})
  endif()
  if(ARG_TIMEOUT)
    set_property(TEST ${name} PROPERTY TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# vl_add_tests(<name> SOURCES ... LIBS ...): one GoogleTest executable whose
# cases are registered with CTest one by one, with the environment above.
function(vl_add_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
  # gtest_discover_tests passes a property's value on word by word: of an
  # environment of several variables only the first arrived, and the others
  # became property names. A file ctest reads after the list of discovered
  # cases (<name>_TESTS) gives each case the whole environment.
  set(environment_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${environment_file}
    "foreach(test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT\n"
    "    \"VL_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;${VL_TEST_ENVIRONMENT}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_file})
endfunction()
