# kelvor_test(NAME SOURCES... LIBS...): one GoogleTest binary, registered with CTest.
include(GoogleTest)
function(kelvor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kelvor_options GTest::gtest GTest::gmock GTest::gtest_main)
  # Helpers shared by the tests (kelvor/testing/*.h).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
