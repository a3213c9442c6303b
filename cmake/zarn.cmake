include(GoogleTest)

# Warnings are errors in the project's own code; libraries come in as
# imported targets, whose headers are system headers.
set(ZARN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)

# zarn_module(NAME SOURCES ... [DEPS ...]): one static library per module,
# linked by the program, the module's tests and the benchmarks.
function(zarn_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zarn_${name} STATIC ${M_SOURCES})
  target_include_directories(zarn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  target_compile_options(zarn_${name} PRIVATE ${ZARN_WARNINGS})
  target_link_libraries(zarn_${name} PUBLIC ${M_DEPS})
endfunction()

# zarn_tests(NAME SOURCES ... [DEPS ...]): the module's GoogleTest binary,
# with the shared test support, each test registered with CTest.
function(zarn_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_compile_options(${name}_test PRIVATE ${ZARN_WARNINGS})
  target_link_libraries(${name}_test PRIVATE zarn_${name} ${T_DEPS} zarn_base_testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "ZARN_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
endfunction()
