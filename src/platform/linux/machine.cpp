#include "platform/machine.hpp"

#include <sys/sysinfo.h>

#include <fstream>
#include <limits>

namespace kelvra::platform {

namespace {

// "MemTotal:       24682132 kB" from /proc/meminfo, in bytes; 0 when absent.
std::uint64_t meminfo_total() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (in >> key) {
    if (key == "MemTotal:") {
      if (!(in >> kib)) return 0;
      if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::numeric_limits<std::uint64_t>::max();
      return kib * 1024;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

std::uint64_t total_physical_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) == 0 && info.totalram > 0) {
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.totalram), unit, &bytes))
      return std::numeric_limits<std::uint64_t>::max();
    return bytes;
  }
  return meminfo_total();
}

std::vector<std::string> processor_brands() {
  // One "model name" line per logical processor.
  std::vector<std::string> out;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The key is padded with tabs up to the colon; what follows the colon is the name.
    const std::string_view key = std::string_view(line).substr(0, colon);
    if (key.find_first_not_of("\t ", 10) != std::string_view::npos) continue;
    out.push_back(line.substr(colon + 1));
  }
  return out;
}

std::string_view os_name() { return "Linux"; }

}  // namespace kelvra::platform
