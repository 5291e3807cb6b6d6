# Pieces shared by the demo and the end-to-end tests, which both serve a
# published site from nginx on 127.0.0.1 over TLS:
#   launcher_loopback_tls(<dir>)        a private CA and a server certificate for
#                                       127.0.0.1 (made once, at configure time)
#   launcher_loopback_config(<json> URL <https://127.0.0.1:port> CA <ca.pem>
#                            [DIALOG <program>] [OPEN <program>])
#                                       a build configuration for that address,
#                                       trusting only that CA, with fresh tokens
#   launcher_demo_velk()                the stand-in game client library target
#                                       `demo_velk` (<build>/demo/velk.dylib)

set(LAUNCHER_DEMO_DIR ${CMAKE_CURRENT_LIST_DIR})

function(_loopback_openssl dir)
  execute_process(COMMAND ${LAUNCHER_OPENSSL} ${ARGN} WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "openssl failed while making the loopback certificates in ${dir}: ${_err}")
  endif()
endfunction()

function(launcher_loopback_tls dir)
  if(EXISTS "${dir}/ca.pem" AND EXISTS "${dir}/server.pem" AND EXISTS "${dir}/server.key")
    return()
  endif()
  find_program(LAUNCHER_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/server.ext"
    "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
  _loopback_openssl("${dir}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Launcher loopback CA"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
  _loopback_openssl("${dir}" req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout server.key -out server.csr -subj "/CN=127.0.0.1")
  _loopback_openssl("${dir}" x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial
    -out server.pem -days 825 -extfile server.ext)
  # Nobody needs to sign anything else with this CA: drop its key so that no
  # other certificate can ever be made that these launcher builds would trust.
  file(REMOVE "${dir}/ca.key" "${dir}/server.csr" "${dir}/ca.srl")
  file(CHMOD "${dir}/server.key" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()

function(launcher_loopback_config out)
  cmake_parse_arguments(ARG "" "URL;CA;DIALOG;OPEN" "" ${ARGN})
  set(WEB_URL "${ARG_URL}")
  set(CA_BUNDLE "${ARG_CA}")
  set(DIALOG_INTERPRETER "${ARG_DIALOG}")
  set(OPEN_COMMAND "${ARG_OPEN}")
  # Tokens are per build; the static server does not look at them. Kept
  # across reconfigures so the generated constants do not change every time.
  if(EXISTS "${out}")
    file(READ "${out}" _old)
    string(JSON FILELIST_TOKEN ERROR_VARIABLE _e1 GET "${_old}" filelist_token)
    string(JSON SELF_UPDATE_TOKEN ERROR_VARIABLE _e2 GET "${_old}" self_update_token)
  endif()
  set(_alnum "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
  if(NOT FILELIST_TOKEN OR _e1)
    string(RANDOM LENGTH 50 ALPHABET "${_alnum}" _r)
    set(FILELIST_TOKEN "tavrik-filelist-v3-${_r}")
  endif()
  if(NOT SELF_UPDATE_TOKEN OR _e2)
    string(RANDOM LENGTH 50 ALPHABET "${_alnum}" _r)
    set(SELF_UPDATE_TOKEN "tavrik-client-updater-${_r}")
  endif()
  configure_file("${LAUNCHER_DEMO_DIR}/config.json.in" "${out}" @ONLY)
endfunction()

function(launcher_demo_velk)
  if(TARGET demo_velk)
    return()
  endif()
  add_library(demo_velk SHARED "${LAUNCHER_DEMO_DIR}/velk/velk.cpp")
  set_target_properties(demo_velk PROPERTIES PREFIX "" OUTPUT_NAME velk SUFFIX ".dylib"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/demo")
  target_link_libraries(demo_velk PRIVATE launcher_warnings)
endfunction()
