# The project's build rules: compile options, one library per folder with its own include
# root, the layer check between libraries, and the test executables.

add_compile_options(-Wall -Wextra -Wpedantic)
if(WIN32)
  # Windows 10 and later; the wide-character forms of the Windows functions.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
endif()
if(KELVRA_WERROR)
  add_compile_options(-Werror)
endif()
if(KELVRA_SANITIZE)
  # vptr stays recoverable so that tests/ubsan.supp can silence reports about libraries that
  # are not ours; UBSAN_OPTIONS=halt_on_error=1 still stops at every other report.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -fsanitize-recover=vptr)
  add_link_options(-fsanitize=address,undefined)
  # ctest starts a test program once per test case. Position-independent, an instrumented
  # program spends most of its start applying the relocations of the checks' data (millions
  # in a program that links the whole application) and copying the pages they touch; linked
  # at a fixed address it needs none, and starts in half the time.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(KELVRA_TSAN)
  # Asio uses atomic_thread_fence, which ThreadSanitizer does not model; GCC warns of it.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
# The linker: mold, else lld, else the compiler's default. Links are a large share of a build
# with sanitizers and debug information; both fast linkers cut them several times over.
# KELVRA_LINKER picks one by name (mold, lld, bfd, gold) or "default".
if(NOT CMAKE_CROSSCOMPILING)
  if(NOT DEFINED KELVRA_LINKER)
    find_program(KELVRA_MOLD mold)
    find_program(KELVRA_LLD ld.lld)
    if(KELVRA_MOLD)
      set(KELVRA_LINKER mold)
    elseif(KELVRA_LLD)
      set(KELVRA_LINKER lld)
    else()
      set(KELVRA_LINKER default)
    endif()
  endif()
  set(KELVRA_LINKER ${KELVRA_LINKER} CACHE STRING "Linker: mold, lld, bfd, gold or default")
  if(NOT KELVRA_LINKER STREQUAL "default")
    add_link_options(-fuse-ld=${KELVRA_LINKER})
  endif()
