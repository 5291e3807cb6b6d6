# Fixtures of the shell tests: two stand-in game client libraries (one that
# records how it was called, one without an entry point) and a program that
# takes the instance lock in its own folder and says what it got, one that
# crashes on its main thread with the crash-log hook installed, and one that
# ends main while a worker is still in a dialog.
set(_shell_fixtures ${CMAKE_CURRENT_LIST_DIR}/fixtures)

add_library(shell_fake_client SHARED ${_shell_fixtures}/fake_client.cpp)
add_library(shell_fake_client_no_entry SHARED ${_shell_fixtures}/fake_client_no_entry.cpp)
foreach(_lib shell_fake_client shell_fake_client_no_entry)
  target_include_directories(${_lib} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${_lib} PRIVATE launcher_warnings)
  set_target_properties(${_lib} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin PREFIX "" SUFFIX ".so")
endforeach()

foreach(_probe lock crash exit)
  add_executable(shell_${_probe}_probe ${_shell_fixtures}/${_probe}_probe.cpp)
  target_link_libraries(shell_${_probe}_probe PRIVATE shell_base shell_config_generated launcher_warnings)
endforeach()

if(TARGET shell_tests)
  add_dependencies(shell_tests shell_fake_client shell_fake_client_no_entry shell_lock_probe
    shell_crash_probe shell_exit_probe)
endif()
