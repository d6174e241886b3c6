# Third-party libraries that the project builds from source are built ONCE PER MACHINE into a
# cache folder outside the clone, keyed by their pinned version, their build flags and the
# compilers (and toolchain) that build them. Every build folder of every clone reuses such a
# build; a lock keeps two configures from building it at once, and the stamp is written last,
# so an interrupted build is started afresh. The project's compile options (warnings, -Werror,
# sanitizers) do not reach these libraries: each is built by a CMake run of its own.
#
# kelvra_cached_build(NAME name VERSION version OUT_PREFIX var
#                     [SOURCE_DIR dir | PREPARE function] [FLAGS cmake-args...] [KEY text...]
#                     [CACHE_ENV variable] [JOBS n])
#   The installed prefix is returned in `var`. SOURCE_DIR builds from a folder as it stands;
#   PREPARE names a function called with the folder where it must put the sources (it is
#   removed again after the install; the function may use the folder `unpack` beside it as
#   scratch space). CACHE_ENV names an environment variable that overrides
#   the cache folder for this library; by default it is
#   ${XDG_CACHE_HOME:-~/.cache}/nuvrel-kelvra/<name>.

function(kelvra_cached_build_run dir what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    file(WRITE ${dir}/failed.log "${out}")
    message(FATAL_ERROR "${what} failed (${rc}); output in ${dir}/failed.log")
  endif()
endfunction()

function(kelvra_cached_build)
  cmake_parse_arguments(B "" "NAME;VERSION;OUT_PREFIX;SOURCE_DIR;PREPARE;CACHE_ENV;JOBS" "FLAGS;KEY" ${ARGN})
  if(B_CACHE_ENV AND DEFINED ENV{${B_CACHE_ENV}} AND NOT "$ENV{${B_CACHE_ENV}}" STREQUAL "")
    set(cache $ENV{${B_CACHE_ENV}})
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(cache $ENV{XDG_CACHE_HOME}/nuvrel-kelvra/${B_NAME})
  else()
    set(cache $ENV{HOME}/.cache/nuvrel-kelvra/${B_NAME})
  endif()

  # A cross build is keyed by its toolchain file's text too: it chooses the compilers' flags.
  set(toolchain)
  set(toolchain_text)
  if(CMAKE_TOOLCHAIN_FILE)
    # Relative, it names a file of the build folder or else of the source tree, as for CMake.
    get_filename_component(toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
    if(NOT EXISTS ${toolchain})
      get_filename_component(toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    endif()
    file(SHA256 ${toolchain} toolchain_text)
  endif()
  string(JOIN " " key_text ${B_VERSION} ${B_KEY} ${B_FLAGS} ${toolchain_text}
         ${CMAKE_C_COMPILER} ${CMAKE_C_COMPILER_VERSION} ${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION})
  string(SHA256 key "${key_text}")
  string(SUBSTRING ${key} 0 16 key)
  set(dir ${cache}/${B_VERSION}-${key})
  set(prefix ${dir}/prefix)
  set(stamp ${dir}/complete)
  set(${B_OUT_PREFIX} ${prefix} PARENT_SCOPE)
  if(EXISTS ${stamp})
    return()
  endif()

  file(MAKE_DIRECTORY ${dir})
  # Held until this function returns; a second configure waits here and then finds the stamp.
  file(LOCK ${dir}/lock GUARD FUNCTION TIMEOUT 3600 RESULT_VARIABLE lock_rc)
  if(NOT lock_rc EQUAL 0)
    message(FATAL_ERROR "${B_NAME}: could not lock ${dir}/lock: ${lock_rc}")
  endif()
  if(EXISTS ${stamp})
    return()
  endif()
  foreach(d unpack src build prefix)
    file(REMOVE_RECURSE ${dir}/${d})
  endforeach()
  message(STATUS "${B_NAME} ${B_VERSION}: building once into ${dir}")
  if(B_PREPARE)
    cmake_language(CALL ${B_PREPARE} ${dir}/src)
    set(source ${dir}/src)
  else()
    set(source ${B_SOURCE_DIR})
  endif()

  set(jobs ${B_JOBS})
  if(NOT jobs)
    include(ProcessorCount)
    ProcessorCount(jobs)
    if(jobs EQUAL 0)
      set(jobs 2)
    endif()
  endif()
  # The environment's compiler flags are the caller's, not the library's.
  set(clean_env ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=CXXFLAGS --unset=LDFLAGS --unset=CPPFLAGS
      --unset=MAKEFLAGS)
  if(toolchain)
    set(compilers -DCMAKE_TOOLCHAIN_FILE=${toolchain})
  else()
    set(compilers -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
  endif()
  kelvra_cached_build_run(${dir} "${B_NAME}: configure"
    ${clean_env} ${CMAKE_COMMAND} -S ${source} -B ${dir}/build -G ${CMAKE_GENERATOR} ${compilers}
      -DCMAKE_INSTALL_PREFIX=${prefix} ${B_FLAGS})
  kelvra_cached_build_run(${dir} "${B_NAME}: build" ${clean_env} ${CMAKE_COMMAND} --build ${dir}/build -j ${jobs})
  kelvra_cached_build_run(${dir} "${B_NAME}: install" ${CMAKE_COMMAND} --install ${dir}/build)
  file(REMOVE_RECURSE ${dir}/build)
  if(B_PREPARE)
    file(REMOVE_RECURSE ${dir}/src)
  endif()
  file(WRITE ${stamp} "${key_text}\n")
  message(STATUS "${B_NAME} ${B_VERSION}: built")
endfunction()
