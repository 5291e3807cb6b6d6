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
  # The demo takes the signed path: a release key made once for this build
  # tree (scripts/run signs every publication with it), its public half
  # built into the demo launcher.
  if(NOT EXISTS ${_demo}/release.key)
    execute_process(COMMAND ${LAUNCHER_OPENSSL} genpkey -algorithm ed25519 -out ${_demo}/release.key
      RESULT_VARIABLE _rc ERROR_VARIABLE _e)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "openssl could not make the demo release key: ${_e}")
    endif()
    file(CHMOD ${_demo}/release.key PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  execute_process(COMMAND ${LAUNCHER_OPENSSL} pkey -in ${_demo}/release.key -pubout -outform DER
    -out ${_demo}/release.pub.der RESULT_VARIABLE _rc ERROR_VARIABLE _e)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "openssl could not read the demo release key: ${_e}")
  endif()
  file(READ ${_demo}/release.pub.der _der HEX)
  string(LENGTH "${_der}" _len)
  math(EXPR _at "${_len} - 64")
  string(SUBSTRING "${_der}" ${_at} 64 _pub)
  file(READ ${_demo}/config.json _json)
  string(JSON _json SET "${_json}" release_keys "[\"${_pub}\"]")
  file(WRITE ${_demo}/config.signed.json "${_json}")
  configure_file(${_demo}/config.signed.json ${_demo}/config.release.json COPYONLY)
  launcher_generate_config(shell_config_demo ${_demo}/config.release.json)
  launcher_client_variant(client_demo shell_config_demo)
elseif(NOT LAUNCHER_OPENSSL)
  message(STATUS "openssl not found: the demo launcher (client_demo) is not built")
endif()
