/*
 * Builds the path from HOME alone, and neither creates the folder nor checks that it exists.
 */
#include "recognizers/profile_folder.hpp"

#include "platform/environment.hpp"

namespace kelvra::recognizers {

std::filesystem::path kelvra_profile_dir() {
  const auto home = platform::environment_variable("HOME");
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute()) return {};
  return std::filesystem::path(*home) / ".voice-kelvra";
}

}  // namespace kelvra::recognizers
