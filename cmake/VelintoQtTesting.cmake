# velinto_add_qtest(<target> SOURCES <files...> LIBS <libs...> [XVFB] [TIMEOUT <s>])
# One QtTest executable registered as one CTest test labelled "gui". By default it runs on
# Qt's offscreen platform (no display needed); with XVFB it runs as a real X11 window under
# `xvfb-run`, for screenshot tests. Screenshots go to <build>/screenshots (VELINTO_SCREENSHOT_DIR).
function(velinto_add_qtest target)
  cmake_parse_arguments(T "XVFB" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_link_libraries(${target} PRIVATE ${T_LIBS} Qt6::Test Qt6::Widgets Threads::Threads)
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
  target_compile_definitions(${target} PRIVATE
    VELINTO_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    VELINTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELINTO_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
  if(T_XVFB)
    add_test(NAME ${target}
      COMMAND xvfb-run -a -s "-screen 0 1280x860x24 -nolisten tcp" $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=xcb")
  else()
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${target} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "gui")
endfunction()
