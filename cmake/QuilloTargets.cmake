# Helpers that keep every folder's CMakeLists.txt a few lines long.
#
#   quillo_library(NAME quillo_hub FOLDER hub DEPENDS quillo_base ... [ALONE files] [NO_UNITY])
#     A static library of every .cpp under src/<FOLDER>/ (sub-folders included), with
#     includes relative to src/ so that code writes #include "hub/config.h". Its sources compile
#     in batches (see quillo_unity_batches) but for the ALONE files; NO_UNITY compiles each on
#     its own, for a library whose files call different system libraries: a program links the
#     whole object of any file it uses, and so every system library that object's files call.
#
#   quillo_test(FOLDER hub DEPENDS quillo_hub [XVFB] [NO_UNITY] [OWN_PRECOMPILED_HEADER])
#     One GoogleTest executable of every .cpp under tests/<FOLDER>/, registered with CTest
#     under the folder's name and labelled with it. XVFB runs it under xvfb-run. The sources
#     compile in batches (unity build: a test file's file-local names must not clash with
#     another's in the folder) over one precompiled header of GoogleTest, nlohmann/json and the
#     standard library shared by every test program. ALONE names files (relative to the
#     folder) compiled on their own, because their file-local names are also another file's;
#     NO_UNITY compiles every file on its own; OWN_PRECOMPILED_HEADER builds the same header
#     for a program whose options differ.
#
#   quillo_add_test(NAME render-template LABEL templates COMMAND driver_test.sh ...)
#     A CTest test whose output is printed once its program has ended (tests/support/run_test.sh),
#     so that a process it left behind cannot keep CTest waiting; one that hangs is stopped by
#     the wrapper before CTest's own limit, with its output so far.

include_guard(GLOBAL)

# Compiles a target's sources in batches (unity build), which parses the headers they share once
# per batch instead of once per file. A file in a batch must not define a file-local name
# (anonymous namespace, static function, macro) that another file of the target also defines:
# such files are named (relative to the folder) after the folder and compile on their own. Files
# with options of their own (COMPILE_OPTIONS on the source) always compile on their own.
set(QUILLO_UNITY_BATCH_SIZE 8)
function(quillo_unity_batches target folder)
  set(alone ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLO_UNITY_BATCH_SIZE})
  # GCC takes a source file included into a batch for a header, and warns of a class in it whose
  # member's type is file-local; the class is as file-local as that type.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  list(TRANSFORM alone PREPEND ${folder}/)
  if(alone)
    set_source_files_properties(${alone} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

function(quillo_library)
  cmake_parse_arguments(ARG "NO_UNITY" "NAME;FOLDER" "DEPENDS;PRIVATE_DEPENDS;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER}/*.cpp)
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
    if(NOT ARG_NO_UNITY)
      quillo_unity_batches(${ARG_NAME} ${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER} ${ARG_ALONE})
    endif()
  else()
    # A layer that has no code yet still exists as a target, so dependents can name it.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()

# The compile options of the test programs' own code, shared with their precompiled header and
# support objects, which must be compiled the same way.
function(quillo_test_code_options target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 misreads inlined std::string concatenation (-Wrestrict, GCC bug 105329) and
    # aggregates of strings and optionals (-Wmaybe-uninitialized) in optimised test code;
    # the sanitizer build runs the same code with the real checks.
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
  if(QUILLO_TEST_CODE_O0)
    # The libraries keep the build's optimisation; assertion-heavy test code compiles in less
    # than half the time without it and runs the libraries at their real speed.
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# The headers every test program parses, precompiled once for all of them.
set(QUILLO_TEST_PRECOMPILED_HEADERS
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdlib> <cstring> <filesystem> <fstream>
    <functional> <limits> <map> <memory> <mutex> <optional> <random> <set> <stdexcept> <string>
    <string_view> <thread> <utility> <vector>)

function(quillo_test_support)
  if(TARGET quillo_test_support)
    return()
  endif()
  find_package(GTest REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  # Linked into every test program, compiled once: the hang watchdog registers itself with
  # GoogleTest from a static object, which an object library keeps (a static one would drop it).
  add_library(quillo_test_support OBJECT ${PROJECT_SOURCE_DIR}/tests/support/hang_watchdog.cpp)
  target_link_libraries(quillo_test_support PUBLIC GTest::gtest)
  quillo_test_code_options(quillo_test_support)
  # The shared precompiled header, built by an (empty) program of its own so that it has the
  # test programs' options, position-independent executable code included; every test program
  # that needs no header of its own uses it.
  add_executable(quillo_test_pch ${PROJECT_SOURCE_DIR}/tests/support/precompiled.cpp)
  target_link_libraries(quillo_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  quillo_test_code_options(quillo_test_pch)
  target_precompile_headers(quillo_test_pch PRIVATE ${QUILLO_TEST_PRECOMPILED_HEADERS})
endfunction()

function(quillo_test)
  cmake_parse_arguments(ARG "XVFB;NO_UNITY;OWN_PRECOMPILED_HEADER" "FOLDER" "DEPENDS;ALONE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/${ARG_FOLDER}/*.cpp)
  if(NOT sources)
    return()
  endif()
  quillo_test_support()
  set(target ${ARG_FOLDER}_tests)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} quillo_test_support nlohmann_json::nlohmann_json
                        GTest::gtest GTest::gmock GTest::gtest_main)
  quillo_test_code_options(${target})
  if(ARG_OWN_PRECOMPILED_HEADER)
    target_precompile_headers(${target} PRIVATE ${QUILLO_TEST_PRECOMPILED_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM quillo_test_pch)
  endif()
  if(NOT ARG_NO_UNITY)
    quillo_unity_batches(${target} ${PROJECT_SOURCE_DIR}/tests/${ARG_FOLDER} ${ARG_ALONE})
  endif()
  if(ARG_XVFB)
    find_program(XVFB_RUN xvfb-run REQUIRED)
    quillo_add_test(NAME ${ARG_FOLDER} LABEL ${ARG_FOLDER}
                    COMMAND ${XVFB_RUN} -a
                            -s "-screen 0 1280x800x24 +extension XTEST +extension XInputExtension"
                            $<TARGET_FILE:${target}>)
  else()
    quillo_add_test(NAME ${ARG_FOLDER} LABEL ${ARG_FOLDER} COMMAND $<TARGET_FILE:${target}>)
  endif()
endfunction()

# CTest's limit for one test, and the wrapper's own, a minute shorter: the wrapper stops a test
# that hangs and prints what it wrote so far, where CTest's kill would lose it.
set(QUILLO_TEST_TIMEOUT_SECONDS 1200)
math(EXPR QUILLO_TEST_WRAPPER_SECONDS "${QUILLO_TEST_TIMEOUT_SECONDS} - 60")

function(quillo_add_test)
  cmake_parse_arguments(ARG "" "NAME;LABEL" "COMMAND" ${ARGN})
  add_test(NAME ${ARG_NAME} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/run_test.sh ${ARG_COMMAND})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS ${ARG_LABEL}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       TIMEOUT ${QUILLO_TEST_TIMEOUT_SECONDS}
                       ENVIRONMENT QUILLO_TEST_TIMEOUT=${QUILLO_TEST_WRAPPER_SECONDS})
endfunction()

function(quillo_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPENDS} benchmark::benchmark)
endfunction()
