#include "commands/save_dialog_paths.hpp"

#include <system_error>

namespace kelvra::commands {

namespace {

std::filesystem::path normal_form(const std::filesystem::path& p) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(p, ec);
  return (ec ? p : absolute).lexically_normal();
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

}  // namespace kelvra::commands
