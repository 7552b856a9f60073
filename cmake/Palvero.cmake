# Build helpers shared by every folder under src/.
#
# palvero_library(<name> ROLE <role> [DEPS <targets>...] [TEST_DEPS <targets>...])
#   Builds the folder's sources (every *.cpp except *_test.cpp, *_fuzz.cpp, *_bench.cpp and
#   the sibling platform files of other systems) as the static library palvero_<name>, and its
#   *_test.cpp files as one GoogleTest binary registered with CTest. Sources are picked up by
#   glob, so adding a file needs no edit here; CONFIGURE_DEPENDS re-globs on the next build.
#   *_fuzz.cpp files become libFuzzer targets when PALVERO_FUZZ is on (clang only), and
#   *_bench.cpp files Google Benchmark programs when PALVERO_BENCH is on.
#   DEPS are what the library's own files include and link; TEST_DEPS what its test, bench and
#   fuzz files need beyond them (and the headers that only those files include).
#
#   ROLE is the library's layer, which decides the project libraries it may use:
#     base     the foundation both sides stand on        uses base
#     shared   components of more than one program      uses base, shared
#     server   the server side                          uses base, shared, server
#     client   the client side                          uses base, shared, client
#     setup    the shim and the installer               uses base, shared, client, setup
#     test     helpers for tests only                   uses base, shared, test
#   A library's test binary may use what the library may, and the test role. Configuring
#   fails when a library, a test binary or a program reaches a library its role may not use,
#   directly or through the libraries it uses; so the server side never links the client
#   side, the client side never the server side, and only test binaries link test helpers.
#
# palvero_program(<name> ROLE <role> DEPS <targets>...)
#   One program of src/cmd, built into bin/; ROLE as above (server, client or setup). A client
#   program is linked for a lean start (palvero_lean_start below).
#
# At the end of configuring, the layers (each library's and program's folder, role and direct
# project dependencies) are written to <build>/palvero-layers.tsv, which scripts/check-layering
# reads to check that every file includes headers of its own dependencies only.

include_guard(GLOBAL)

set(PALVERO_ROLES base shared server client setup test)

# The roles a library or program of role <role> may use.
function(_palvero_role_uses role out)
  if(role STREQUAL "base")
    set(uses base)
  elseif(role STREQUAL "shared")
    set(uses base shared)
  elseif(role STREQUAL "server")
    set(uses base shared server)
  elseif(role STREQUAL "client")
    set(uses base shared client)
  elseif(role STREQUAL "setup")
    set(uses base shared client setup)
  elseif(role STREQUAL "test")
    set(uses base shared test)
  endif()
  set(${out} ${uses} PARENT_SCOPE)
endfunction()

