include(GoogleTest)

# trovik_add_test(NAME SOURCES... [LIBS libs...]): one GoogleTest executable, each case a ctest test,
# run with the environment every test gets.
function(trovik_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} trovik_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  trovik_warnings(${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      TIMEOUT 120
      ENVIRONMENT "TROVIK_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;TROVIK_PASSWORD=;http_proxy=;https_proxy=;HTTP_PROXY=;HTTPS_PROXY=;ALL_PROXY=;no_proxy=*")
endfunction()
