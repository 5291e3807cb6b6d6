# The C++ standard library every target is built against.
#
#   LAUNCHER_STDLIB=""      the compiler's default (libstdc++ on Debian, with
#                           g++ and with clang alike)
#   LAUNCHER_STDLIB=libc++  LLVM's libc++ (clang only; Debian: libc++-16-dev
#                           and libc++abi-16-dev). Apple ships libc++, so a
#                           suite that passes here shows that nothing in the
#                           tree leans on libstdc++. GoogleTest is then built
#                           from its sources (LAUNCHER_GOOGLETEST_SOURCE_DIR,
#                           Debian's googletest package by default), since
#                           Debian's libgtest is built against libstdc++.
set(LAUNCHER_STDLIB "" CACHE STRING "C++ standard library: empty (compiler default) or libc++")
set_property(CACHE LAUNCHER_STDLIB PROPERTY STRINGS "" libc++)
set(LAUNCHER_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
  "GoogleTest sources, built with the project when LAUNCHER_STDLIB is libc++")

if(LAUNCHER_STDLIB STREQUAL "libc++")
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LAUNCHER_STDLIB=libc++ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++>)
  add_link_options($<$<LINK_LANGUAGE:CXX>:-stdlib=libc++>)
  if(LAUNCHER_BUILD_TESTS AND NOT EXISTS "${LAUNCHER_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "LAUNCHER_STDLIB=libc++ builds GoogleTest from source: no CMakeLists.txt in "
                        "${LAUNCHER_GOOGLETEST_SOURCE_DIR} (Debian package googletest)")
  endif()
elseif(NOT LAUNCHER_STDLIB STREQUAL "")
  message(FATAL_ERROR "LAUNCHER_STDLIB must be empty or libc++ (got '${LAUNCHER_STDLIB}')")
endif()
