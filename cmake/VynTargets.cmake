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
  # beyond what upstream promises: not run against the system's (nor their
  # parameterised instances, PREFIX/Bundled*).
  set(filter)
  if(VYN_UBUS_SYSTEM)
    set(filter --gtest_filter=-Bundled*:*/Bundled*)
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

# vyn_fuzz(NAME SOURCES src... MAX_LEN bytes [LIBS lib...] [CORPUS dir] [DICT file])
# libFuzzer target, clang only. MAX_LEN is the largest input the target
# handles (it returns at once on a larger one, VYN_FUZZ_MAX_LEN in its code)
# and the -max_len of every run. Registered with ctest twice: NAME, a short
# bounded run (VYN_FUZZ_SECONDS), and NAME_corpus, every file of CORPUS run
# once, whole. Each target gets a line in fuzz/targets.txt of the build
# folder (name, executable, corpus, dictionary, max length) for make fuzz-long.
function(vyn_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;DICT;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT VYN_FUZZ_ENABLED)
    return()
  endif()
  if(NOT F_MAX_LEN)
    message(FATAL_ERROR "vyn_fuzz(${name}): MAX_LEN missing")
  endif()
  add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/common/fuzz_quiet.c)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_compile_definitions(${name} PRIVATE VYN_FUZZ_MAX_LEN=${F_MAX_LEN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(args -max_total_time=${VYN_FUZZ_SECONDS} -max_len=${F_MAX_LEN} -rss_limit_mb=1024)
  if(F_DICT)
    list(APPEND args -dict=${F_DICT})
  endif()
  set(corpus_work ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus_work})
  if(F_CORPUS)
    # A stored input over MAX_LEN would be replayed as nothing.
    file(GLOB stored ${F_CORPUS}/*)
    foreach(input ${stored})
      file(SIZE ${input} input_size)
      if(input_size GREATER F_MAX_LEN)
        message(FATAL_ERROR "${input}: ${input_size} bytes, over ${name}'s MAX_LEN ${F_MAX_LEN}")
      endif()
    endforeach()
    add_test(NAME ${name} COMMAND ${name} ${args} ${corpus_work} ${F_CORPUS})
    # -runs=0 with a folder: every file in it run once, then stop. No
    # -max_len, so none is cut short.
    add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 -rss_limit_mb=1024 ${F_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 300 LABELS "fuzz;corpus")
  else()
    add_test(NAME ${name} COMMAND ${name} ${args} ${corpus_work})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  set_property(GLOBAL APPEND PROPERTY VYN_FUZZ_TARGETS
    "${name} $<TARGET_FILE:${name}> ${F_CORPUS} ${F_DICT} ${F_MAX_LEN}")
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

# vyn_install_rpath(DIR target...)
# The installed targets, which land in DIR (of the prefix, or absolute), find
# the project's libraries through a run path relative to their own place
# ($ORIGIN): libvynhelper's folder and, with the bundled layer, its private
# folder. A system libubox/libubus outside the loader's own folders follows
# as its absolute folders.
function(vyn_install_rpath dir)
  set(lib_dirs ${CMAKE_INSTALL_LIBDIR})
  if(VYN_BUNDLED_LIBDIR AND NOT VYN_UBUS_SYSTEM)
    list(APPEND lib_dirs ${VYN_BUNDLED_LIBDIR})
  endif()
  get_filename_component(from ${dir} ABSOLUTE BASE_DIR ${CMAKE_INSTALL_PREFIX})
  set(rpath)
  foreach(lib_dir ${lib_dirs})
    get_filename_component(to ${lib_dir} ABSOLUTE BASE_DIR ${CMAKE_INSTALL_PREFIX})
    file(RELATIVE_PATH rel ${from} ${to})
    string(REGEX REPLACE "/$" "" rel "${rel}")
    if(rel STREQUAL "")
      list(APPEND rpath "$ORIGIN")
    else()
      list(APPEND rpath "$ORIGIN/${rel}")
    endif()
  endforeach()
  if(VYN_UBUS_SYSTEM)
    string(REPLACE ":" ";" system_dirs "${VYN_UBUS_LIBRARY_PATH}")
    foreach(system_dir ${system_dirs})
      if(NOT system_dir IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES
         AND NOT system_dir IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
        list(APPEND rpath ${system_dir})
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES rpath)
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()

# vyn_install_bundled_libraries(target...)
# The bundled shared libraries install with libvynhelper, which needs them at
# run time, into their private folder; the component ubus (building against
# the bundled layer, `make ubus-standin`) installs them again with its
# headers and programs.
function(vyn_install_bundled_libraries)
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${VYN_BUNDLED_LIBDIR})
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${VYN_BUNDLED_LIBDIR} COMPONENT ubus ${VYN_BUNDLED_EXCLUDE})
endfunction()
