# Included by ctest after the cases of jobs_tests are registered (kelvra_cases_file names the
# listing's file): every case runs with ggml's OpenMP threads waiting passively, as the
# integration tests of the engine do. Spinning waits on a machine whose cores are all busy make
# each decode many times slower (a pipeline of seven short answers: 40 s instead of 1 s).
if(EXISTS "${kelvra_cases_file}")
  file(STRINGS "${kelvra_cases_file}" kelvra_case_lines REGEX "^add_test")
  foreach(line IN LISTS kelvra_case_lines)
    if(line MATCHES "^add_test\\(\\[=\\[([^]]*)\\]=\\]")
      set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES ENVIRONMENT "OMP_WAIT_POLICY=passive")
    endif()
  endforeach()
endif()
