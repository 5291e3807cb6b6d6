# Sanitizer and fuzzing builds. Applies to every target of the tree (the
# project's own libraries, test programs, test fixtures loaded with dlopen
# and helper programs the tests start), so nothing runs half-instrumented.
#
#   LAUNCHER_SANITIZE   ""       plain build (default)
#                       address  AddressSanitizer + LeakSanitizer +
#                                UndefinedBehaviorSanitizer, no recovery
#                       thread   ThreadSanitizer
#
# LAUNCHER_BUILD_FUZZ (top level) also adds libFuzzer's coverage
# instrumentation (-fsanitize=fuzzer-no-link, clang only) to everything, so
# the fuzz targets in fuzz/ get feedback from the libraries they call; it
# needs the address build.
set(LAUNCHER_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE LAUNCHER_SANITIZE PROPERTY STRINGS "" address thread)

set(_launcher_san_flags "")
if(LAUNCHER_SANITIZE STREQUAL "address")
  list(APPEND _launcher_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  # Third-party code the checks leave out (each entry says why). GCC has no
  # ignore list; its pointer-overflow check does not report the case listed.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND _launcher_san_flags "-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/sanitizer-ignore.txt")
  endif()
elseif(LAUNCHER_SANITIZE STREQUAL "thread")
  list(APPEND _launcher_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT LAUNCHER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LAUNCHER_SANITIZE must be empty, address or thread (got '${LAUNCHER_SANITIZE}')")
endif()

# GCC's flow analysis sees through the sanitizers' added checks badly and
# reports std::function/std::regex members as "maybe uninitialized" (GCC's
# manual advises against -Werror with sanitizers for exactly this warning).
# The plain and clang builds keep it.
if(_launcher_san_flags AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND _launcher_san_flags -Wno-maybe-uninitialized)
endif()

if(LAUNCHER_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (configure with -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  if(NOT LAUNCHER_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "The fuzz targets need LAUNCHER_SANITIZE=address (the asan preset)")
  endif()
  list(APPEND _launcher_san_flags -fsanitize=fuzzer-no-link)
endif()

if(_launcher_san_flags)
  add_compile_options(${_launcher_san_flags})
  add_link_options(${_launcher_san_flags})
  message(STATUS "Sanitizer flags: ${_launcher_san_flags}")
endif()
# Instrumented code runs several times slower (ThreadSanitizer most): tests
# with tight time limits can widen them when this is defined.
if(NOT LAUNCHER_SANITIZE STREQUAL "")
  add_compile_definitions(LAUNCHER_SANITIZER_BUILD=1)
endif()

# Settings that need targets and tests defined further down the tree; run
# once the top-level folder has been processed.
function(_launcher_sanitizer_late_settings)
  # The demo's stand-in game client stands for foreign code reached through
  # dlsym: the launcher calls its C entry point through its own declaration,
  # which clang's function-type check (part of -fsanitize=undefined) compares
  # with the C++ type the stand-in happens to be written with (void* for the
  # callback table). The check means nothing across that boundary.
  if(LAUNCHER_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    if(TARGET demo_velk)
      target_compile_options(demo_velk PRIVATE -fno-sanitize=function)
    endif()
  endif()
  # Labels and per-test sanitizer settings, applied by ctest after the test
  # lists of every test folder are known.
  if(LAUNCHER_BUILD_TESTS)
    set(_dirs ${PROJECT_SOURCE_DIR}/tests)
    get_property(_sub DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_sub})
    set(_props ${CMAKE_BINARY_DIR}/generated/sanitizer_test_properties.cmake)
    file(CONFIGURE OUTPUT ${_props} CONTENT
      "set(LAUNCHER_SANITIZE \"${LAUNCHER_SANITIZE}\")\ninclude(\"${PROJECT_SOURCE_DIR}/cmake/SanitizerTestProperties.cmake\")\n")
    foreach(_d ${_dirs})
      set_property(DIRECTORY ${_d} APPEND PROPERTY TEST_INCLUDE_FILES ${_props})
    endforeach()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _launcher_sanitizer_late_settings)
