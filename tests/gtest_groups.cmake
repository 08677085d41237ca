# Run after a GoogleTest executable is linked: lists its cases and writes one
# ctest test per suite (and per backend of a parameterised suite), each run in
# one process with a --gtest_filter, so that the process start and the shared
# set-up are paid once per group instead of once per case. A group's cost is
# its number of cases: a run without earlier timings starts the long ones first.
#   cmake -D EXE=... -D NAME=... -D WORKDIR=... -D OUT=... -P gtest_groups.cmake
# Listing allocates nothing worth a leak check.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env ASAN_OPTIONS=detect_leaks=0 "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(groups "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Running main")
    continue()
  elseif(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ #]+)")
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "^DISABLED_")
      continue()
    endif()
    # A case of a suite on both backends (VELSO_BOTH_BACKENDS instantiates it
    # as Db/...) ends in /<backend>: one group per backend, which run side by
    # side. Other parameterised suites are one group, as their cases are short.
    if(suite MATCHES "^Db/" AND name MATCHES "/([^/]+)$")
      set(filter "${suite}.*/${CMAKE_MATCH_1}")
      set(group "${suite}/${CMAKE_MATCH_1}")
    else()
      set(filter "${suite}.*")
      set(group "${suite}")
    endif()
    list(FIND groups "${group}" at)
    if(at EQUAL -1)
      list(APPEND groups "${group}")
      set(filter_of_${group} "${filter}")
      set(cases_of_${group} 0)
    endif()
    math(EXPR cases_of_${group} "${cases_of_${group}} + 1")
  endif()
endforeach()

set(script "")
foreach(group IN LISTS groups)
  string(APPEND script
    "add_test([==[${NAME}:${group}]==] [==[${EXE}]==] [==[--gtest_filter=${filter_of_${group}}]==])\n"
    "set_tests_properties([==[${NAME}:${group}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
    "TIMEOUT \${velso_group_timeout} COST ${cases_of_${group}} ENVIRONMENT \"\${velso_group_env}\")\n")
endforeach()
file(WRITE "${OUT}" "${script}")
