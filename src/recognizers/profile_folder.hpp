#pragma once
// The program's folder under the user's profile, where the recogniser configuration keeps
// the user's hotwords list and the end-of-turn detector its model.

#include <filesystem>

namespace kelvra::recognizers {

// ".voice-kelvra" under HOME when HOME is an absolute path; empty when there is none.
std::filesystem::path kelvra_profile_dir();

}  // namespace kelvra::recognizers
