# Read by ctest in every test folder after that folder's discovered test
# lists (<program>_TESTS), so the properties below reach GoogleTest cases
# that are only known once the test programs are built. Each list is
# handled once, in the folder that defines it.
#
# Label "concurrent": the test programs whose code runs threads that share
# state (download pools, the shared HTTP client, the progress reporter,
# telemetry's limits and senders, the crash model's mutex, the
# window's frame loop beside its worker, and the whole launcher in the
# process-level tests). The ThreadSanitizer build runs these (ctest -L
# concurrent). Left out: the single-threaded publishing tool's tests.
foreach(_program platform_tests shell_tests updater_http_tests updater_tests telemetry_tests
        updater_ui_model_tests updater_ui_tests shell_pass_tests branding_tests self_update_tests client_process_tests
        launcher_e2e_tests hostile_server_tests reliability_process_tests)
  if(${_program}_TESTS AND NOT _launcher_labelled_${_program})
    set(_launcher_labelled_${_program} TRUE)
    set_tests_properties(${${_program}_TESTS} PROPERTIES LABELS concurrent)
  endif()
endforeach()

# The window tests draw through Mesa's software OpenGL driver, which leaks a
# few small blocks per display connection and is unloaded (dlclose) before
# the leak check runs: its stacks end in "<unknown module>" and cannot be
# matched by a suppression. LeakSanitizer is therefore off for the tests
# that open a real window; every other check stays on for them.
if(LAUNCHER_SANITIZE STREQUAL "address" AND updater_ui_tests_TESTS AND NOT _launcher_window_done)
  set(_launcher_window_done TRUE)
  foreach(_t ${updater_ui_tests_TESTS})
    if(_t MATCHES "^Window")
      set_tests_properties(${_t} PROPERTIES ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=string_append::detect_leaks=0")
    endif()
  endforeach()
endif()
