/*
 * Keeps two sets of paths under one mutex: a chosen path must match exactly in its lexical form,
 * while an opened one is compared by containment after links are resolved.
 */
#include "commands/save_dialog_paths.hpp"

#include <system_error>

#include "paths/artifact_paths.hpp"

namespace kelvra::commands {

namespace {

std::filesystem::path normal_form(const std::filesystem::path& p) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(p, ec);
  // Purely textual, so "/a/b/../c" becomes "/a/c" without a look at the disk; if absolute fails,
  // the path is normalised as given.
  return (ec ? p : absolute).lexically_normal();
}

// The absolute form with every link of the part that exists resolved.
std::filesystem::path resolved_form(const std::filesystem::path& p) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(normal_form(p), ec);
  return ec ? normal_form(p) : resolved;
}

}  // namespace

void SaveDialogPathList::remember(const std::filesystem::path& chosen) {
  std::lock_guard lock(mutex_);
  chosen_.insert(normal_form(chosen));
}

bool SaveDialogPathList::was_chosen(const std::filesystem::path& path) const {
  const auto p = normal_form(path);
  std::lock_guard lock(mutex_);
  return chosen_.contains(p);
}

void SaveDialogPathList::remember_opened(const std::filesystem::path& picked) {
  // Resolved before locking, so file system access does not hold up other callers; a link
  // retargeted later leaves the stored entry unchanged.
  auto p = resolved_form(picked);
  std::lock_guard lock(mutex_);
  opened_.insert(std::move(p));
}

bool SaveDialogPathList::was_opened(const std::filesystem::path& path) const {
  const auto p = resolved_form(path);
  std::lock_guard lock(mutex_);
  // A set lookup would find only equal paths, not those below a picked folder.
  for (const auto& picked : opened_)
    if (paths::lies_within(p, picked)) return true;
  return false;
}

}  // namespace kelvra::commands
