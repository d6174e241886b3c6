#pragma once
// Model ids as file names. An id that a page or the vendor's catalogue sends ends up naming
// files in models/asr, so only plain names are accepted: letters, digits, ".", "_" and "-",
// neither "." nor "..", and short enough for the metadata file's and the download's names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::models {

// What every registry id starts with; the rest is the model file's stem (the vendor's id).
inline constexpr std::string_view kIdPrefix = "tolva-";
// Room for ".meta.json" and a download's temporary suffix within a 255-byte file name.
inline constexpr std::size_t kMaxStemBytes = 200;

// Whether a vendor model id (a file stem) is a plain name as above.
bool is_safe_model_stem(std::string_view stem);

// The stem of a registry id ("tolva-" + stem) when the id has that form and the stem is safe.
std::optional<std::string> stem_of_model_id(std::string_view id);

// Whether path names an entry directly inside folder (compared without resolving links:
// the entry itself may be a link, and is then handled as the link).
bool is_direct_child(const std::filesystem::path& folder, const std::filesystem::path& path);

// models/asr/<stem>.data for a safe stem; nothing otherwise.
std::optional<std::filesystem::path> model_file_for_stem(std::string_view stem);

}  // namespace kelvra::models
