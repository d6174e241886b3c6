#pragma once
// Message, open and save dialogs. The waiting forms may be called on any thread: on the main
// thread they run a nested loop until the user answers, elsewhere they wait for the main thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::shell {

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::optional<std::string> parent_label;  // absent: no parent window
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "wav", "mp3"
};

struct FileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> directory;
  std::optional<std::string> file_name;  // save dialogs: the proposed name
  std::optional<std::string> parent_label;
  // Open dialogs: a folder is chosen instead of a file (the filters do not apply).
  bool folder = false;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Waits until the dialog is dismissed; true for OK or Yes.
  virtual bool message(const MessageDialog& dialog) = 0;
  // Returns at once; the callback (may be empty) runs on the main thread with the answer.
  virtual void message_async(MessageDialog dialog, std::function<void(bool)> done) = 0;
  // Absent when the user cancels.
  virtual std::optional<std::filesystem::path> pick_file(const FileDialog& dialog) = 0;
  virtual std::optional<std::filesystem::path> save_file(const FileDialog& dialog) = 0;
};

}  // namespace kelvra::shell
