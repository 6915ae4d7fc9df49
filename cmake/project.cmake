# Shared build settings and the two helpers every package uses:
#   lw_library(<target> SOURCES ... [DEPS ...])
#   lw_test(<target> LABEL <package> SOURCES ... [DEPS ...])

set(LW_WARNINGS -Wall -Wextra -Wpedantic)
if(LW_WERROR)
  list(APPEND LW_WARNINGS -Werror)
endif()

# Clang checks the thread-safety attributes (commons/sync/thread_annotations.h).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND LW_WARNINGS -Wthread-safety)
endif()

# Line tables are all a sanitizer report's stack or a profile needs, and they
# compile and link faster than full debug information; gcc's nearest level
# is -g1 (functions and line tables, no variables).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(LW_LINE_TABLES -gline-tables-only)
else()
  set(LW_LINE_TABLES -g1)
endif()

# Linking a hundred test programs is a fifth of a sanitizer build; lld does
# it several times faster than the default linker.
find_program(LW_LLD ld.lld)
if(LW_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(LW_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "LW_FUZZ needs clang (libFuzzer)")
endif()

if(LW_SANITIZE AND LW_TSAN)
  message(FATAL_ERROR "LW_SANITIZE and LW_TSAN are separate builds")
endif()

if(LW_TSAN)
  # A report needs no more than line tables, and -O1 keeps its stacks whole;
  # both cut the compile time by about a third.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 ${LW_LINE_TABLES})
  add_link_options(-fsanitize=thread)
  add_compile_definitions(LW_TSAN=1)
endif()

if(LW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
                      ${LW_LINE_TABLES})
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_definitions(LW_SANITIZE=1)
endif()

if(LW_FUZZ)
  # Coverage-instrument every library the fuzz targets link; in the sanitizer
  # build (clang's) that is all it adds, so that build holds the fuzzers too.
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT LW_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

function(lw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(LW_UNITY)
    # Most of a library file's compile time is the headers it shares with
    # its neighbours: compiled together, they are read once.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${LW_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The ThreadSanitizer build runs the tests of the gateway, the packages it is
# made of and its stand-ins; the others' tests are not built there.
set(LW_TSAN_LABELS "^(commons|libs|mqttcodec|group|logging|linkwarden|ipcsdk|ipcclient|tessel|tools)(/|$)")

# Test code is compiled without optimisation in every build: what a test
# checks is the libraries, which keep their build's flags, and most of a test's
# compile time is the optimiser's.
set(LW_TEST_OPTIONS ${LW_WARNINGS} -O0)
if(LW_SANITIZE)
  # The libraries under test keep both sanitizers; test code takes
  # AddressSanitizer alone, as UBSan's instrumentation is up to a third of
  # its compile time.
  list(APPEND LW_TEST_OPTIONS -fno-sanitize=undefined)
endif()
if(LW_FUZZ)
  # No fuzzer runs test code: its coverage instrumentation would be a
  # quarter of its compile time for nothing.
  list(APPEND LW_TEST_OPTIONS -fno-sanitize=fuzzer-no-link)
endif()

# GoogleTest's header is a third of a small test's compile time: every test
# shares one precompiled copy of it, made with the same flags as the tests.
function(lw_test_pch)
  if(TARGET lw_test_pch)
    return()
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/lw_test_pch.cpp "")
  add_library(lw_test_pch OBJECT ${PROJECT_BINARY_DIR}/lw_test_pch.cpp)
  target_include_directories(lw_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
  # -pthread defines a macro, so every test takes it whether or not a
  # library it links asks for it, and the precompiled header stays valid.
  target_compile_options(lw_test_pch PRIVATE ${LW_TEST_OPTIONS} -pthread)
  target_link_libraries(lw_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(lw_test_pch PRIVATE
    <gtest/gtest.h> <atomic> <chrono> <functional> <map> <memory> <string> <thread> <vector>)
endfunction()

function(lw_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(LW_TSAN AND NOT ARG_LABEL MATCHES "${LW_TSAN_LABELS}")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(LW_UNITY)
    # A test's files share their headers and, without optimisation, the
    # code of every template they use: compiled together, it is made once.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${LW_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  lw_test_pch()
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} REUSE_FROM lw_test_pch)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "LW_SOURCE_DIR=${PROJECT_SOURCE_DIR}\\;LW_BINARY_DIR=${PROJECT_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# lw_fuzzer(<target> SOURCES ... CORPUS <dir> [DEPS ...]): a libFuzzer target,
# built only with LW_FUZZ (clang); scripts/fuzz runs it over its seed corpus.
if(LW_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(lw_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT LW_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${LW_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/${name}.corpus "${ARG_CORPUS}")
  add_dependencies(fuzzers ${name})
endfunction()
