/*
 * Derives artefact names purely from the text of the path, and answers containment questions by
 * asking the file system. Naming strips extensions to reach a base, then appends a suffix. The
 * checks look at the path itself without following a link, then resolve its folder and compare
 * that with the allowed one component by component.
 */
#include "paths/artifact_paths.hpp"

#include <string>
#include <system_error>

#include "platform/path_text.hpp"

namespace kelvra::paths {

namespace fs = std::filesystem;

namespace {

// The file name without its last extension; a name whose only dot is its first byte keeps it.
std::string without_extension(std::string name) {
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

fs::path with_name(const fs::path& path, const std::string& name) {
  return path.parent_path() / platform::path_from_bytes(name);
}

// The canonical form of the folder path lies in, and that of folder, or false when either
// cannot be resolved.
bool folder_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec || !absolute.has_filename()) return false;
  // Only the folder is resolved, so the file itself need not exist yet; a missing folder makes
  // canonical fail and the answer false.
  const fs::path parent = fs::canonical(absolute.parent_path(), ec);
  if (ec) return false;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  return lies_within(parent, root);
}

}  // namespace

bool lies_within(const fs::path& inner, const fs::path& root) {
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    // A trailing separator of the root gives an empty last element.
    if (r->empty() && std::next(r) == root.end()) break;
    // Whole components are compared, so "/a/bc" is not inside "/a/b", and "/a" runs out before
    // that root does.
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

fs::path recording_base(const fs::path& recording) {
  if (!recording.has_filename()) return recording / "output";
  return with_name(recording, without_extension(platform::path_bytes(recording.filename())));
}

fs::path artifact_base(const fs::path& artifact) {
  if (!artifact.has_filename()) return artifact / "output";
  // "talk.part1.summary.md" loses ".md", then ".summary", leaving "talk.part1".
  return with_name(artifact, without_extension(without_extension(platform::path_bytes(artifact.filename()))));
}

fs::path artifact_path(const fs::path& base, std::string_view suffix) {
  fs::path out = base;
  // += extends the file name itself; / would make the suffix a separate component below the base.
  out += platform::path_from_bytes(suffix);
  return out;
}

fs::path recording_artifact(const fs::path& recording, std::string_view suffix) {
  return artifact_path(recording_base(recording), suffix);
}

fs::path sibling_artifact(const fs::path& artifact, std::string_view suffix) {
  return artifact_path(artifact_base(artifact), suffix);
}

bool is_regular_file_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  return folder_inside(path, folder);
}

bool is_writable_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // A missing path can set ec as well as give not_found, so the type decides: a name not yet taken
  // is acceptable.
  if (ec && status.type() != fs::file_type::not_found) return false;
  if (status.type() != fs::file_type::not_found && !fs::is_regular_file(status)) return false;
  return folder_inside(path, folder);
}

}  // namespace kelvra::paths
