#pragma once
// The one error type of the core, and the helpers that take a named slot's lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvra::core {

// Broad classes of operating-system I/O failure, as the error's debug form names them.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  CrossesDevices,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  AddrInUse,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int code);

// An operating-system I/O error: either a system error code (with the system's own message)
// or a kind with a message of our own.
class IoError {
 public:
  static IoError from_errno(int code);
  static IoError last_os_error();  // from the current errno
  static IoError from_error_code(const std::error_code& ec);
  static IoError custom(IoErrorKind kind, std::string message);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return code_; }
  const std::string& message() const { return message_; }

  // "No such file or directory (os error 2)" for system errors, the message alone otherwise.
  std::string display() const;
  std::string debug() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::optional<int> code_;
  std::string message_;
};

enum class AppErrorKind : std::uint8_t {
  LockPoisoned = 0,
  Audio = 1,
  ModelNotLoaded = 2,
  Transcription = 3,
  Llm = 4,
  Io = 5,
  Settings = 6,
  Other = 7,
};

class AppError {
 public:
  static AppError lock_poisoned(std::string slot_name) { return {AppErrorKind::LockPoisoned, std::move(slot_name)}; }
  static AppError audio(std::string text) { return {AppErrorKind::Audio, std::move(text)}; }
  static AppError model_not_loaded() { return {AppErrorKind::ModelNotLoaded, {}}; }
  static AppError transcription(std::string text) { return {AppErrorKind::Transcription, std::move(text)}; }
  static AppError llm(std::string text) { return {AppErrorKind::Llm, std::move(text)}; }
  static AppError io(IoError error);
  static AppError settings(std::string text) { return {AppErrorKind::Settings, std::move(text)}; }
  static AppError other(std::string text) { return {AppErrorKind::Other, std::move(text)}; }

  AppErrorKind kind() const { return kind_; }
  // The variant's index, as held in a value.
  std::size_t index() const { return static_cast<std::size_t>(kind_); }
  // The text payload (empty for ModelNotLoaded and Io).
  const std::string& text() const { return text_; }

  std::string display() const;
  std::string debug() const;
  // Only Io has a cause: its I/O error.
  const IoError* cause() const { return io_ ? &*io_ : nullptr; }

  friend bool operator==(const AppError& a, const AppError& b) { return a.display() == b.display() && a.kind_ == b.kind_; }

 private:
  AppError(AppErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  AppErrorKind kind_;
  std::string text_;
  std::optional<IoError> io_;
};

// The two currencies of failure: the application error, and a plain text for operations whose
// failures are fixed user-visible texts.
template <class T>
using Result = std::expected<T, AppError>;
template <class T = void>
using TextResult = std::expected<T, std::string>;

// The text a failing command answers: the display text of the error, which is consumed.
std::string app_error_to_string(AppError error);

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace kelvra::core
