include(GoogleTest)

set(TROVIK_SESSION_SCRIPT "${PROJECT_SOURCE_DIR}/scripts/session-bus.sh")

# trovik_add_test(NAME SOURCES... [LIBS libs...] [SESSION mode] [ENVIRONMENT VAR=value...] [PREFIX text]
#                 [QTEST]):
# one GoogleTest executable, each case a ctest test (named PREFIX and the case), run with the
# environment every test gets. With QTEST it is a Qt Test executable instead (moc run on its sources),
# registered as one ctest test named PREFIX and NAME.
# No test sees the user's HOME, configuration or data folder, so none reads or writes real settings
# or history.
# SESSION runs every case (and the listing of the cases) through scripts/session-bus.sh with that mode:
# a fresh HOME and a private D-Bus session with an unlocked keyring ("unlocked"), a locked one
# ("locked"), a bus without any service ("no-keyring"), or no bus and no display ("no-bus").
function(trovik_add_test name)
  cmake_parse_arguments(ARG "QTEST" "SESSION;PREFIX" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_QTEST)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} trovik_test_support Qt6::Test)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} trovik_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  trovik_warnings(${name})
  # The environment is set by env(1) in front of the test: a list inside gtest_discover_tests'
  # PROPERTIES would lose its separators on the way into the generated test script.
  set(launcher env -u HOME -u XDG_CONFIG_HOME -u XDG_DATA_HOME
    "TROVIK_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data" "TROVIK_PASSWORD="
    "http_proxy=" "https_proxy=" "HTTP_PROXY=" "HTTPS_PROXY=" "ALL_PROXY=" "no_proxy=*"
    ${ARG_ENVIRONMENT})
  if(ARG_SESSION)
    if(NOT ARG_SESSION MATCHES "^(unlocked|locked|no-keyring|no-bus)$")
      message(FATAL_ERROR "trovik_add_test(${name}): unknown SESSION ${ARG_SESSION}")
    endif()
    list(APPEND launcher "${TROVIK_SESSION_SCRIPT}" "--${ARG_SESSION}")
  endif()
  if(ARG_QTEST)
    add_test(NAME "${ARG_PREFIX}${name}" COMMAND ${launcher} $<TARGET_FILE:${name}>)
    set_tests_properties("${ARG_PREFIX}${name}" PROPERTIES TIMEOUT 120)
    return()
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${ARG_PREFIX}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endfunction()
