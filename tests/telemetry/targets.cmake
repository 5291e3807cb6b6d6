# The telemetry tests read the internal headers (JSON values) and start the
# Node receiver from the source tree.
if(TARGET telemetry_tests)
  target_link_libraries(telemetry_tests PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(telemetry_tests PRIVATE LAUNCHER_NODE_DIR="${PROJECT_SOURCE_DIR}/tests/node")
endif()
