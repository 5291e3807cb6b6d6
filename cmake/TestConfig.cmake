# launcher_loopback_test_config(<json var> <dir> <web_url>): the build
# configuration that process-level tests build a launcher variant against:
# config/example.json with the build tenant moved to `web_url` and the system
# programs replaced by stand-ins written into <dir> (the dialog interpreter
# records each script to $FAKE_DIALOG_LOG, separated by 0x1E, and answers
# with $FAKE_DIALOG_ANSWER; the opener does nothing). Returns the JSON text,
# which the caller may adjust further before launcher_write_test_config.
function(launcher_loopback_test_config out_var dir web_url)
  file(CONFIGURE OUTPUT ${dir}/fake_osascript.sh CONTENT [[#!/bin/sh
if [ -n "$FAKE_DIALOG_LOG" ]; then printf '%s\036' "$2" >> "$FAKE_DIALOG_LOG"; fi
printf '%s' "$FAKE_DIALOG_ANSWER"
]] @ONLY)
  file(CHMOD ${dir}/fake_osascript.sh
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  file(READ ${PROJECT_SOURCE_DIR}/config/example.json json)
  string(JSON slug GET "${json}" build_tenant_slug)
  string(JSON rows LENGTH "${json}" tenants)
  math(EXPR last "${rows} - 1")
  foreach(i RANGE ${last})
    string(JSON row_slug GET "${json}" tenants ${i} slug)
    if(row_slug STREQUAL slug)
      string(JSON json SET "${json}" tenants ${i} web_url "\"${web_url}\"")
    endif()
  endforeach()
  string(JSON json SET "${json}" dialog_interpreter "\"${dir}/fake_osascript.sh\"")
  string(JSON json SET "${json}" open_command "\"/usr/bin/true\"")
  set(${out_var} "${json}" PARENT_SCOPE)
endfunction()

# launcher_write_test_config(<file> <json>): writes the file only when its
# content changes, so a reconfigure does not rebuild the variant.
function(launcher_write_test_config file json)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL json)
    file(WRITE ${file} "${json}")
  endif()
endfunction()
