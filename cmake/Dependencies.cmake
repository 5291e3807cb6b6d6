# Where the window's toolkit (Dear ImGui with its GLFW and OpenGL 3 back
# ends), stb_image and the window font come from. Defines:
#   launcher_imgui   target: ImGui with the two back ends (includes <imgui.h>
#                    and <backends/imgui_impl_*.h>)
#   launcher_stb     target: the stb headers (<stb_image.h>)
#   LAUNCHER_UI_FONT cache path of the TrueType font embedded into the window
#
#   LAUNCHER_DEPS=system   (default) Debian's packages: libimgui-dev through
#                          pkg-config, libstb-dev, fonts-dejavu-core.
#   LAUNCHER_DEPS=bundled  ImGui 1.86, stb of 2022-09-08 (8b5f1f3) and
#                          DejaVu Sans 2.37 from pinned archives (address and
#                          SHA-256 below), ImGui built here as a static
#                          library. This is the macOS release build: Homebrew
#                          has neither an imgui nor an stb formula. To build
#                          from folders already on disk instead of
#                          downloading, set FETCHCONTENT_SOURCE_DIR_IMGUI,
#                          FETCHCONTENT_SOURCE_DIR_STB (the unpacked source
#                          trees, e.g. from `apt-get source imgui libstb`) and
#                          FETCHCONTENT_SOURCE_DIR_DEJAVU (a folder holding
#                          DejaVuSans.ttf, or the pinned .deb).
#
# The pinned archives are Debian's: the "+ds" source tarballs of ImGui and
# stb (upstream trees with bundled third-party binaries removed; every file
# the build uses is upstream's) and the fonts-dejavu-core package, whose
# DejaVuSans.ttf Debian builds from the upstream 2.37 sources. Addresses are
# the snapshot archive, which never changes, then the live mirror.
set(LAUNCHER_DEPS "system" CACHE STRING "Third-party GUI parts: system (Debian packages) or bundled (pinned archives)")
set_property(CACHE LAUNCHER_DEPS PROPERTY STRINGS system bundled)

find_package(OpenGL REQUIRED)
if(APPLE)
  # Apple marks every OpenGL function deprecated; with warnings as errors each
  # GL call would stop the build.
  set_property(TARGET OpenGL::GL APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS GL_SILENCE_DEPRECATION)
endif()
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET GLOBAL glfw3)

if(LAUNCHER_DEPS STREQUAL "system")
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET GLOBAL imgui)
  add_library(launcher_imgui INTERFACE)
  target_link_libraries(launcher_imgui INTERFACE PkgConfig::IMGUI)
  add_library(launcher_stb INTERFACE)
  target_include_directories(launcher_stb SYSTEM INTERFACE /usr/include/stb)
  set(_launcher_default_font "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
elseif(LAUNCHER_DEPS STREQUAL "bundled")
  include(FetchContent)
  set(_snapshot "https://snapshot.debian.org/archive/debian/20250520T000000Z/pool/main")
  set(_mirror "https://deb.debian.org/debian/pool/main")
  FetchContent_Declare(imgui
    URL "${_snapshot}/i/imgui/imgui_1.86%2Bds.orig.tar.xz" "${_mirror}/i/imgui/imgui_1.86%2Bds.orig.tar.xz"
    URL_HASH SHA256=0dace0e8e57d298eb6e93af12dc19420cb96330832f6495c733b90aeeef11f64)
  FetchContent_Declare(stb
    URL "${_snapshot}/libs/libstb/libstb_0.0~git20220908.8b5f1f3%2Bds.orig.tar.xz"
        "${_mirror}/libs/libstb/libstb_0.0~git20220908.8b5f1f3%2Bds.orig.tar.xz"
    URL_HASH SHA256=6949c8ff9f86d982cff1b384f1301a731cbaf3b3fa4d1728c7b48a02386d31d8)
  FetchContent_Declare(dejavu
    URL "${_snapshot}/f/fonts-dejavu/fonts-dejavu-core_2.37-6_all.deb"
        "${_mirror}/f/fonts-dejavu/fonts-dejavu-core_2.37-6_all.deb"
    URL_HASH SHA256=8892669e51aab4dc56682c8e39d8ddb7d70fad83c369344e1e240bf3ca22bb76
    DOWNLOAD_NO_EXTRACT TRUE)
  FetchContent_MakeAvailable(imgui stb dejavu)

  foreach(_file imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp backends/imgui_impl_glfw.cpp
                backends/imgui_impl_opengl3.cpp)
    if(NOT EXISTS "${imgui_SOURCE_DIR}/${_file}")
      message(FATAL_ERROR "ImGui source folder ${imgui_SOURCE_DIR} has no ${_file}")
    endif()
    list(APPEND _imgui_srcs "${imgui_SOURCE_DIR}/${_file}")
  endforeach()
  add_library(launcher_imgui STATIC ${_imgui_srcs})
  target_include_directories(launcher_imgui SYSTEM PUBLIC "${imgui_SOURCE_DIR}")
  target_link_libraries(launcher_imgui PUBLIC PkgConfig::GLFW OpenGL::GL ${CMAKE_DL_LIBS})
  set_target_properties(launcher_imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)

  if(NOT EXISTS "${stb_SOURCE_DIR}/stb_image.h")
    message(FATAL_ERROR "stb source folder ${stb_SOURCE_DIR} has no stb_image.h")
  endif()
  add_library(launcher_stb INTERFACE)
  target_include_directories(launcher_stb SYSTEM INTERFACE "${stb_SOURCE_DIR}")

  # The font: DejaVuSans.ttf in the folder, else unpacked from the package
  # (an ar archive holding data.tar.xz, both read by cmake -E tar).
  file(GLOB_RECURSE _ttf "${dejavu_SOURCE_DIR}/DejaVuSans.ttf")
  if(NOT _ttf)
    file(GLOB _deb "${dejavu_SOURCE_DIR}/*.deb")
    if(NOT _deb)
      message(FATAL_ERROR "Font folder ${dejavu_SOURCE_DIR} holds neither DejaVuSans.ttf nor the .deb")
    endif()
    list(GET _deb 0 _deb)
    set(_unpack "${CMAKE_BINARY_DIR}/_deps/dejavu-unpacked")
    if(NOT EXISTS "${_unpack}/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
      file(REMOVE_RECURSE "${_unpack}")
      file(MAKE_DIRECTORY "${_unpack}")
      execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${_deb}" WORKING_DIRECTORY "${_unpack}"
        RESULT_VARIABLE _rc1)
      file(GLOB _data "${_unpack}/data.tar.*")
      if(_data)
        execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${_data}" WORKING_DIRECTORY "${_unpack}"
          RESULT_VARIABLE _rc2)
      endif()
    endif()
    set(_ttf "${_unpack}/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
    if(NOT EXISTS "${_ttf}")
      message(FATAL_ERROR "Could not unpack DejaVuSans.ttf from ${_deb}")
    endif()
  endif()
  list(GET _ttf 0 _launcher_default_font)
  message(STATUS "Bundled dependencies: ImGui from ${imgui_SOURCE_DIR}, stb from ${stb_SOURCE_DIR}, "
                 "font ${_launcher_default_font}")
else()
  message(FATAL_ERROR "LAUNCHER_DEPS must be system or bundled (got '${LAUNCHER_DEPS}')")
endif()

set(LAUNCHER_UI_FONT "${_launcher_default_font}" CACHE FILEPATH "TrueType font embedded into the progress window")
