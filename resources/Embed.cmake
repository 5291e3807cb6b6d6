# launcher_embed_file(<out_cpp> <symbol> <file> [MISSING_HINT text]):
# writes <out_cpp> defining
#   extern const unsigned char <symbol>[];  extern const std::size_t <symbol>_size;
# in namespace launcher::resources with the bytes of <file>. The file is read
# at configure time; cmake re-runs when it changes. A missing file stops the
# configuration with a clear message.
function(launcher_embed_file out_cpp symbol file)
  cmake_parse_arguments(ARG "" "MISSING_HINT" "" ${ARGN})
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Embedded resource ${file} is missing. ${ARG_MISSING_HINT}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(SIZE "${file}" _size)
  file(READ "${file}" _hex HEX)
  # 32 bytes per line keeps the generated file readable for compilers.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _bytes "${_bytes}")
  set(_content "// Generated from ${file}; do not edit.\n#include <cstddef>\n\nnamespace launcher::resources {\n\nextern const unsigned char ${symbol}[];\nextern const std::size_t ${symbol}_size;\nconst unsigned char ${symbol}[] = {\n${_bytes}\n};\nconst std::size_t ${symbol}_size = ${_size};\n\n}  // namespace launcher::resources\n")
  file(CONFIGURE OUTPUT "${out_cpp}" CONTENT "${_content}" @ONLY)
endfunction()
