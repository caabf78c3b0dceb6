# One helper per kind of target, so every test, benchmark and fuzz target is
# built and registered the same way.

# vyn_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [TIMEOUT s] [SHARDS n])
# Builds a GoogleTest executable into build/bin and registers it with ctest;
# in system mode without its Bundled* suites. With SHARDS n > 1 it is
# registered as n tests NAME-0 ... NAME-<n-1>, each running every n-th of
# its cases (GoogleTest's sharding), so that a long executable runs in
# parallel pieces.
function(vyn_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${VYN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  # Test binaries may define C library or libhelper functions (syslog,
  # help_calloc, ubus_connect) that must win over the shared libraries' own.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  # Suites named Bundled* test the bundled libubox/libubus's own hardening,
  # beyond what upstream promises: not run against the system's.
  set(filter)
  if(VYN_UBUS_SYSTEM)
    set(filter --gtest_filter=-Bundled*)
  endif()
  set(tests ${name})
  if(T_SHARDS AND T_SHARDS GREATER 1)
    set(tests)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      list(APPEND tests ${name}-${i})
    endforeach()
  endif()
  foreach(test ${tests})
    add_test(NAME ${test} COMMAND ${name} ${filter})
  endforeach()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(env "VYN_VECTORS=${VYN_VECTORS_DIR};VYN_BIN=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" ${VYN_EMULATOR_ENV})
  # The system's libubox/libubus (and its daemon) may live in a prefix the
  # loader does not search.
  if(VYN_UBUS_LIBRARY_PATH)
    set(path ${VYN_UBUS_LIBRARY_PATH})
    if(DEFINED ENV{LD_LIBRARY_PATH} AND NOT "$ENV{LD_LIBRARY_PATH}" STREQUAL "")
      string(APPEND path ":$ENV{LD_LIBRARY_PATH}")
    endif()
    list(APPEND env "LD_LIBRARY_PATH=${path}")
  endif()
  set(index 0)
  foreach(test ${tests})
    set(test_env ${env})
    if(NOT test STREQUAL name)
      list(APPEND test_env "GTEST_TOTAL_SHARDS=${T_SHARDS}" "GTEST_SHARD_INDEX=${index}")
    endif()
    set_tests_properties(${test} PROPERTIES TIMEOUT ${T_TIMEOUT}
      LABELS "${T_LABELS}" ENVIRONMENT "${test_env}")
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# vyn_benchmark(NAME SOURCES src... [LIBS lib...])
function(vyn_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VYN_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_options(${name} PRIVATE ${VYN_WARNINGS})
endfunction()

# vyn_fuzz(NAME SOURCES src... [LIBS lib...] [CORPUS dir] [DICT file])
# libFuzzer target, clang only; registered as a short bounded ctest run.
function(vyn_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT VYN_FUZZ_ENABLED)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(args -max_total_time=${VYN_FUZZ_SECONDS} -rss_limit_mb=1024)
  if(F_DICT)
    list(APPEND args -dict=${F_DICT})
  endif()
  set(corpus_work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus_work})
  if(F_CORPUS)
    add_test(NAME ${name} COMMAND ${name} ${args} ${corpus_work} ${F_CORPUS})
  else()
    add_test(NAME ${name} COMMAND ${name} ${args} ${corpus_work})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, in
# name order, so each area keeps its own list.
function(vyn_add_area_subdirectories)
  file(GLOB area_lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT area_lists)
  foreach(area_list ${area_lists})
    get_filename_component(area ${area_list} DIRECTORY)
    add_subdirectory(${area})
  endforeach()
endfunction()
