# Shared compile settings for every target of the project.

add_library(quorvex_warnings INTERFACE)
target_compile_options(quorvex_warnings INTERFACE -Wall -Wextra -Wpedantic)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 only offers <expected> when __cpp_concepts reports the C++20 level;
  # clang 16 implements that level but still advertises the older value.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
endif()

if(QUORVEX_FUZZ)
  # Coverage instrumentation for every library the fuzz targets reach.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(QUORVEX_SANITIZE)
  add_compile_options(-fsanitize=${QUORVEX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUORVEX_SANITIZE})
endif()

# Precompiled headers: the standard and third-party headers that most files include (JSON's alone
# takes over 3 s to parse, in every file that includes it) are compiled once per tree, in a
# carrier target, and every C++ target of the same compile flags reuses them. Measured on a full
# build: the clang sanitizer tree 1,558 -> 1,275 CPU-s, the GCC trees 5-7 % less.
option(QUORVEX_PCH "Precompile the headers most files include" ON)
set(QUORVEX_PCH_HEADERS <algorithm> <atomic> <charconv> <chrono> <cstdint> <expected> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
# quorvex_add_pch_carrier(name [DEPS...] [HEADERS...]): the carrier of a set of precompiled headers,
# compiled with the flags of the folder it is declared in and those of DEPS.
function(quorvex_add_pch_carrier name)
  cmake_parse_arguments(ARG "" "" "DEPS;HEADERS" ${ARGN})
  if(NOT QUORVEX_PCH)
    return()
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The carrier of a set of precompiled headers.\n")
  add_library(${name} STATIC ${source})
  target_link_libraries(${name} PRIVATE quorvex_warnings nlohmann_json::nlohmann_json fmt::fmt Threads::Threads ${ARG_DEPS})
  if(NOT MSVC)
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  target_precompile_headers(${name} PRIVATE ${QUORVEX_PCH_HEADERS} ${ARG_HEADERS})
endfunction()
# quorvex_use_pch(target carrier): the target's C++ files reuse the carrier's precompiled headers.
# The headers see the macros of the libraries they belong to (fmt's shared-library one) and the
# one of -pthread (which some libraries' flags bring in), so every user is compiled with those, as
# the carrier is.
function(quorvex_use_pch target carrier)
  if(QUORVEX_PCH)
    target_precompile_headers(${target} REUSE_FROM ${carrier})
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
    if(NOT MSVC)
      # -Winvalid-pch: a flag that keeps a file from using them is named in the build's output.
      target_compile_options(${target} PRIVATE -pthread -Winvalid-pch)
    endif()
  endif()
endfunction()
# quorvex_add_stamped_command(STAMP COMMAND... [COMMAND...] DEPENDS... [other add_custom_command
# arguments]): a custom command whose output is STAMP, dated when the command started rather
# than when it ended. An input changed while the command ran (after the command had read it) is
# then newer than the stamp, and the next build runs the command again; a stamp taken at the end
# would be newer than that edit and keep the stale output. STAMP is its only output: Ninja dates
# a command by its newest output, so a declared byproduct, written at the end, would date it so.
function(quorvex_add_stamped_command stamp)
  if("BYPRODUCTS" IN_LIST ARGN OR "OUTPUT" IN_LIST ARGN)
    message(FATAL_ERROR "quorvex_add_stamped_command(${stamp}): STAMP is its only output (no BYPRODUCTS)")
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}.started
    ${ARGN}
    # A rename keeps the start time; a command that failed leaves the old stamp, so it runs again.
    COMMAND ${CMAKE_COMMAND} -E rename ${stamp}.started ${stamp}
    VERBATIM)
endfunction()

# quorvex_unity(target batch sources...): the target's files are compiled `batch` to a unit: a
# unit parses the headers its files share and compiles the templates they instantiate (JSON's,
# fmt's, the test framework's) once for them all, and loads the precompiled headers once (the
# GCC build's libraries: 551 -> 323 CPU-s). Their file-local names must therefore differ within
# a target. Sources from elsewhere (generated ones, another module's) stay units of their own.
function(quorvex_unity target batch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX CMAKE_CURRENT_SOURCE_DIR "${path}" NORMALIZE here)
    if(NOT here)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# quorvex_add_library(name SOURCES... DEPS... [HEADERS path])
# A library's headers are the folder it is declared in (or HEADERS, a path below src/), included
# as "<path>/<file>.hpp". Each library exports only its own headers, to the targets that link
# it: a module reaches another module's headers by depending on it, never by a shared src/
# include path. The export is a link in the build tree, include/<name>/<path> -> the folder.
function(quorvex_add_library name)
  cmake_parse_arguments(ARG "" "HEADERS" "SOURCES;DEPS" ${ARGN})
  if(ARG_HEADERS)
    set(headers ${ARG_HEADERS})
  else()
    file(RELATIVE_PATH headers ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(include_root ${PROJECT_BINARY_DIR}/include/${name})
  get_filename_component(link_parent ${include_root}/${headers} DIRECTORY)
  file(MAKE_DIRECTORY ${link_parent})
  if(NOT IS_SYMLINK ${include_root}/${headers})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${headers} ${include_root}/${headers} SYMBOLIC)
  endif()
  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${include_root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE quorvex_warnings)
  quorvex_use_pch(${name} quorvex_pch)
  quorvex_unity(${name} 4 ${ARG_SOURCES})
endfunction()

