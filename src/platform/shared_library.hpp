#pragma once
// Opening a shared library at run time, and the folder of the running program. A library the
// program brings along is opened only by absolute path (never through the system's search
// path, which a user-writable folder or an environment variable could redirect); only the
// system's own libraries (the Vulkan loader) are looked up by name.

#include <expected>
#include <filesystem>
#include <string>

namespace kelvra::platform {

// An opened library; it stays loaded until closed (most stay for the rest of the process).
struct SharedLibrary {
  void* handle = nullptr;
};

// A relative path is refused. The error is the system's text.
std::expected<SharedLibrary, std::string> open_shared_library(const std::filesystem::path& absolute_path);
// A library of the system itself, by file name, found the way the system finds its own
// libraries. Errors: Linux gives the loader's text (or "<name> could not be opened"),
// Windows "<name>: " and the system's message.
std::expected<SharedLibrary, std::string> open_system_library(const char* file_name);
// nullptr when the library has no such symbol.
void* shared_library_symbol(SharedLibrary library, const char* name);
void close_shared_library(SharedLibrary library);

// The folder that holds the running executable; empty when the system cannot tell.
std::filesystem::path executable_dir();

}  // namespace kelvra::platform
