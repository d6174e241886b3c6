#pragma once
// Opening a shared library at run time, only by absolute path (never through the system's
// search path, which a user-writable folder or an environment variable could redirect), and
// the folder of the running program.

#include <expected>
#include <filesystem>
#include <string>

namespace kelvra::platform {

// An opened library; it stays loaded for the rest of the process.
struct SharedLibrary {
  void* handle = nullptr;
};

// A relative path is refused. The error is the system's text.
std::expected<SharedLibrary, std::string> open_shared_library(const std::filesystem::path& absolute_path);
// nullptr when the library has no such symbol.
void* shared_library_symbol(SharedLibrary library, const char* name);

// The folder that holds the running executable; empty when the system cannot tell.
std::filesystem::path executable_dir();

}  // namespace kelvra::platform
