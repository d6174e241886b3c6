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

# kelvra_folder_library(NAME target [DEPS lib...] [PRIVATE_DEPS lib...])
# One static library per folder, built from every .cpp file directly in the folder
# (an interface library while the folder has headers only).
function(kelvra_folder_library)
  cmake_parse_arguments(L "" "NAME" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(deps)
  foreach(d IN LISTS L_DEPS)
    if(TARGET ${d} OR d MATCHES "::")
      list(APPEND deps ${d})
    endif()
  endforeach()
  if(sources)
    add_library(${L_NAME} STATIC ${sources})
    target_link_libraries(${L_NAME} PUBLIC ${deps} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_link_libraries(${L_NAME} INTERFACE ${deps})
  endif()
endfunction()

# kelvra_folder_tests(NAME exe LABELS l... LIBS lib...): one gtest executable from every
# *_test.cpp file in the current test folder.
function(kelvra_folder_tests)
  cmake_parse_arguments(T "" "NAME" "LABELS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(sources)
    kelvra_add_test(NAME ${T_NAME} LABELS ${T_LABELS} SOURCES ${sources} LIBS ${T_LIBS})
  endif()
endfunction()
