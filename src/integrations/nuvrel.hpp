#pragma once
// Whether the maker's softphone is installed for this user: its data folder, "Nuvrel5" in
// the per-user roaming data folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvra::integrations {

inline constexpr std::string_view kNuvrelTarget = "nuvrel_kelvra::integrations::nuvrel";
inline constexpr std::string_view kNuvrelFolderName = "Nuvrel5";

// The softphone's data folder when it exists as a folder (a link to one counts), else absent.
// Logs which it found. Never fails.
std::optional<std::filesystem::path> detect_nuvrel_directory();

}  // namespace kelvra::integrations
