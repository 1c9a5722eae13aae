# Helpers that keep every folder's CMakeLists.txt a few lines long.
#
#   quillo_library(NAME quillo_hub FOLDER hub DEPENDS quillo_base ...)
#     A static library of every .cpp under src/<FOLDER>/ (sub-folders included), with
#     includes relative to src/ so that code writes #include "hub/config.h".
#
#   quillo_test(FOLDER hub DEPENDS quillo_hub [XVFB])
#     One GoogleTest executable of every .cpp under tests/<FOLDER>/, registered with CTest
#     under the folder's name and labelled with it. XVFB runs it under xvfb-run.
#
#   quillo_add_test(NAME render-template LABEL templates COMMAND driver_test.sh ...)
#     A CTest test whose output is printed once its program has ended (tests/support/run_test.sh),
#     so that a process it left behind cannot keep CTest waiting; one that hangs is stopped by
#     the wrapper before CTest's own limit, with its output so far.

include_guard(GLOBAL)

function(quillo_library)
  cmake_parse_arguments(ARG "" "NAME;FOLDER" "DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER}/*.cpp)
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  else()
    # A layer that has no code yet still exists as a target, so dependents can name it.
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()

function(quillo_test)
  cmake_parse_arguments(ARG "XVFB" "FOLDER" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/${ARG_FOLDER}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${ARG_FOLDER}_tests)
  add_executable(${target} ${sources} ${PROJECT_SOURCE_DIR}/tests/support/hang_watchdog.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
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