# quorvex_add_test(name SOURCES... DEPS... [RESOURCE_LOCK lock]): one GoogleTest executable, each
# test case its own CTest entry (and process, so process-wide singletons such as the database
# start fresh). Cases that share RESOURCE_LOCK (something outside the process) never run at once.
# Tests sit above every module and may reach any header, internals included.
function(quorvex_add_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main quorvex_warnings)
  quorvex_use_pch(${name} quorvex_test_pch)
  quorvex_unity(${name} 3 ${ARG_SOURCES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    # One variable per property: a list value would be split by the discovery script.
    PROPERTIES ENVIRONMENT "QUORVEX_TEST_BIN_DIR=${PROJECT_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "QUORVEX_TEST_DATA_DIR=set:${PROJECT_SOURCE_DIR}/tests/data"
               ${lock})
endfunction()

# Seconds a test took on a measured run of the test command's main tree (tests/durations/ci.txt,
# CTest's cost-data format), 0 when it is not listed.
function(quorvex_test_seconds name out)
  get_property(loaded GLOBAL PROPERTY quorvex_durations_loaded)
  if(NOT loaded)
    set(table ${PROJECT_SOURCE_DIR}/tests/durations/ci.txt)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
    file(STRINGS ${table} lines)
    foreach(line IN LISTS lines)
      string(REPLACE " " ";" fields "${line}")
      list(LENGTH fields count)
      if(count EQUAL 3)
        list(GET fields 0 test)
        list(GET fields 2 seconds)
        set_property(GLOBAL PROPERTY quorvex_duration_${test} ${seconds})
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY quorvex_durations_loaded TRUE)
  endif()
  get_property(seconds GLOBAL PROPERTY quorvex_duration_${name})
  if(NOT seconds)
    set(seconds 0)
  endif()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# Window tests each start an X server, a web view and often a cloud server: at most
# QUORVEX_WINDOW_LANES of them run at once, one CTest resource lock per lane. Each test goes to
# the lane with the fewest seconds so far (a test not in the table counts a minute), so no lane
# holds much more than its share of the suite's time.
set(QUORVEX_WINDOW_LANES 4 CACHE STRING "How many window tests may run at once")
function(quorvex_window_lane out seconds)
  if(seconds LESS 60)
    set(seconds 60)
  endif()
  set(best 0)
  get_property(best_load GLOBAL PROPERTY quorvex_window_lane_load_0)
  if(NOT best_load)
    set(best_load 0)
  endif()
  math(EXPR last "${QUORVEX_WINDOW_LANES} - 1")
  foreach(lane RANGE 1 ${last})
    get_property(load GLOBAL PROPERTY quorvex_window_lane_load_${lane})
    if(NOT load)
      set(load 0)
    endif()
    if(load LESS best_load)
      set(best ${lane})
      set(best_load ${load})
    endif()
  endforeach()
  math(EXPR best_load "${best_load} + ${seconds}")
  set_property(GLOBAL PROPERTY quorvex_window_lane_load_${best} ${best_load})
  set(${out} quorvex_window_lane_${best} PARENT_SCOPE)
endfunction()

# Declares window tests: one per case of a Python suite, each run as
#   with-xvfb.sh python3 SCRIPT ARGS... CASE
# on an X server of its own, in a window lane, named PREFIX.CASE.
#   quorvex_add_window_tests(PREFIX ui.pages3 SCRIPT pages3_e2e.py CASES a b
#                            ARGS --program ... LABELS ui TIMEOUT 420 [SKIP_RETURN_CODE 77])
# SCRIPT is relative to the calling folder unless absolute; TIMEOUT defaults to 300 s.
function(quorvex_add_window_tests)
  cmake_parse_arguments(ARG "" "PREFIX;SCRIPT;TIMEOUT;SKIP_RETURN_CODE" "CASES;ARGS;LABELS" ${ARGN})
  if(NOT ARG_PREFIX OR NOT ARG_SCRIPT OR NOT ARG_CASES)
    message(FATAL_ERROR "quorvex_add_window_tests needs PREFIX, SCRIPT and CASES")
  endif()
  if(NOT Python3_EXECUTABLE)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
  endif()
  find_program(QUORVEX_XVFB Xvfb REQUIRED)
  cmake_path(ABSOLUTE_PATH ARG_SCRIPT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(extra)
  if(DEFINED ARG_SKIP_RETURN_CODE)
    list(APPEND extra SKIP_RETURN_CODE ${ARG_SKIP_RETURN_CODE})
  endif()
  foreach(case IN LISTS ARG_CASES)
    add_test(NAME ${ARG_PREFIX}.${case}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-xvfb.sh ${Python3_EXECUTABLE} ${ARG_SCRIPT} ${ARG_ARGS} ${case})
    # The longest start first (CTest runs tests in descending COST), so none of them is left
    # to run alone at the end of the suite.
    quorvex_test_seconds(${ARG_PREFIX}.${case} seconds)
    quorvex_window_lane(lane ${seconds})
    set_tests_properties(${ARG_PREFIX}.${case} PROPERTIES TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK ${lane} ${extra})
    if(seconds GREATER 0)
      set_tests_properties(${ARG_PREFIX}.${case} PROPERTIES COST ${seconds})
    endif()
    if(ARG_LABELS)
      set_property(TEST ${ARG_PREFIX}.${case} PROPERTY LABELS ${ARG_LABELS})
    endif()
  endforeach()
endfunction()
