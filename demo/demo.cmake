# The demo launcher (`client_demo`) and the stand-in game client library
# (`demo_velk`), used by scripts/run. The demo launcher's tenant address is
# https://127.0.0.1:${LAUNCHER_DEMO_PORT}, and the only root it trusts is a CA
# made for this build tree (build/demo/tls).
include(${CMAKE_CURRENT_LIST_DIR}/loopback.cmake)

set(LAUNCHER_DEMO_PORT 18443 CACHE STRING "Port of the demo's nginx on 127.0.0.1")
launcher_demo_velk()

find_program(LAUNCHER_OPENSSL openssl)
if(LAUNCHER_OPENSSL AND EXISTS ${PROJECT_SOURCE_DIR}/src/main/main.cpp)
  set(_demo ${CMAKE_BINARY_DIR}/demo)
  launcher_loopback_tls(${_demo}/tls)
  set(_dialog "")
  if(NOT APPLE)
    file(COPY ${LAUNCHER_DEMO_DIR}/dialog.sh DESTINATION ${_demo}
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(_dialog ${_demo}/dialog.sh)
  endif()
  launcher_loopback_config(${_demo}/config.json URL https://127.0.0.1:${LAUNCHER_DEMO_PORT}
    CA ${_demo}/tls/ca.pem DIALOG "${_dialog}")
  launcher_generate_config(shell_config_demo ${_demo}/config.json)
  launcher_client_variant(client_demo shell_config_demo)
elseif(NOT LAUNCHER_OPENSSL)
  message(STATUS "openssl not found: the demo launcher (client_demo) is not built")
endif()
