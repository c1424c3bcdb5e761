# Run after a test binary is linked (idx_test_folder, with IDX_CTEST_PER_SUITE): writes CTEST_FILE,
# which registers one CTest test for each GoogleTest suite of TEST_EXECUTABLE, labelled TEST_LABEL,
# given TIMEOUT seconds for each of its cases.
# A suite then runs in one start of the binary, as the binary runs it by itself, instead of one
# start, one relocation and one suite fixture for each of its cases.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
# A suite's line names it, ending with a dot (a typed suite adds its type after two spaces); its
# cases follow, indented. Each suite may take as long as its cases each could alone: TIMEOUT cases.
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.(  #.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suites)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
set(tests "")
foreach(suite IN LISTS suites)
  set(cases ${cases_${suite}})
  if(cases EQUAL 0)
    set(cases 1)
  endif()
  math(EXPR timeout "${TIMEOUT} * ${cases}")
  string(APPEND tests "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
                      "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${TEST_LABEL}]==] TIMEOUT ${timeout})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${tests}")
