# velk_test(NAME SOURCES... LIBS ...): one GoogleTest binary, one CTest entry.
function(velk_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# velk_bench(NAME SOURCES... LIBS ...): a benchmark binary, built but never run by the tests.
function(velk_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# velk_package(NAME DEPS ...): the library of one package directory, made of its *.cpp files, and its
# test binary NAME_test of its *_test.cpp files (when there are any). Files are found by glob so that
# work on one package never edits a shared list.
function(velk_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  add_library(${name} ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${P_DEPS})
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