# The project libraries among <targets> (palvero::x or palvero_x), by name.
function(_palvero_project_deps out)
  set(names "")
  foreach(t IN LISTS ARGN)
    if(t MATCHES "^palvero(::|_)(.+)$")
      list(APPEND names "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Records one library (kind "library") or program (kind "program") for the layer checks.
# FOLDER is relative to src/ ("" for a library without a folder of its own, whose HEADERS,
# relative to src/ too, name its files).
function(_palvero_record_layer kind name)
  cmake_parse_arguments(ARG "" "ROLE;FOLDER" "HEADERS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_ROLE)
    message(FATAL_ERROR "${kind} ${name}: ROLE is missing; give one of: ${PALVERO_ROLES}")
  endif()
  if(NOT ARG_ROLE IN_LIST PALVERO_ROLES)
    message(FATAL_ERROR
      "${kind} ${name}: unknown ROLE ${ARG_ROLE}; give one of: ${PALVERO_ROLES}")
  endif()
  if(kind STREQUAL "program" AND NOT ARG_ROLE MATCHES "^(server|client|setup)$")
    message(FATAL_ERROR "program ${name}: ROLE ${ARG_ROLE}; a program is server, client or setup")
  endif()
  get_property(known GLOBAL PROPERTY PALVERO_LAYER_${kind}S)
  if(name IN_LIST known)
    message(FATAL_ERROR "${kind} ${name} is declared twice")
  endif()
  _palvero_project_deps(deps ${ARG_DEPS})
  _palvero_project_deps(test_deps ${ARG_TEST_DEPS})
  set_property(GLOBAL APPEND PROPERTY PALVERO_LAYER_${kind}S ${name})
  set(p PALVERO_LAYER_${kind}_${name})
  set_property(GLOBAL PROPERTY ${p}_ROLE ${ARG_ROLE})
  set_property(GLOBAL PROPERTY ${p}_FOLDER "${ARG_FOLDER}")
  set_property(GLOBAL PROPERTY ${p}_HEADERS "${ARG_HEADERS}")
  set_property(GLOBAL PROPERTY ${p}_DEPS "${deps}")
  set_property(GLOBAL PROPERTY ${p}_TEST_DEPS "${test_deps}")
endfunction()

# The folder of the calling CMakeLists.txt relative to src/.
function(_palvero_src_folder out)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# Walks everything <what> (a library, a library's test binary or a program) reaches and fails
# on the first library its role may not use, naming the way there.
function(_palvero_check_reach what name role)
  _palvero_role_uses(${role} uses)
  set(who "A ${role} ${what} uses")
  if(what STREQUAL "the test binary of library")
    list(APPEND uses test)
    set(who "The tests of a ${role} library use")
  endif()
  get_property(libraries GLOBAL PROPERTY PALVERO_LAYER_libraryS)
  set(queue ${ARGN})
  set(seen "")
  foreach(d IN LISTS queue)
    set(via_${d} "${name}")
  endforeach()
  while(queue)
    list(POP_FRONT queue d)
    if(d IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${d})
    if(NOT d IN_LIST libraries)
      message(FATAL_ERROR "${what} ${name} uses palvero::${d}, which no palvero_library "
                          "declares (reached through ${via_${d}} -> ${d})")
    endif()
    get_property(d_role GLOBAL PROPERTY PALVERO_LAYER_library_${d}_ROLE)
    if(NOT d_role IN_LIST uses)
      string(REPLACE ";" ", " allowed "${uses}")
      set(why "")
      if(d_role STREQUAL "test")
        set(why " Test helpers are for test binaries only: name them in TEST_DEPS.")
      endif()
      message(FATAL_ERROR
        "${what} ${name} (role ${role}) may not use library ${d} (role ${d_role}), reached "
        "through ${via_${d}} -> ${d}. ${who} only: ${allowed}.${why}")
    endif()
    get_property(next GLOBAL PROPERTY PALVERO_LAYER_library_${d}_DEPS)
    foreach(n IN LISTS next)
      if(NOT n IN_LIST seen AND NOT DEFINED via_${n})
        set(via_${n} "${via_${d}} -> ${d}")
        list(APPEND queue ${n})
      endif()
    endforeach()
  endwhile()
endfunction()

# Runs once at the end of configuring, when every library is declared: checks every library,
# test binary and program against its role, and writes the layers for scripts/check-layering.
function(_palvero_check_layers)
  set(rows "# kind\tname\trole\tfolder\theaders\tdeps\ttest_deps\n")
  foreach(kind IN ITEMS library program)
    get_property(names GLOBAL PROPERTY PALVERO_LAYER_${kind}S)
    list(SORT names)
    foreach(name IN LISTS names)
      set(p PALVERO_LAYER_${kind}_${name})
      get_property(role GLOBAL PROPERTY ${p}_ROLE)
      get_property(folder GLOBAL PROPERTY ${p}_FOLDER)
      get_property(headers GLOBAL PROPERTY ${p}_HEADERS)
      get_property(deps GLOBAL PROPERTY ${p}_DEPS)
      get_property(test_deps GLOBAL PROPERTY ${p}_TEST_DEPS)
      _palvero_check_reach(${kind} ${name} ${role} ${deps})
      if(PALVERO_TESTS AND kind STREQUAL "library")
        _palvero_check_reach("the test binary of library" ${name} ${role} ${deps} ${test_deps})
      endif()
      string(REPLACE ";" " " headers "${headers}")
      string(REPLACE ";" " " deps "${deps}")
      string(REPLACE ";" " " test_deps "${test_deps}")
      string(APPEND rows
        "${kind}\t${name}\t${role}\t${folder}\t${headers}\t${deps}\t${test_deps}\n")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/palvero-layers.tsv" CONTENT "${rows}" @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _palvero_check_layers)

function(palvero_library name)
  cmake_parse_arguments(ARG "" "ROLE" "DEPS;TEST_DEPS" ${ARGN})
  _palvero_src_folder(folder)
  _palvero_record_layer(library ${name} ROLE "${ARG_ROLE}" FOLDER "${folder}"
                        DEPS ${ARG_DEPS} TEST_DEPS ${ARG_TEST_DEPS})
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
      target_link_libraries(${_fn} PRIVATE ${_target} ${ARG_TEST_DEPS} benchmark::benchmark)
      set_property(GLOBAL APPEND PROPERTY PALVERO_BENCH_TARGETS ${_fn})
    endforeach()
  endif()
endfunction()

function(palvero_program name)
  cmake_parse_arguments(ARG "" "ROLE" "DEPS" ${ARGN})
  _palvero_src_folder(folder)
  _palvero_record_layer(program ${name} ROLE "${ARG_ROLE}" FOLDER "${folder}" DEPS ${ARG_DEPS})
  add_executable(${name} main.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  if(ARG_ROLE STREQUAL "client")
    palvero_lean_start(${name})
  endif()
endfunction()

# palvero_lean_start(<target>)
#   Links the C++ runtime (libstdc++ and libgcc) into the program instead of loading it as it
#   starts: binding the shared libstdc++'s two thousand symbols costs every process about a
#   millisecond, and the client starts a new process (a hook) on every prompt and tool call
#   of an agent. The libraries the program loads later (ICU, libcurl, libcrypto) are called
#   through C interfaces only, so no C++ object crosses into a second runtime. Not in the
#   sanitizer and fuzz builds, whose runtimes stand in for the C++ runtime's allocation
#   functions. Its relative relocations, some six thousand, are packed (DT_RELR, glibc 2.36 and
#   later) where the linker can: the loader then reads a kilobyte of them instead of 150.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" PALVERO_LINKER_PACKS_RELOCS)
function(palvero_lean_start target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT PALVERO_SANITIZE AND NOT PALVERO_TSAN AND
     NOT PALVERO_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    if(PALVERO_LINKER_PACKS_RELOCS)
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
  endif()
endfunction()
