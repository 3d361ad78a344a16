# Run after a test program is built (see TestDiscovery.cmake): asks the program for its tests and
# writes the CTest file that runs them, one test or one suite per process.
#
#   cmake -D inputs=<the target's _inputs.cmake> -P AddDiscoveredTests.cmake
include("${inputs}")

execute_process(COMMAND ${emulator} "${program}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result
  TIMEOUT ${discovery_timeout})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${program} --gtest_list_tests ended with ${result}:\n${listing}${errors}")
endif()

# gtest lists a suite as "Suite." (a typed one with "  # TypeParam = ..." after it), then each of
# its tests indented by two spaces (a parameterised one with "  # GetParam() = ..." after it).
# Only the names matter; what follows them may hold any character, ";" included.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\r" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.(  #.*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(suite AND line MATCHES "^  ([A-Za-z0-9_/]+)(  #.*)?$")
    set(test "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT test MATCHES "^DISABLED_")
      if(per STREQUAL "per_suite")
        list(APPEND names "${suite}")
      else()
        list(APPEND names "${suite}.${test}")
      endif()
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
if(NOT names)
  message(FATAL_ERROR "${program} lists no tests:\n${listing}")
endif()

set(command "")
foreach(word IN LISTS emulator)
  string(APPEND command " [==[${word}]==]")
endforeach()
set(script "")
foreach(name IN LISTS names)
  if(per STREQUAL "per_suite")
    set(filter "${name}.*")
  else()
    set(filter "${name}")
  endif()
  string(APPEND script
    "add_test([==[${name}]==]${command} [==[${program}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${working_directory}]==]"
    " TIMEOUT ${timeout}")
  if(environment)
    string(APPEND script " ENVIRONMENT [==[${environment}]==]")
  endif()
  # A skipped test passes no judgement; a suite with a skipped test still ran the others.
  if(per STREQUAL "per_test")
    string(APPEND script " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  endif()
  string(APPEND script ")\n")
endforeach()
file(WRITE "${ctest_file}" "${script}")
