# Project-wide compile options: warnings, -Werror in CI, sanitizers on request.
add_compile_options(-Wall -Wextra -Wpedantic)
if(KELVRA_WERROR)
  add_compile_options(-Werror)
endif()
if(KELVRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# kelvra_add_test(NAME name LABELS l1 l2 SOURCES a.cpp b.cpp LIBS lib...)
# One gtest executable per call; every case is registered with ctest under the labels.
function(kelvra_add_test)
  cmake_parse_arguments(T "" "NAME" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE kelvra_test_support ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
