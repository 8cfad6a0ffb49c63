# velinto_add_test(<target> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [TIMEOUT <s>])
# One GoogleTest executable; its tests are discovered when CTest runs, not at build time,
# so building stays fast. Tests can find built programs through VELINTO_BIN_DIR.
function(velinto_add_test target)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    VELINTO_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    VELINTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# velinto_add_bench(<target> SOURCES <files...> LIBS <libs...>)
function(velinto_add_bench target)
  if(NOT VELINTO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    VELINTO_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    VELINTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()
