# Helpers shared by every directory's CMakeLists.txt.
#
#   kestrane_library(<target> [DEPS ...] [PRIVATE_DEPS ...])
#       a static library from every .cpp below the calling directory
#   kestrane_test(<target> [LIBS ...] [SOURCES ...])
#       one GoogleTest binary from every *_test.cpp below the calling directory
#   kestrane_bench(<target> SOURCES ... LIBS ...)
#   kestrane_fuzz(<target> SOURCES ... LIBS ...)
#   kestrane_code_order(<target>)
#       links a shared library or program with the typing path laid out together

# One precompiled header per kind of target, compiled once and reused by every
# target of that kind: compiled per target, the same header took over a
# gigabyte of disk and a minute of CPU in each build. The owner is an empty
# library with the flags its users compile with, since a precompiled header
# is only valid for the same flags. Sets `out` to the owner's name.
function(_kestrane_pch_owner out kind)
  set(owner kestrane_pch_${kind})
  if(NOT TARGET ${owner})
    add_library(${owner} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
    target_link_libraries(${owner} PRIVATE fmt::fmt)
    if(kind STREQUAL "library" OR kind STREQUAL "library_optimised")
      target_precompile_headers(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/library.h)
      _kestrane_function_sections(${owner})
      if(kind STREQUAL "library")
        kestrane_library_flags(${owner})
      endif()
      if(KESTRANE_FUZZ)
        target_compile_options(${owner} PRIVATE -fsanitize=fuzzer-no-link)
      endif()
    else()
      # Its users are executables: position-independent as executables are.
      set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${owner} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
      if(kind STREQUAL "fuzz")
        target_precompile_headers(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/library.h)
        target_compile_options(${owner} PRIVATE -fsanitize=fuzzer-no-link)
      elseif(kind STREQUAL "bench")
        target_precompile_headers(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/bench.h)
        target_link_libraries(${owner} PRIVATE benchmark::benchmark)
        kestrane_test_flags(${owner})
      else()
        target_precompile_headers(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/tests.h)
        target_link_libraries(${owner} PRIVATE GTest::gtest)
        if(kind STREQUAL "tests")
          kestrane_test_flags(${owner})
        endif()
      endif()
    endif()
  endif()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

# The libraries' functions each in a section of its own, so that the link
# can lay out the typing path (KESTRANE_ORDER_FILE, set at the top level).
function(_kestrane_function_sections name)
  if(KESTRANE_ORDER_FILE)
    target_compile_options(${name} PRIVATE -ffunction-sections)
  endif()
endfunction()

# Links a shared library or program with the typing path's functions first,
# in the order file's order. A name the file lists that the link lacks (a
# function renamed or gone since the profile) is skipped in silence.
function(kestrane_code_order name)
  if(KESTRANE_ORDER_FILE)
    target_link_options(${name} PRIVATE -Wl,--symbol-ordering-file=${KESTRANE_ORDER_FILE} -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${KESTRANE_ORDER_FILE})
  endif()
endfunction()

function(kestrane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _kestrane_function_sections(${name})
  set(_optimised OFF)
  if(KESTRANE_LIBRARY_FLAGS AND name IN_LIST KESTRANE_OPTIMISED_LIBRARIES)
    set(_optimised ON)
  else()
    kestrane_library_flags(${name})
  endif()
  if(KESTRANE_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(KESTRANE_PCH STREQUAL "ALL")
    # A precompiled header serves only code compiled with its flags.
    if(_optimised)
      _kestrane_pch_owner(_owner library_optimised)
    else()
      _kestrane_pch_owner(_owner library)
    endif()
    target_precompile_headers(${name} REUSE_FROM ${_owner})
    target_link_libraries(${name} PRIVATE fmt::fmt)
  endif()
  if(KESTRANE_UNITY_LIBS GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRANE_UNITY_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY KESTRANE_LIBRARIES ${name})
endfunction()

# Adds the flags of a command-line string (a cache option) to a target.
function(_kestrane_extra_flags name flags)
  if(flags)
    separate_arguments(_flags UNIX_COMMAND "${flags}")
    target_compile_options(${name} PRIVATE ${_flags})
  endif()
endfunction()

# The libraries take KESTRANE_LIBRARY_FLAGS, but for those KESTRANE_OPTIMISED_LIBRARIES lists.
function(kestrane_library_flags name)
  _kestrane_extra_flags(${name} "${KESTRANE_LIBRARY_FLAGS}")
endfunction()

# Code outside the libraries (tests, their fakes and fixtures, benchmarks)
# takes KESTRANE_TEST_FLAGS.
function(kestrane_test_flags name)
  _kestrane_extra_flags(${name} "${KESTRANE_TEST_FLAGS}")
endfunction()

# The fakes of the core's neighbours (tests/protocol), for whatever drives a
# core without a host: the unit tests, the benchmarks and the fuzz targets,
# whichever of them the build has. Made once, by the first that asks.
function(kestrane_protocol_fakes)
  if(TARGET kestrane_protocol_fakes)
    return()
  endif()
  add_library(kestrane_protocol_fakes STATIC ${PROJECT_SOURCE_DIR}/tests/protocol/protocol_fakes.cpp
                                             ${PROJECT_SOURCE_DIR}/tests/protocol/owner_kit.cpp)
  target_include_directories(kestrane_protocol_fakes PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(kestrane_protocol_fakes PUBLIC kestrane_protocol kestrane_relay)
  kestrane_test_flags(kestrane_protocol_fakes)
endfunction()

# KEEP_OPTIMISATION: the test code keeps the build type's optimisation
# whatever KESTRANE_TEST_FLAGS says (tests whose loops run the libraries'
# header-only structures, which would otherwise run unoptimised).
# COST: about the seconds the binary runs under the sanitizers, for the few
# that take far longer than the rest. ctest starts the costliest first, so a
# long binary never runs alone at the end (a fresh clone has no timings of
# its own to order by).
function(kestrane_test name)
  cmake_parse_arguments(ARG "KEEP_OPTIMISATION" "COST" "LIBS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kestrane_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KESTRANE_VECTORS_DIR="${KESTRANE_VECTORS_DIR}"
    KESTRANE_BENCH_DATA_DIR="${KESTRANE_BENCH_DATA_DIR}")
  if(KESTRANE_PCH STREQUAL "ALL" OR KESTRANE_PCH STREQUAL "TESTS")
    if(ARG_KEEP_OPTIMISATION)
      _kestrane_pch_owner(_owner tests_optimised)
    else()
      _kestrane_pch_owner(_owner tests)
    endif()
    target_precompile_headers(${name} REUSE_FROM ${_owner})
  endif()
  if(KESTRANE_UNITY_TESTS GREATER 0 AND (NOT KESTRANE_UNITY_TARGETS OR name IN_LIST KESTRANE_UNITY_TARGETS))
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRANE_UNITY_TESTS})
  endif()
  if(NOT ARG_KEEP_OPTIMISATION)
    kestrane_test_flags(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 900)
  if(ARG_COST)
    set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

function(kestrane_bench name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  kestrane_test_flags(${name})
  kestrane_code_order(${name})
  if(KESTRANE_PCH STREQUAL "ALL" OR KESTRANE_PCH STREQUAL "TESTS")
    _kestrane_pch_owner(_owner bench)
    target_precompile_headers(${name} REUSE_FROM ${_owner})
    target_link_libraries(${name} PRIVATE fmt::fmt)
  endif()
  target_compile_definitions(${name} PRIVATE
    KESTRANE_VECTORS_DIR="${KESTRANE_VECTORS_DIR}"
    KESTRANE_BENCH_DATA_DIR="${KESTRANE_BENCH_DATA_DIR}")
endfunction()

function(kestrane_fuzz name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(KESTRANE_PCH STREQUAL "ALL")
    _kestrane_pch_owner(_owner fuzz)
    target_precompile_headers(${name} REUSE_FROM ${_owner})
    target_link_libraries(${name} PRIVATE fmt::fmt)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz/bin)
  set_property(GLOBAL APPEND PROPERTY KESTRANE_FUZZ_TARGETS ${name})
endfunction()

# Adds every immediate subdirectory that has a CMakeLists.txt, in name order.
macro(kestrane_add_subdirectories)
  file(GLOB _kestrane_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _kestrane_children)
  foreach(_child ${_kestrane_children})
    get_filename_component(_dir ${_child} DIRECTORY)
    add_subdirectory(${_dir})
  endforeach()
endmacro()
