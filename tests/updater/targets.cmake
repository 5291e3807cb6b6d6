# The update-run driver: runs one update against a server the test starts,
# so the crash-consistency test can kill it with SIGKILL at chosen points.
add_executable(update_run_driver ${CMAKE_CURRENT_LIST_DIR}/driver/update_run_driver.cpp)
target_link_libraries(update_run_driver PRIVATE updater shell_config_generated launcher_warnings)
if(TARGET updater_tests)
  add_dependencies(updater_tests update_run_driver)
endif()
