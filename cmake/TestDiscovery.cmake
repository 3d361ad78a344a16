# quorrel_discover_tests(<target> [TIMEOUT <seconds>] [ENVIRONMENT <list>]
#                        [DISCOVERY_TIMEOUT <seconds>])
#
# Registers a GoogleTest program's tests with CTest once the program is built, from what the
# program lists. A native build runs each test in a process of its own, so that one test's
# leftovers never reach another. A Windows build runs its programs under Wine, where starting a
# program costs more than most tests take: there each suite (the tests of one fixture or one
# parameterised group) runs in one process, and CTest reports the suite. TIMEOUT bounds one
# test, or a suite of tests under Wine; ENVIRONMENT is the list of NAME=value the tests run with.
function(quorrel_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;ENVIRONMENT;DISCOVERY_TIMEOUT" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quorrel_discover_tests: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 60)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  set(per per_test)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(per per_suite)
    # A suite holds several tests; the slowest suites under Wine take minutes.
    math(EXPR arg_TIMEOUT "${arg_TIMEOUT} * 2")
  endif()

  set(stem "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests")
  file(GENERATE OUTPUT "${stem}_inputs.cmake" CONTENT
"set(program [==[$<TARGET_FILE:${target}>]==])
set(emulator [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(per ${per})
set(timeout ${arg_TIMEOUT})
set(environment [==[${arg_ENVIRONMENT}]==])
set(working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(discovery_timeout ${arg_DISCOVERY_TIMEOUT})
set(ctest_file [==[${stem}.cmake]==])
")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "inputs=${stem}_inputs.cmake"
      -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/AddDiscoveredTests.cmake"
    VERBATIM)

  # Before the first build there is nothing to list; CTest then says so instead of running none.
  file(WRITE "${stem}_include.cmake"
"if(EXISTS [==[${stem}.cmake]==])
  include([==[${stem}.cmake]==])
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${stem}_include.cmake")
endfunction()
