# The header-only libraries of a cross build, taken from the build machine's Debian packages:
# their Debian builds are Linux libraries, but nlohmann::json and standalone Asio are headers
# only, fmt has a header-only form, and the Vulkan headers only declare the loader's types.
# Only their own folders are made visible (through links in the build folder), never the rest
# of the host's /usr/include.
set(kelvra_host_include ${CMAKE_BINARY_DIR}/host-include)
file(REMOVE_RECURSE ${kelvra_host_include})
file(MAKE_DIRECTORY ${kelvra_host_include})
foreach(entry IN ITEMS nlohmann asio asio.hpp fmt vulkan vk_video)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "host header /usr/include/${entry} is missing (scripts/bootstrap installs it)")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${kelvra_host_include}/${entry} SYMBOLIC)
endforeach()

add_library(kelvra_host_headers INTERFACE)
target_include_directories(kelvra_host_headers SYSTEM INTERFACE ${kelvra_host_include})

add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE kelvra_host_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE kelvra_host_headers)

# Asio's sockets on Windows.
add_library(kelvra_asio INTERFACE)
target_link_libraries(kelvra_asio INTERFACE kelvra_host_headers)
if(WIN32)
  target_link_libraries(kelvra_asio INTERFACE ws2_32 mswsock)
endif()
