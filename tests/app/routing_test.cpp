// The routing table against the code: a command whose body exists must have a route, or the
// pages answer "not found" for something the program can do.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The route tables of the command areas, in the sources of the commands and of the program.
std::string route_tables() {
  std::string all;
  for (const char* folder : {"src/commands", "src/app"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(KELVRA_SOURCE_DIR) / folder)) {
      if (entry.path().extension() == ".cpp" || entry.path().extension() == ".inc") all += read_text(entry.path());
    }
  }
  return all;
}

// The names of the tables' lines whose handler is still null.
std::vector<std::string> unrouted_names() {
  const std::string table = route_tables();
  const std::regex line(R"re(\{"([a-z_0-9]+)", CommandKind::[A-Za-z]+, nullptr\})re");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), line); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1].str());
  }
  return names;
}

// Every header of the command bodies and of the application layer.
std::string body_headers() {
  std::string all;
  for (const char* folder : {"src/commands", "src/commands/recording", "src/app"}) {
    const fs::path dir = fs::path(KELVRA_SOURCE_DIR) / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".hpp") all += read_text(entry.path());
    }
  }
  return all;
}

TEST(Routing, EveryCommandWithABodyHasARoute) {
  const auto names = unrouted_names();
  ASSERT_FALSE(names.empty()) << "the table was not read";
  const std::string headers = body_headers();
  for (const auto& name : names) {
    EXPECT_TRUE(kelvra::app::is_routed(name)) << name;
    // A function declaration of that name: the name, then its parameter list.
    const std::regex declared("[\\s*&>]" + name + "\\(");
    EXPECT_FALSE(std::regex_search(headers, declared)) << name << " has a body but no route";
  }
}

}  // namespace
