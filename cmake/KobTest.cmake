# kob_add_test(<name> SOURCES <files...> [LIBS <targets...>])
#
# One GoogleTest executable whose cases are registered with CTest one by one.
# Every test binary links the shared test main, which sets the user's locale
# and the logging defaults before running the cases.
function(kob_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kob_test_main ${ARG_LIBS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
