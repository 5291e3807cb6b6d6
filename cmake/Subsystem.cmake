# launcher_library(<name> DIR <folder> [DEPS ...]): one static library made of
# every .cpp directly inside <folder>. Subsystem folders stay self-describing:
# adding a source file needs no edit here.
function(launcher_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(APPLE)
    list(FILTER _srcs EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER _srcs EXCLUDE REGEX "_macos\\.cpp$")
  endif()
  if(NOT _srcs)
    # A subsystem still being written: keep the graph intact with an empty unit.
    set(_empty "${CMAKE_BINARY_DIR}/generated/empty_${name}.cpp")
    file(WRITE "${_empty}" "// empty\n")
    set(_srcs "${_empty}")
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE launcher_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# launcher_test(<name> DIR <folder> DEPS ...): one GoogleTest executable made
# of every .cpp in <folder>; each test case becomes a ctest entry.
function(launcher_test name)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} test_support GTest::gtest GTest::gmock GTest::gtest_main launcher_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "LAUNCHER_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
