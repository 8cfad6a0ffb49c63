# velinto_add_engine_module(<name> LINK <target_link_libraries args...> TEST_LIBS <libs...> [TIMEOUT <s>])
# An engine module: the static library <name> from every .cpp of the calling folder (so a
# new file needs no edit), seeing the source root, linked as LINK says (with its PUBLIC
# and PRIVATE keywords); and the tests <name>_tests from every tests/*_test.cpp, linked
# with the library and TEST_LIBS.
function(velinto_add_engine_module name)
  cmake_parse_arguments(M "" "TIMEOUT" "LINK;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} ${M_LINK})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  velinto_add_test(${name}_tests
    SOURCES ${test_sources}
    LIBS ${name} ${M_TEST_LIBS}
    TIMEOUT ${M_TIMEOUT})
endfunction()