endif()
# The program's start-up code packed together (see the program's link in the top CMakeLists.txt):
# an optimised Linux build with binutils' linker gold at hand. Each function then gets a section
# of its own, which the link orders by name.
set(kelvra_startup_order_default OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING AND NOT KELVRA_SANITIZE AND NOT KELVRA_TSAN
   AND CMAKE_BUILD_TYPE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_program(KELVRA_GOLD ld.gold)
  if(KELVRA_GOLD)
    set(kelvra_startup_order_default ON)
  endif()
endif()
option(KELVRA_STARTUP_ORDER "Pack the program's start-up code together (optimised Linux builds; needs ld.gold)"
       ${kelvra_startup_order_default})
if(KELVRA_STARTUP_ORDER)
  add_compile_options(-ffunction-sections)
endif()
# Checks of threading rules that cost a thread-id comparison: on unless the build is Release.
if(KELVRA_THREAD_CHECKS)
  add_compile_definitions(KELVRA_THREAD_CHECKS=1)
endif()

# Precompiled headers: Asio, nlohmann::json and fmt (and GoogleTest for the tests) are most of
# what every translation unit reads; compiled once per build and reused by every target that
# links the core (a target whose flags differ falls back to reading the headers).
# Off for the Windows cross build: with the precompiled headers, mingw's GCC 12 at -O2 warns
# falsely (array bounds inside std::string) in code it compiles cleanly without them.
if(CMAKE_CROSSCOMPILING)
  set(kelvra_pch_default OFF)
else()
  set(kelvra_pch_default ON)
endif()
option(KELVRA_PCH "Precompile the heavy third-party headers once per build" ${kelvra_pch_default})

# Unity builds: each target's sources are compiled in batches of KELVRA_UNITY_BATCH files
# per translation unit, so the headers every file reads (Asio, nlohmann::json, fmt,
# GoogleTest, the project's own) are parsed once per batch instead of once per file. It pays
# in a build from scratch (CI); a developer's incremental build keeps it off, as one edited
# file then recompiles its whole batch.
# The batches are fixed by each file's place in the target's sorted source list, so that a
# file set apart (below) does not move the others into new company. Files whose file-local
# names clash with a neighbour's are listed in cmake/kelvra_unity_skips.cmake and compiled
# on their own.
option(KELVRA_UNITY "Compile each target's sources in batches (unity build)" OFF)
set(KELVRA_UNITY_BATCH 8 CACHE STRING "Source files per unity translation unit")
include(${CMAKE_CURRENT_LIST_DIR}/kelvra_unity_skips.cmake)

# kelvra_use_unity(target): the target is built in unity batches when KELVRA_UNITY is on.
function(kelvra_use_unity target)
  if(NOT KELVRA_UNITY)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(done ${target} UNITY_BUILD)
  if(type STREQUAL "INTERFACE_LIBRARY" OR done)
    return()
  endif()
  # Called from the target's own folder or from a parent (tests/CMakeLists.txt, for the test
  # programs declared with add_executable): paths and source properties are the target's.
  get_target_property(base ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(index 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${base})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    math(EXPR batch "${index} / ${KELVRA_UNITY_BATCH}")
    math(EXPR index "${index} + 1")
    # By its full path: from a parent folder a relative name would be another file.
    if(rel IN_LIST KELVRA_UNITY_SKIPS)
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "batch_${batch}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC warns of a type without linkage inside a type declared in an included file, as it
  # would be in a header; in a unity unit every source is an included file, and coroutine
  # frames holding lambdas draw the warning where the plain build has none.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# kelvra_use_pch(target [TEST]): the target reuses the library (or test) precompiled headers.
function(kelvra_use_pch target)
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  set(pch kelvra_pch)
  if(P_TEST)
    set(pch kelvra_test_pch)
  endif()
  if(NOT KELVRA_PCH OR NOT TARGET ${pch})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(done ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(type STREQUAL "INTERFACE_LIBRARY" OR done)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

set(KELVRA_DISCOVER_TESTS ${CMAKE_CURRENT_LIST_DIR}/kelvra_discover_tests.cmake)

# The layers, bottom first. A library may use libraries of its own layer or below, never above.
set(KELVRA_LAYERS core json records subsystem app_state live commands app)

function(kelvra_layer_rank layer out)
  list(FIND KELVRA_LAYERS "${layer}" rank)
  if(rank LESS 0)
    message(FATAL_ERROR "unknown layer '${layer}' (known: ${KELVRA_LAYERS})")
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# kelvra_export_headers(target prefix [DIR dir])
# Gives the target an include root of its own that holds links to the headers directly in
# DIR (default: the current source folder) under <prefix>/, and nothing else: a library
# reaches only the headers of the libraries it links.
function(kelvra_export_headers target prefix)
  cmake_parse_arguments(E "" "DIR" "" ${ARGN})
  if(NOT E_DIR)
    set(E_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${prefix})
  file(GLOB headers CONFIGURE_DEPENDS ${E_DIR}/*.hpp ${E_DIR}/*.h)
  foreach(h IN LISTS headers)
    get_filename_component(name ${h} NAME)
    file(CREATE_LINK ${h} ${root}/${prefix}/${name} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# Refuses a dependency that is not a target yet (a typo, or a folder added too late) and one
# that lies in a higher layer.
function(kelvra_check_deps target layer)
  kelvra_layer_rank(${layer} own)
  foreach(d IN LISTS ARGN)
    if(d MATCHES "::")
      continue()
    endif()
    if(NOT TARGET ${d})
      message(FATAL_ERROR "${target}: dependency '${d}' is not a target (added after this folder, or misspelt)")
    endif()
    get_target_property(dep_layer ${d} KELVRA_LAYER)
    if(dep_layer)
      kelvra_layer_rank(${dep_layer} rank)
      if(rank GREATER own)
        message(FATAL_ERROR "${target} (layer ${layer}) may not depend on ${d} (layer ${dep_layer})")
      endif()
    endif()
  endforeach()
endfunction()

# kelvra_folder_library(NAME target LAYER layer [PREFIX p] [DEPS lib...] [PRIVATE_DEPS lib...]
#                       [EXCLUDE file...] [SOURCE_DIR dir])
# One static library per folder, built from every .cpp file directly in the folder, or in
# SOURCE_DIR below it (an interface library while there are headers only). Its headers are included as
# "<prefix>/<name>.hpp"; the prefix is the folder's path below the repository (without src/).
function(kelvra_folder_library)
  cmake_parse_arguments(L "" "NAME;LAYER;PREFIX;SOURCE_DIR" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  if(NOT L_LAYER)
    message(FATAL_ERROR "${L_NAME}: LAYER is required")
  endif()
  kelvra_check_deps(${L_NAME} ${L_LAYER} ${L_DEPS} ${L_PRIVATE_DEPS})
  if(NOT L_PREFIX)
    file(RELATIVE_PATH L_PREFIX ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "^src/" "" L_PREFIX "${L_PREFIX}")
  endif()
  set(source_dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(L_SOURCE_DIR)
    set(source_dir ${CMAKE_CURRENT_SOURCE_DIR}/${L_SOURCE_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${source_dir}/*.cpp)
  foreach(ex IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM sources ${source_dir}/${ex})
  endforeach()
  if(sources)
    add_library(${L_NAME} STATIC ${sources})
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
    if("kelvra_core" IN_LIST L_DEPS)
      kelvra_use_pch(${L_NAME})
    endif()
    kelvra_use_unity(${L_NAME})
  else()
    add_library(${L_NAME} INTERFACE)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
  set_target_properties(${L_NAME} PROPERTIES KELVRA_LAYER ${L_LAYER})
  kelvra_export_headers(${L_NAME} ${L_PREFIX})
endfunction()

# kelvra_test_group(program label source...): the cases of these sources carry the label. The
# sources join the program kelvra_add_test declares next under that name: test files that link
# the same libraries are one program, compiled in a few unity batches and linked once, and each
# group keeps its label. A group's cases are named by the test suites its sources declare; a
# suite in two groups, or a case in a form that cannot be named by its suite, stops the configure.
function(kelvra_test_group program label)
  set_property(GLOBAL APPEND PROPERTY KELVRA_TEST_GROUPS_${program} ${label})
  foreach(src IN LISTS ARGN)
    get_filename_component(path ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY KELVRA_TEST_GROUP_${program}_${label} ${path})
  endforeach()
endfunction()

# kelvra_test_suites(source out): the test suites a source declares with TEST and TEST_F.
function(kelvra_test_suites src out)
  file(READ ${src} text)
  set(text "\n${text}")
  if(text MATCHES "[^A-Za-z0-9_](TEST_P|TYPED_TEST|TYPED_TEST_P|INSTANTIATE_[A-Z_]*)[ \t\r\n]*\\(")
    message(FATAL_ERROR "${src}: ${CMAKE_MATCH_1} cases cannot be given to a label group")
  endif()
  string(REGEX MATCHALL "[^A-Za-z0-9_]TEST(_F)?[ \t\r\n]*\\([ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*" found "${text}")
  if(NOT found)
    message(FATAL_ERROR "${src} declares no test")
  endif()
  set(suites)
  foreach(m IN LISTS found)
    string(REGEX REPLACE ".*\\([ \t\r\n]*" "" suite "${m}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# kelvra_add_test(NAME name [LABELS l...] [SOURCES a.cpp b.cpp] LIBS lib... [NO_DISCOVERY])
# One gtest executable of the SOURCES and of the groups declared for it (kelvra_test_group).
# Every case is registered with ctest under its group's label, or under LABELS when its suite
# is in no group (NO_DISCOVERY: the caller registers the cases itself, e.g. run through a
# wrapper script). A cross build registers one test per group (and one for the rest, if any),
# run through the build's emulator (Wine) with the group's filter, under its label and
# "windows": listing the cases would run every executable under Wine at build time.
function(kelvra_add_test)
  cmake_parse_arguments(T "NO_DISCOVERY" "NAME" "LABELS;SOURCES;LIBS" ${ARGN})
  foreach(d IN LISTS T_LIBS)
    if(NOT TARGET ${d} AND NOT d MATCHES "::")
      message(FATAL_ERROR "${T_NAME}: library '${d}' is not a target")
    endif()
  endforeach()
  get_property(groups GLOBAL PROPERTY KELVRA_TEST_GROUPS_${T_NAME})
  list(REMOVE_DUPLICATES groups)
  set(sources ${T_SOURCES})
  set(map "")
  set(all_suites)
  set(grouped)
  foreach(label IN LISTS groups)
    get_property(group_sources GLOBAL PROPERTY KELVRA_TEST_GROUP_${T_NAME}_${label})
    list(APPEND sources ${group_sources})
    list(APPEND grouped ${group_sources})
    set(suites)
    foreach(src IN LISTS group_sources)
      kelvra_test_suites(${src} found)
      list(APPEND suites ${found})
    endforeach()
    list(REMOVE_DUPLICATES suites)
    foreach(suite IN LISTS suites)
      if(suite IN_LIST all_suites)
        message(FATAL_ERROR "${T_NAME}: suite ${suite} is in two label groups")
      endif()
      string(APPEND map "set(kelvra_label_${suite} [==[${label}]==])\n")
    endforeach()
    list(APPEND all_suites ${suites})
    list(TRANSFORM suites APPEND ".*")
    list(JOIN suites ":" filter_${label})
  endforeach()
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(path ${src} ABSOLUTE)
    list(FIND grouped ${path} at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${T_NAME}: ${src} is in a label group and in SOURCES")
    endif()
  endforeach()
  set(rest_labels ${T_LABELS})
  if(NOT rest_labels)
    set(rest_labels ${T_NAME}_ungrouped)
  endif()

  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE kelvra_test_support ${T_LIBS} GTest::gtest GTest::gtest_main)
  # A program compiled against a pkg-config package (GTK) gets -pthread, which defines
  # _REENTRANT, and GCC then refuses headers precompiled without it.
  if(NOT T_LIBS MATCHES "PkgConfig::")
    kelvra_use_pch(${T_NAME} TEST)
  endif()
  kelvra_use_unity(${T_NAME})
  # A test that reaches the speech binding runs on the scripted engine unless it names the real one.
  if(TARGET kelvra_fake_speech_engine AND NOT "kelvra_speech_engine" IN_LIST T_LIBS)
    set_target_properties(${T_NAME} PROPERTIES KELVRA_FAKE_SPEECH_ENGINE ON)
  endif()
  foreach(label IN LISTS groups)
    set_property(GLOBAL PROPERTY KELVRA_TEST_FILTER_${T_NAME}_${label} "${filter_${label}}")
  endforeach()
  # A program of integration tests alone: the ThreadSanitizer stage runs none of them, so it
  # neither builds the program nor registers its cases (tests/CMakeLists.txt).
  set(labels_used ${groups})
  if(T_SOURCES OR NOT groups)
    list(APPEND labels_used ${rest_labels})
  endif()
  list(REMOVE_DUPLICATES labels_used)
  if(labels_used STREQUAL "integration")
    set_target_properties(${T_NAME} PROPERTIES KELVRA_INTEGRATION_ONLY ON)
    if(KELVRA_TSAN)
      return()
    endif()
  endif()
  if(T_NO_DISCOVERY)
    return()
  endif()
  if(CMAKE_CROSSCOMPILING)
    foreach(label IN LISTS groups)
      add_test(NAME ${T_NAME}_${label} COMMAND ${T_NAME} --gtest_filter=${filter_${label}})
      set_tests_properties(${T_NAME}_${label} PROPERTIES LABELS "windows;${label}" TIMEOUT 300)
    endforeach()
    if(NOT groups)
      add_test(NAME ${T_NAME} COMMAND ${T_NAME})
      set_tests_properties(${T_NAME} PROPERTIES LABELS "windows;${rest_labels}" TIMEOUT 300)
    elseif(T_SOURCES)
      list(TRANSFORM all_suites APPEND ".*" OUTPUT_VARIABLE rest)
      list(JOIN rest ":" rest)
      add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_filter=-${rest})
      set_tests_properties(${T_NAME} PROPERTIES LABELS "windows;${rest_labels}" TIMEOUT 300)
    endif()
    return()
  endif()
  # One listing after each link writes the ctest file; until the program is built, ctest shows
  # one failing placeholder for it.
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME})
  file(WRITE ${base}_groups.cmake "${map}")
  add_custom_command(TARGET ${T_NAME} POST_BUILD
    BYPRODUCTS ${base}_tests.cmake
    COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${T_NAME}> -D OUT=${base}_tests.cmake
            -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D GROUPS=${base}_groups.cmake
            "-D DEFAULT=${rest_labels}" -P ${KELVRA_DISCOVER_TESTS}
    VERBATIM)
  file(WRITE ${base}_include.cmake
    "if(EXISTS [==[${base}_tests.cmake]==])\n"
    "  include([==[${base}_tests.cmake]==])\n"
    "else()\n"
    "  add_test(${T_NAME}_NOT_BUILT ${T_NAME}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# kelvra_test_filter(program label out): the gtest filter of a group, for a test that runs the
# group's cases through a wrapper script (after kelvra_add_test(... NO_DISCOVERY)).
function(kelvra_test_filter program label out)
  get_property(filter GLOBAL PROPERTY KELVRA_TEST_FILTER_${program}_${label})
  if(NOT filter)
    message(FATAL_ERROR "${program} has no test group ${label}")
  endif()
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# kelvra_this_platform_tests(list_var): the test files of the list this platform builds:
# *_linux_test.cpp files on Linux only, *_windows_test.cpp files on Windows only.
function(kelvra_this_platform_tests list_var)
  set(files ${${list_var}})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_linux_test\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_windows_test\\.cpp$")
  endif()
  set(${list_var} ${files} PARENT_SCOPE)
endfunction()

# kelvra_check_folder_tests(program... [folder...]): every *_test.cpp of the current folder (and
# of the named subfolders) is a source of one of the programs; a file left out would never be
# built.
function(kelvra_check_folder_tests)
  set(all)
  set(folders ${CMAKE_CURRENT_SOURCE_DIR})
  set(programs)
  foreach(a IN LISTS ARGN)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${a})
      list(APPEND folders ${CMAKE_CURRENT_SOURCE_DIR}/${a})
    else()
      list(APPEND programs ${a})
    endif()
  endforeach()
  foreach(p IN LISTS programs)
    get_target_property(s ${p} SOURCES)
    get_target_property(dir ${p} SOURCE_DIR)
    foreach(f IN LISTS s)
      get_filename_component(path ${f} ABSOLUTE BASE_DIR ${dir})
      list(APPEND all ${path})
    endforeach()
  endforeach()
  set(files)
  foreach(dir IN LISTS folders)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND files ${found})
  endforeach()
  kelvra_this_platform_tests(files)
  foreach(f IN LISTS files)
    if(NOT f IN_LIST all)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
      message(FATAL_ERROR "${rel} is in no test program of its folder")
    endif()
  endforeach()
endfunction()

# kelvra_folder_tests(NAME exe LABELS l... LIBS lib... [EXCLUDE file...]): one gtest
# executable from every *_test.cpp file in the current test folder; *_linux_test.cpp files
# are built for Linux only, *_windows_test.cpp files for Windows only.
function(kelvra_folder_tests)
  cmake_parse_arguments(T "" "NAME" "LABELS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(ex IN LISTS T_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  kelvra_this_platform_tests(sources)
  if(sources)
    kelvra_add_test(NAME ${T_NAME} LABELS ${T_LABELS} SOURCES ${sources} LIBS ${T_LIBS})
  endif()
endfunction()
