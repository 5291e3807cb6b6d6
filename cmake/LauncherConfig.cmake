# launcher_generate_config(<target> <json>): checks a deployment configuration
# and turns it into a static library that defines the constants declared in
# src/shell/config/build_config.h. Only executables link such a library, so a
# second executable can be built against another configuration (tests do).
# The tokens, the DSN and the root certificates end up only in the build tree.

set(_LAUNCHER_PROGRAM_KEYS dialog_interpreter open_command sw_vers_command)
set(_LAUNCHER_PROGRAM_DEFAULTS /usr/bin/osascript /usr/bin/open /usr/bin/sw_vers)
set(_LAUNCHER_SLUGS amber birch cobalt dahlia elmwood fjord garnet harbor iolite iolitenova juniper kestrel)

function(_launcher_cpp_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(_launcher_json_get out json what)
  string(JSON _v ERROR_VARIABLE _err GET "${json}" ${ARGN})
  if(_err)
    message(FATAL_ERROR "Launcher configuration: ${what} is missing (${_err})")
  endif()
  set(${out} "${_v}" PARENT_SCOPE)
endfunction()

function(launcher_generate_config target json_file)
  if(NOT EXISTS "${json_file}")
    message(FATAL_ERROR "Launcher configuration file not found: ${json_file}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${json_file}")
  file(READ "${json_file}" json)
  string(JSON _type ERROR_VARIABLE _err TYPE "${json}")
  if(_err OR NOT _type STREQUAL "OBJECT")
    message(FATAL_ERROR "Launcher configuration ${json_file} is not a JSON object: ${_err}")
  endif()

  _launcher_json_get(slug "${json}" "build_tenant_slug" build_tenant_slug)
  _launcher_json_get(filelist_token "${json}" "filelist_token" filelist_token)
  _launcher_json_get(self_update_token "${json}" "self_update_token" self_update_token)
  _launcher_json_get(dsn "${json}" "sentry_dsn" sentry_dsn)
  string(LENGTH "${filelist_token}" _len)
  if(NOT _len EQUAL 69)
    message(FATAL_ERROR "Launcher configuration: filelist_token must have 69 characters, it has ${_len}")
  endif()
  string(LENGTH "${self_update_token}" _len)
  if(NOT _len EQUAL 72)
    message(FATAL_ERROR "Launcher configuration: self_update_token must have 72 characters, it has ${_len}")
  endif()
  # Both travel as a header value: printable ASCII without spaces, ending in
  # the 50 random letters and digits.
  foreach(_key filelist_token self_update_token)
    string(LENGTH "${${_key}}" _len)
    math(EXPR _start "${_len} - 50")
    string(SUBSTRING "${${_key}}" ${_start} 50 _random)
    if(NOT "${${_key}}" MATCHES "^[!-~]+$" OR NOT _random MATCHES "^[A-Za-z0-9]+$")
      message(FATAL_ERROR "Launcher configuration: ${_key} must be printable ASCII ending in 50 letters and digits")
    endif()
  endforeach()

  string(JSON ca_bundle ERROR_VARIABLE _err GET "${json}" ca_bundle)
  if(_err OR ca_bundle STREQUAL "" OR ca_bundle STREQUAL "null")
    # The build machine's public roots: Debian's ca-certificates bundle, or
    # the one macOS keeps for its command-line tools.
    if(APPLE)
      set(ca_bundle "/etc/ssl/cert.pem")
    else()
      set(ca_bundle "/etc/ssl/certs/ca-certificates.crt")
    endif()
  endif()
  if(NOT IS_ABSOLUTE "${ca_bundle}")
    get_filename_component(_dir "${json_file}" DIRECTORY)
    set(ca_bundle "${_dir}/${ca_bundle}")
  endif()
  if(NOT EXISTS "${ca_bundle}")
    message(FATAL_ERROR "Launcher configuration: root certificate bundle not found: ${ca_bundle}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ca_bundle}")

  # Optional: one or two Ed25519 public keys, as `publish keygen` prints them.
  set(_keys "" "")
  string(JSON _type ERROR_VARIABLE _err TYPE "${json}" release_keys)
  if(NOT _err AND NOT _type STREQUAL "NULL")
    string(JSON _nkeys ERROR_VARIABLE _err LENGTH "${json}" release_keys)
    if(_err OR NOT _type STREQUAL "ARRAY" OR _nkeys LESS 1 OR _nkeys GREATER 2)
      message(FATAL_ERROR "Launcher configuration: release_keys must be a list of one or two public keys")
    endif()
    math(EXPR _lastkey "${_nkeys} - 1")
    set(_keys "")
    foreach(k RANGE ${_lastkey})
      string(JSON _key GET "${json}" release_keys ${k})
      if(NOT _key MATCHES "^[0-9a-f]+$")
        message(FATAL_ERROR "Launcher configuration: release_keys[${k}] must be 64 lower-case hexadecimal digits")
      endif()
      string(LENGTH "${_key}" _len)
      if(NOT _len EQUAL 64)
        message(FATAL_ERROR "Launcher configuration: release_keys[${k}] must be 64 lower-case hexadecimal digits")
      endif()
      list(APPEND _keys "${_key}")
    endforeach()
    if(_nkeys EQUAL 1)
      list(APPEND _keys "")
    endif()
  endif()
  list(GET _keys 0 _key0)
  list(GET _keys 1 _key1)
  set(release_keys_c "\"${_key0}\", \"${_key1}\"")

  string(JSON _n ERROR_VARIABLE _err LENGTH "${json}" tenants)
  if(_err OR NOT _n EQUAL 12)
    message(FATAL_ERROR "Launcher configuration: \"tenants\" must be an array of exactly 12 rows")
  endif()
  set(rows "")
  math(EXPR _last "${_n} - 1")
  foreach(i RANGE ${_last})
    list(GET _LAUNCHER_SLUGS ${i} _want)
    _launcher_json_get(_slug "${json}" "tenants[${i}].slug" tenants ${i} slug)
    if(NOT _slug STREQUAL _want)
      message(FATAL_ERROR "Launcher configuration: tenant row ${i} must have slug \"${_want}\", found \"${_slug}\"")
    endif()
    _launcher_json_get(_name "${json}" "tenants[${i}].display_name" tenants ${i} display_name)
    _launcher_json_get(_url "${json}" "tenants[${i}].web_url" tenants ${i} web_url)
    _launcher_json_get(_host "${json}" "tenants[${i}].game_host" tenants ${i} game_host)
    _launcher_json_get(_port "${json}" "tenants[${i}].game_port" tenants ${i} game_port)
    _launcher_json_get(_flag "${json}" "tenants[${i}].flag" tenants ${i} flag)
    if(NOT _port MATCHES "^[0-9]+$" OR _port GREATER 65535)
      message(FATAL_ERROR "Launcher configuration: tenants[${i}].game_port must be 0..65535")
    endif()
    if(_flag STREQUAL "ON")
      set(_flag true)
    elseif(_flag STREQUAL "OFF")
      set(_flag false)
    else()
      message(FATAL_ERROR "Launcher configuration: tenants[${i}].flag must be true or false")
    endif()
    # Fixed by the table itself: the switch is off only for birch and cobalt,
    # all rows share one port, and only dahlia and harbor name a game host.
    set(_want_flag true)
    if(_want STREQUAL "birch" OR _want STREQUAL "cobalt")
      set(_want_flag false)
    endif()
    if(NOT _flag STREQUAL _want_flag)
      message(FATAL_ERROR "Launcher configuration: tenants[${i}].flag must be ${_want_flag} for \"${_want}\"")
    endif()
    if(i EQUAL 0)
      set(_first_port "${_port}")
    elseif(NOT _port EQUAL _first_port)
      message(FATAL_ERROR "Launcher configuration: every tenant row must have the same game_port")
    endif()
    if(NOT _want STREQUAL "dahlia" AND NOT _want STREQUAL "harbor" AND NOT _host STREQUAL "0.0.0.0")
      message(FATAL_ERROR "Launcher configuration: tenants[${i}].game_host must be \"0.0.0.0\" for \"${_want}\"")
    endif()
    _launcher_cpp_string(_slug_c "${_slug}")
    _launcher_cpp_string(_name_c "${_name}")
    _launcher_cpp_string(_url_c "${_url}")
    _launcher_cpp_string(_host_c "${_host}")
    string(APPEND rows "    TenantInfo{${_slug_c}, ${_name_c}, ${_url_c}, ${_host_c}, ${_port}, ${_flag}},\n")
  endforeach()

  # System programs the launcher runs. The product uses the macOS tools; test
  # builds point them at stand-ins.
  foreach(_key _default IN ZIP_LISTS _LAUNCHER_PROGRAM_KEYS _LAUNCHER_PROGRAM_DEFAULTS)
    string(JSON _v ERROR_VARIABLE _err GET "${json}" ${_key})
    if(_err OR _v STREQUAL "" OR _v STREQUAL "null")
      set(_v "${_default}")
    endif()
    _launcher_cpp_string(${_key}_c "${_v}")
  endforeach()
  _launcher_cpp_string(slug_c "${slug}")
  _launcher_cpp_string(filelist_c "${filelist_token}")
  _launcher_cpp_string(self_update_c "${self_update_token}")
  _launcher_cpp_string(dsn_c "${dsn}")
  file(READ "${ca_bundle}" ca_hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," ca_bytes "${ca_hex}")

  set(out "${CMAKE_BINARY_DIR}/generated/${target}/build_config.cpp")
  file(CONFIGURE OUTPUT "${out}" CONTENT [[
// Generated from @json_file@; do not edit.
#include "shell/config/build_config.h"

namespace launcher::config {
namespace {
const unsigned char kCaBundleBytes[] = {@ca_bytes@ 0x00};
}

const std::array<TenantInfo, 12> kTenants = {{
@rows@}};
const std::string_view kBuildTenantSlug = @slug_c@;
const std::string_view kFilelistToken = @filelist_c@;
const std::string_view kSelfUpdateToken = @self_update_c@;
const std::string_view kSentryDsn = @dsn_c@;
const std::string_view kDialogInterpreter = @dialog_interpreter_c@;
const std::string_view kOpenCommand = @open_command_c@;
const std::string_view kSwVersCommand = @sw_vers_command_c@;
const std::array<std::string_view, 2> kReleaseKeys = {@release_keys_c@};
const std::string_view kCaBundlePem(reinterpret_cast<const char*>(kCaBundleBytes), sizeof(kCaBundleBytes) - 1);
}  // namespace launcher::config
]] @ONLY)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
