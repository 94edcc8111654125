# Shared build settings and helpers for every target of the project.

# Warnings are fixed, not silenced. Floating-point contraction stays off everywhere:
# reference models and kernels must agree bit for bit, and a fused multiply-add
# chosen by the compiler in one place but not the other breaks that.
add_compile_options(
  -Wall -Wextra -Wnon-virtual-dtor -Woverloaded-virtual
  -ffp-contract=off
)
# Clang spells the local-shadowing warning differently.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wshadow-uncaptured-local)
else()
  add_compile_options(-Wshadow=local)
endif()

if(QX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QX_FUZZ needs clang (use the fuzz preset)")
  endif()
  # Coverage for libFuzzer in every library; only the fuzzers link its main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QX_TSAN)
  # ThreadSanitizer cannot share a process with AddressSanitizer: a preset of its own.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Adds each listed folder that exists and holds a CMakeLists.txt.
function(qx_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# The libraries may be built in unity batches too: QX_LIBRARY_UNITY_BATCH files of
# one library are compiled as one unit, which roughly halves the sanitizer presets'
# compile of the libraries. Their file-local names are therefore unique within a
# library (a file's own prefix or namespace, or one shared helper in the library's
# headers), and no library file says `using namespace` at file scope. Only the
# sanitizer and fuzz presets use it: a unit that joins files can silently change
# which overload of a file-local helper a call picks, so the release preset (which
# ships and is measured) and the debug preset keep one unit per file, built exactly
# as written, and the sanitizer runs' bit-exact tests would show any such change.
# Files with compile options of their own (the AVX2 and F16C kernels) stay out of
# the units and keep their flags.
option(QX_LIBRARY_UNITY "Build each library in batches of its files" OFF)
set(QX_LIBRARY_UNITY_BATCH 8 CACHE STRING "Library files per unity unit")

# Unity batches for a library or program, when QX_LIBRARY_UNITY is on.
function(qx_library_unity name)
  if(QX_LIBRARY_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${QX_LIBRARY_UNITY_BATCH})
  endif()
endfunction()

# qx_add_library(name DIR <include-root> SOURCES ... DEPS ...)
# A static library per subsystem or platform layer. Headers are included by their
# folder from the repository root ("platform/foundation/NSValue.h" is included as
# "foundation/NSValue.h" for platform layers, "effect/QXUniforms.h" for src/).
function(qx_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  # Every library, for the fuzz preset's build of them all.
  set_property(GLOBAL APPEND PROPERTY QX_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC
    "${PROJECT_SOURCE_DIR}/platform"
    "${PROJECT_SOURCE_DIR}/src"
    "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qx_library_unity(${name})
endfunction()

# Test programs may be built as unity builds: QX_TEST_UNITY_BATCH test files are
# compiled together as one unit (0: a program's files all in one). Every test unit
# parses the same GoogleTest and library headers and instantiates the same
# templates; batches of 16 took the foundation and inspector tests from about 210
# to 55 CPU-seconds (batches of 4: 88, of 8: 71, all in one: 50), and keep a unit
# of the largest programs to about 16 files. The test files share a unit with their
# neighbours: their file-scope helpers are named for their file or kept in the
# file's own namespace. The debug preset keeps one unit per file, for incremental
# builds and to prove each file compiles on its own.
option(QX_TEST_UNITY "Build each test program in batches of its files" OFF)
set(QX_TEST_UNITY_BATCH 16 CACHE STRING "Test files per unity unit (0: a whole program in one)")

# qx_test_compile_settings(target [KEEP_OPTIMISATION])
# The compile settings of every GoogleTest program: the shared test support,
# the GoogleTest precompiled header, -O0 and the unity batches.
function(qx_test_compile_settings name)
  cmake_parse_arguments(ARG "KEEP_OPTIMISATION" "" "" ${ARGN})
  # Helpers every test folder shares (private temporary folders, outside commands).
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
  # GoogleTest's header is the largest part of every test unit's parse; it is
  # parsed once per suite.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
  # The test code itself is built without optimisation: it is mostly assertions
  # around calls into the libraries (which keep the preset's level), and
  # optimising the test units was about half of every build.
  # KEEP_OPTIMISATION: the suite instantiates the software GPU's lane templates
  # and holds their bits to each other as the product's optimised code has them.
  if(NOT ARG_KEEP_OPTIMISATION)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(QX_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${QX_TEST_UNITY_BATCH})
  endif()
endfunction()

# qx_add_test_suite(name [KEEP_OPTIMISATION] SOURCES ... DEPS ...)
# One GoogleTest executable per test folder; each of its suites is one CTest entry
# (each test one entry with QX_TEST_PER_SUITE off, as the tsan preset's name
# filter needs).
function(qx_add_test_suite name)
  cmake_parse_arguments(ARG "KEEP_OPTIMISATION" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QX_TEST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
    QX_BUNDLE_DIR="${QX_BUNDLE_DIR}"
    QX_TEST_PROGRAM_CACHE="${QX_TEST_CACHE_HOME}/com.quilo.color/metal-programs")
  if(ARG_KEEP_OPTIMISATION)
    qx_test_compile_settings(${name} KEEP_OPTIMISATION)
  else()
    qx_test_compile_settings(${name})
  endif()
  # Each test carries its program's name as a label, so that a preset can run
  # the suites it builds (the tsan preset builds a few).
  set(environment "QX_TEST_PYTHON=${QX_PYTHON3};XDG_CACHE_HOME=${QX_TEST_CACHE_HOME}")
  if(QX_TEST_PER_SUITE)
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
      "include([==[${PROJECT_SOURCE_DIR}/cmake/QXTestSuites.cmake]==])
qx_add_gtest_suites([==[$<TARGET_FILE:${name}>]==] [==[${name}]==] [==[${environment}]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  else()
    # The discovery flattens its properties into one list, so each property
    # value here must be a single element: the cache folder goes in as an
    # environment modification of its own.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT "QX_TEST_PYTHON=${QX_PYTHON3}"
      ENVIRONMENT_MODIFICATION "XDG_CACHE_HOME=set:${QX_TEST_CACHE_HOME}" LABELS ${name})
  endif()
endfunction()
