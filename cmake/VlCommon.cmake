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

# vl_add_tests(<name> SOURCES ... LIBS ...): one GoogleTest executable whose
# cases are registered with CTest one by one. The engine's OpenMP threads
# wait as vliaculon10.h asks of a program that calls the engine
# (GOMP_SPINCOUNT): with libgomp's default spinning, a few small blur
# estimations took minutes on a busy machine instead of a second.
function(vl_add_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600 ENVIRONMENT "VL_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;GOMP_SPINCOUNT=3000")
endfunction()
