# Shared target helpers: every area is one static library, its tests sit beside
# its sources as *_test.cpp and are registered here in one place.

# -Winvalid-pch: a precompiled header that stops matching the flags of its
# users would otherwise be skipped silently and every file parsed again.
set(ORVEX_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Winvalid-pch)

option(ORVEX_PCH "Precompile the standard, JSON and GoogleTest headers once per build" ON)
option(ORVEX_UNITY "Compile each library's and test program's files in batches" ON)

# The GTK and WebKit flags carry -pthread, whose _REENTRANT a precompiled
# header must agree with; every file gets it so that one header serves all.
add_compile_options(-pthread)
add_link_options(-pthread)

# gold links the many test programs in about two thirds of the time of the
# default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold ORVEX_HAVE_GOLD)
if(ORVEX_HAVE_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

# Tests need no optimiser: at -O2 their expansion of GoogleTest and JSON
# templates costs three times as much to compile. The libraries they test keep
# the build type's flags. Line tables are enough for a failing test's trace.
set(ORVEX_TEST_COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-Og>" -g1)
if(ORVEX_SANITIZE)
  # The libraries keep every check. In the tests' own code the type, null and
  # alignment checks would double the cost of compiling and guard only test
  # scaffolding; a null dereference there still stops the test.
  list(APPEND ORVEX_TEST_COMPILE_OPTIONS -fno-sanitize=vptr,null,alignment)
endif()

# The template store's test programs, one per stage.
set(ORVEX_TEMPLATE_STORE_TESTS
  template_store_test template_package_test template_recovery_test template_maintenance_test
  template_connectors_test template_import_test template_install_test template_execution_test
  template_authoring_test)

# The test programs the sanitizer build runs: those over bytes from outside
# (frames, archives, images, HTTP bodies, files) and over threads and child
# processes. Command wiring and page plumbing run in the main build only; the
# argument reader has its own fuzz target.
set(ORVEX_SANITIZED_PROGRAMS
  base_test fs_test runtime_test crash_points_test net_http_test
  gateway_client_test gateway_runtime_test gateway_process_test gateway_supervisor_test
  attachments_test renderer_fs_test updates_test service_transport_test sign_in_test marketplace_test
  knowledge_test knowledge_net_test logging_test shell_protocol_test file_selection_broker_test
  mcp_editable_config_test mcp_editable_config_lock_test undo_changes_test zip_archive_test
  package_crash_test ${ORVEX_TEMPLATE_STORE_TESTS})
# Of those, the programs over bytes from outside (archives, JSON readers,
# HTTP, frames, images): the sanitized set of a machine with few cores.
set(ORVEX_SANITIZED_OUTSIDE_BYTES
  base_test zip_archive_test net_http_test shell_protocol_test gateway_client_test attachments_test)
if(ORVEX_SANITIZE)
  # Those programs and only what they link.
  add_custom_target(orvex_sanitized)
  add_custom_target(orvex_sanitized_outside_bytes)
endif()

if(ORVEX_SANITIZE)
  # Line tables are all a sanitizer report needs; full debug information
  # would double the cost of compiling at -O0.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

# The locks, waiter tables and pool handoffs under ThreadSanitizer: the
# tests of the runtime, the Gateway runtime, the HTTP client and the service
# transport (calls driving their own transfers on their threads), the
# Gateway command bodies (answered from the threads that end their waits) and
# the template store, and only what they link (orvex_thread_sanitized).
set(ORVEX_THREAD_SANITIZED_PROGRAMS
  runtime_test gateway_runtime_test gateway_process_test gateway_supervisor_test net_http_test service_transport_test
  gateway_commands_test
  ${ORVEX_TEMPLATE_STORE_TESTS})
if(ORVEX_SANITIZE_THREAD)
  if(ORVEX_SANITIZE)
    message(FATAL_ERROR "ORVEX_SANITIZE_THREAD and ORVEX_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=thread)
  add_custom_target(orvex_thread_sanitized)
endif()

# The headers nearly every file includes, parsed once per build into two
# precompiled headers: one for libraries and programs, one with GoogleTest
# for tests (compiled with the tests' flags, which a PCH must share).
set(ORVEX_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <string>
  <string_view> <thread> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
if(ORVEX_PCH)
  add_library(orvex_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_compile_options(orvex_pch PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(orvex_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(orvex_pch PRIVATE ${ORVEX_PCH_HEADERS})

  add_library(orvex_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_compile_options(orvex_test_pch PRIVATE ${ORVEX_WARNINGS} ${ORVEX_TEST_COMPILE_OPTIONS})
  target_link_libraries(orvex_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(orvex_test_pch PRIVATE ${ORVEX_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# orvex_use_pch(TARGET [TEST]): the target reuses the shared precompiled header.
function(orvex_use_pch target)
  if(NOT ORVEX_PCH)
    return()
  endif()
  if(ARGV1 STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM orvex_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM orvex_pch)
  endif()
endfunction()

# orvex_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(orvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ORVEX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  orvex_use_pch(${name})
  # A few larger units per library: the JSON and standard templates every file
  # uses are expanded and optimised once per unit, not once per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ORVEX_UNITY} UNITY_BUILD_BATCH_SIZE 16)
endfunction()

# orvex_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [SET_ENV NAME=VALUE])
# One CTest entry per test case, each in its own process.
function(orvex_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SET_ENV;PROCESSORS;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  # One more variable goes in as a modification: the discovered tests take
  # each property as a single value, so ENVIRONMENT cannot hold a list.
  set(extra_env)
  if(ARG_SET_ENV)
    string(REPLACE "=" "=set:" modification "${ARG_SET_ENV}")
    set(extra_env ENVIRONMENT_MODIFICATION "${modification}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  set(scheduling)
  if(ARG_PROCESSORS)
    list(APPEND scheduling PROCESSORS ${ARG_PROCESSORS})
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND scheduling RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVEX_WARNINGS} ${ORVEX_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  orvex_use_pch(${name} TEST)
  # Likewise for a test program, whose files also share GoogleTest's templates.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${ORVEX_UNITY} UNITY_BUILD_BATCH_SIZE 12)
  # Tests never write into the real user's data directory.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-home)
  if(ORVEX_SANITIZE)
    if(NOT name IN_LIST ORVEX_SANITIZED_PROGRAMS)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
    add_dependencies(orvex_sanitized ${name})
    if(name IN_LIST ORVEX_SANITIZED_OUTSIDE_BYTES)
      add_dependencies(orvex_sanitized_outside_bytes ${name})
      list(APPEND ARG_LABELS outside_bytes)
    endif()
  endif()
  if(ORVEX_SANITIZE_THREAD)
    if(NOT name IN_LIST ORVEX_THREAD_SANITIZED_PROGRAMS)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
    add_dependencies(orvex_thread_sanitized ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "HOME=${CMAKE_BINARY_DIR}/test-home" ${extra_env} ${scheduling}
      LABELS "${ARG_LABELS}")
endfunction()
