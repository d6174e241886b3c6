# Included by ctest after the cases of jobs_integration_tests are registered (kelvra_cases_file
# names the listing's file). gtest_discover_tests flattens its properties into one list, so a
# property whose value is itself a list (the two labels) cannot pass through it: each case gets
# its labels here.
if(EXISTS "${kelvra_cases_file}")
  file(STRINGS "${kelvra_cases_file}" kelvra_case_lines REGEX "^add_test")
  foreach(line IN LISTS kelvra_case_lines)
    if(line MATCHES "^add_test\\(\\[=\\[([^]]*)\\]=\\]")
      set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES LABELS "jobs;integration")
    endif()
  endforeach()
endif()
