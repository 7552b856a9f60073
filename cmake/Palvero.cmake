# Build helpers shared by every folder under src/.
#
# palvero_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#   Builds the folder's sources (every *.cpp except *_test.cpp, *_fuzz.cpp, *_bench.cpp and
#   the sibling platform files of other systems) as the static library palvero_<name>, and its
#   *_test.cpp files as one GoogleTest binary registered with CTest. Sources are picked up by
#   glob, so adding a file needs no edit here; CONFIGURE_DEPENDS re-globs on the next build.
#   *_fuzz.cpp files become libFuzzer targets when PALVERO_FUZZ is on (clang only), and
#   *_bench.cpp files Google Benchmark programs when PALVERO_BENCH is on.

function(palvero_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_srcs "")
  set(_tests "")
  set(_fuzz "")
  set(_bench "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests "${f}")
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND _fuzz "${f}")
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND _bench "${f}")
    elseif(f MATCHES "_win32\\.cpp$")
      # Windows implementations of src/os headers; not built here.
    else()
      list(APPEND _srcs "${f}")
    endif()
  endforeach()

  set(_target palvero_${name})
  if(_srcs)
    add_library(${_target} STATIC ${_srcs})
    target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(palvero::${name} ALIAS ${_target})

  if(PALVERO_TESTS AND _tests)
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE ${_target} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "PALVERO_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin;PALVERO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      TIMEOUT 600)
  endif()

  if(PALVERO_FUZZ AND _fuzz)
    foreach(f IN LISTS _fuzz)
      get_filename_component(_fn "${f}" NAME_WE)
      add_executable(${_fn} "${f}")
      target_link_libraries(${_fn} PRIVATE ${_target})
      target_compile_options(${_fn} PRIVATE -fsanitize=fuzzer)
      target_link_options(${_fn} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${_fn} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
      set_property(GLOBAL APPEND PROPERTY PALVERO_FUZZ_TARGETS ${_fn})
    endforeach()
  endif()

  if(PALVERO_BENCH AND _bench)
    foreach(f IN LISTS _bench)
      get_filename_component(_fn "${f}" NAME_WE)
      add_executable(${_fn} "${f}")
      target_link_libraries(${_fn} PRIVATE ${_target} benchmark::benchmark)
      set_property(GLOBAL APPEND PROPERTY PALVERO_BENCH_TARGETS ${_fn})
    endforeach()
  endif()
endfunction()

# palvero_program(<name> DEPS <targets>...): one program of src/cmd, built into bin/.
function(palvero_program name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} main.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()
