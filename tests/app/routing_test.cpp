// The routing table against the code: every name the pages may call has its route and its
// handler, or the pages answer "not found" for something the program is meant to do.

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

// Every name of the tables has its handler: a name the pages may call that is still declined
// as unbuilt is a gap in the program, not only a missing route.
TEST(Routing, EveryCommandNameHasARouteAndABody) {
  const std::string table = route_tables();
  const std::regex line(R"re(\{"([a-z_0-9]+)", CommandKind::[A-Za-z]+, )re");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), line); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1].str());
  }
  ASSERT_GE(names.size(), 188U) << "the tables were not read";
  for (const auto& name : names) EXPECT_TRUE(kelvra::app::is_routed(name)) << name;
  std::string unbuilt;
  for (const auto& name : unrouted_names()) unbuilt += " " + name;
  EXPECT_TRUE(unbuilt.empty()) << "routed without a body:" << unbuilt;
}

}  // namespace
