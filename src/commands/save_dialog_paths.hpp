#pragma once
// The paths that save dialogs of this run returned: the only places a page may have a text
// file written to. The window shell's save dialog fills it; write_text_file_at_path asks it.
// And the files and folders that open dialogs of this run returned: the places outside the
// data folder that a page may name as a job's input or output (submit_job asks it).

#include <filesystem>
#include <mutex>
#include <set>

namespace kelvra::commands {

class SaveDialogPaths {
 public:
  virtual ~SaveDialogPaths() = default;
  // A path the user chose in a save dialog.
  virtual void remember(const std::filesystem::path& chosen) = 0;
  virtual bool was_chosen(const std::filesystem::path& path) const = 0;
  // A file or folder the user picked in an open dialog.
  virtual void remember_opened(const std::filesystem::path& picked) = 0;
  // Whether path, with every link resolved, is a picked path or lies below a picked folder.
  virtual bool was_opened(const std::filesystem::path& path) const = 0;
};

// Kept in memory for the run; paths compare in their absolute, normal form.
class SaveDialogPathList final : public SaveDialogPaths {
 public:
  void remember(const std::filesystem::path& chosen) override;
  bool was_chosen(const std::filesystem::path& path) const override;
  void remember_opened(const std::filesystem::path& picked) override;
  bool was_opened(const std::filesystem::path& path) const override;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> chosen_;
  std::set<std::filesystem::path> opened_;
};

}  // namespace kelvra::commands
