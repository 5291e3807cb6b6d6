# The window tests reach the toolkit directly (font atlas, pixels).
find_package(OpenGL REQUIRED)
if(TARGET updater_ui_tests)
  target_link_libraries(updater_ui_tests PRIVATE launcher_imgui launcher_stb PkgConfig::GLFW OpenGL::GL)
endif()
