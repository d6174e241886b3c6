#pragma once
// Small file helpers for tests: write a file (making its folders), read one back, list a folder.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace kelvra::testing {

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// On Windows the C++ library opens without delete sharing, so a file that another thread is
// replacing (an atomic write's move) can refuse the open for a moment: that open is tried
// again for up to a second while the file is there.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
#ifdef _WIN32
  for (int i = 0; i < 1000 && !in.is_open(); ++i) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    in.open(path, std::ios::binary);
  }
#endif
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the entries directly in a folder (empty when it does not exist).
inline std::set<std::string> entry_names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

}  // namespace kelvra::testing
