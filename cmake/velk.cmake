# Precompiled headers. Nearly every unit reads the standard library, simdjson and fmt
# (cmake/precompiled.h), which take it seconds of its compile; a tree reads them twice instead, once
# for the code (velk_pch) and once for the test units, fakes and fixtures, which compile with
# VELK_TEST_COMPILE_OPTIONS (velk_test_pch), and every unit of a target given one starts from it.
# g++ takes a precompiled header only into a unit compiled with the options and the macros it was
# made with (CMake adds -Winvalid-pch: where warnings are errors, a unit that cannot take it fails
# the build rather than quietly reading everything again). So a target is given one only when it
# compiles like the carrier: it links base (which brings fmt's and simdjson's macros) and has no
# compile options of its own.
foreach(kind IN ITEMS pch test_pch)
  add_library(velk_${kind} OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp)
  target_link_libraries(velk_${kind} PRIVATE fmt::fmt simdjson::simdjson)
  target_precompile_headers(velk_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/precompiled.h)
endforeach()
target_compile_options(velk_test_pch PRIVATE ${VELK_TEST_COMPILE_OPTIONS})

# velk_precompiled(code|test TARGETS...): the targets' units start from the precompiled header of
# the code, or of the tests.
function(velk_precompiled kind)
  set(carrier velk_pch)
  if(kind STREQUAL "test")
    set(carrier velk_test_pch)
  endif()
  foreach(t ${ARGN})
    target_precompile_headers(${t} REUSE_FROM ${carrier})
  endforeach()
endfunction()

# velk_precompiled_below(code|test): every library and program defined in the current directory's
# subdirectories that has no precompiled header yet takes that of the code, or of the tests.
function(velk_precompiled_below kind)
  get_property(dirs DIRECTORY PROPERTY SUBDIRECTORIES)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" AND NOT reused)
        velk_precompiled(${kind} ${t})
      endif()
    endforeach()
  endwhile()
endfunction()

# Test binaries a tree leaves out (a ;-list): they stay defined, so that other directories may still
# refer to them, but they are neither built by velk_tests nor run.
set(VELK_SKIP_TESTS "" CACHE STRING "Test binaries this tree neither builds nor runs")
# velk_tests builds every test binary of the tree and what the tests run, and nothing else (no
# benchmarks): what the sanitizer trees build.
add_custom_target(velk_tests)

# velk_test(NAME SOURCES... LIBS ... [SHARDS n]): one GoogleTest binary, one CTest entry, or with
# SHARDS n entries NAME/0 to NAME/n-1 that each run every n-th test (GoogleTest's sharding), so that
# tests that mostly wait run side by side.
function(velk_test name)
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${VELK_TEST_COMPILE_OPTIONS})
  velk_precompiled(test ${name})
  if(name IN_LIST VELK_SKIP_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(T_SHARDS)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}/${i} COMMAND ${name})
      set_tests_properties(${name}/${i} PROPERTIES TIMEOUT 300
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
  add_dependencies(velk_tests ${name})
endfunction()

# velk_bench(NAME SOURCES... LIBS ...): a benchmark binary, built but never run by the tests.
function(velk_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  velk_precompiled(code ${name})
endfunction()

# velk_package(NAME [DIRS ...] DEPS ...): the library of one package directory, made of its *.cpp files
# and those of the subfolders named in DIRS (parts of the package, not packages of their own), and its
# test binary NAME_test of their *_test.cpp files (when there are any). Files are found by glob so that
# work on one package never edits a shared list.
function(velk_package name)
  cmake_parse_arguments(P "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(folders ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d ${P_DIRS})
    list(APPEND folders ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  list(TRANSFORM folders APPEND /*.cpp OUTPUT_VARIABLE src_globs)
  list(TRANSFORM folders APPEND /*_test.cpp OUTPUT_VARIABLE test_globs)
  file(GLOB srcs CONFIGURE_DEPENDS ${src_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  add_library(${name} ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${P_DEPS})
  velk_precompiled(code ${name})
  if(tests)
    velk_test(${name}_test SOURCES ${tests} LIBS ${name} ${P_TEST_DEPS})
  endif()
endfunction()

# Adds every direct subdirectory of the current one that has a CMakeLists.txt.
function(velk_subdirs)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(e ${entries})
    if(IS_DIRECTORY ${e} AND EXISTS ${e}/CMakeLists.txt)
      add_subdirectory(${e})
    endif()
  endforeach()
endfunction()
