#pragma once
// The calls a subsystem makes into system libraries it opens on first use rather than links:
// a library that start-up does not need (with the libraries it brings in turn) would otherwise
// be loaded and have its symbols bound on every start, in time and memory, whether or not it is
// ever used. A table of the calls is filled once, from the libraries opened by file name (or,
// for one the program brings along, by absolute path); when one cannot be opened or lacks a
// call, the table says why and none of its calls may be made.
//
//   #define NET_CALLS(X) X(net_open) X(net_close)
//   struct NetCalls : platform::LibraryCalls {
//     NET_CALLS(KELVRA_LIBRARY_CALL_SLOT)
//   };
//   const NetCalls& net() {
//     static const NetCalls calls = [] {
//       NetCalls c;
//       if (c.open("libnet", {"libnet.so.1"})) { NET_CALLS(KELVRA_LIBRARY_CALL_FIND) }
//       return c;
//     }();
//     return calls;
//   }
//   ... if (!net().error.empty()) fail(net().unavailable());  // "libnet could not be opened: ..."

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/shared_library.hpp"

namespace kelvra::platform {

struct LibraryCalls {
  std::vector<SharedLibrary> libraries;  // stay open for the rest of the process
  std::string what;                      // the libraries' name in an error ("FFmpeg has no ...")
  std::string error;                     // why the calls are not there; empty when they are

  // Opens the system's libraries in order, by file name; false (with the loader's text as the
  // error) at the first that cannot be opened.
  bool open(std::string name, std::initializer_list<const char*> file_names) {
    what = std::move(name);
    for (const char* file : file_names) {
      if (!keep(open_system_library(file))) return false;
    }
    return true;
  }
  // The same for a library the program brings along, by absolute path only.
  bool open_bundled(std::string name, const std::filesystem::path& absolute_path) {
    what = std::move(name);
    return keep(open_shared_library(absolute_path));
  }

  // "<what> could not be opened: <why>"; empty when the calls are there.
  std::string unavailable() const { return error.empty() ? std::string() : what + " could not be opened: " + error; }

  // The call of that name in the first library that has it; nullptr when none has (the first
  // such call is the error).
  void* find(const char* name) {
    for (const auto library : libraries) {
      if (void* symbol = shared_library_symbol(library, name)) return symbol;
    }
    if (error.empty()) error = what + " has no " + name;
    return nullptr;
  }

 private:
  bool keep(std::expected<SharedLibrary, std::string> opened) {
    if (!opened) {
      error = std::move(opened.error());
      return false;
    }
    libraries.push_back(*opened);
    return true;
  }
};

}  // namespace kelvra::platform

// A member of a table of calls, typed as the library's header declares it.
#define KELVRA_LIBRARY_CALL_SLOT(name) decltype(&::name) name = nullptr;
// Fills that member of the table `c` (a LibraryCalls) from its opened libraries.
#define KELVRA_LIBRARY_CALL_FIND(name) c.name = reinterpret_cast<decltype(&::name)>(c.find(#name));
