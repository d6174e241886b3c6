/*
 * Turns failures into values that can be passed on and printed. errno numbers and std::error_code
 * become an IoError with a kind, a message and, for system errors, the code; AppError holds either
 * such an IoError or a plain text under a kind of its own. Both have a display form for messages
 * and a debug form that names the kind and quotes the text.
 */
#include "core/error.hpp"

#include "core/debug_text.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kelvra::core {

// There is no default case, so a compiler that checks enum switches can point out a new kind
// without a name. The return after the switch serves values outside the enumerators.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::CrossesDevices: return "CrossesDevices";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

// Several codes can share a kind, as EACCES and EPERM do, so the code cannot be recovered from the
// kind. InvalidData, WriteZero and UnexpectedEof come from no errno here; they are set through
// IoError::custom.
IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ENOSPC: return IoErrorKind::StorageFull;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    default: return IoErrorKind::Other;
  }
}

// On Linux, ENOENT (2) gives the kind NotFound, the code 2 and the text "No such file or
// directory".
IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = io_error_kind_from_errno(code);
  e.code_ = code;
  // The C library's text for the code (strerror), without its thread-safety trap.
  e.message_ = std::generic_category().message(code);
  return e;
}

// Must be called right after the failing call, because another library call in between may
// overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

// A code's number has meaning only within its category. For a category other than the generic and
// system ones the number is dropped and only the text is kept, under the kind Other.
IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category()) return from_errno(ec.value());
  if (ec.category() == std::system_category()) {
    // On Linux the system's codes are errno values; on Windows they are Win32 codes, of
    // which the library knows the errno equivalent of some, and the text of all.
    IoError e;
    const std::error_condition condition = ec.default_error_condition();
    e.kind_ = condition.category() == std::generic_category() ? io_error_kind_from_errno(condition.value())
                                                              : IoErrorKind::Other;
    // The system's own number is kept, not its errno equivalent: on Windows, access denied stays 5
    // while its kind, found through EACCES, is PermissionDenied.
    e.code_ = ec.value();
    e.message_ = ec.message();
    return e;
  }
  return custom(IoErrorKind::Other, ec.message());
}

// code_ stays unset, which is how display and debug tell such an error from one of the system.
IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

// Tests whether a code is present, not its value, so a code of 0 would be printed too.
std::string IoError::display() const {
  if (code_) return fmt::format("{} (os error {})", message_, *code_);
  return message_;
}


// For ENOENT on Linux: Os { code: 2, kind: NotFound, message: "No such file or directory" }.
std::string IoError::debug() const {
  if (code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_, io_error_kind_name(kind_),
                       debug_quoted(message_));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), debug_quoted(message_));
}

// The text stays empty: for the kind Io, display and debug read io_ instead.
AppError AppError::io(IoError error) {
  AppError e(AppErrorKind::Io, {});
  e.io_ = std::move(error);
  return e;
}

// ModelNotLoaded ignores the text, and Other prints it without a prefix.
std::string AppError::display() const {
  switch (kind_) {
    case AppErrorKind::LockPoisoned: return "Internal state lock poisoned: " + text_;
    case AppErrorKind::Audio: return "Audio error: " + text_;
    case AppErrorKind::ModelNotLoaded: return "No model loaded";
    case AppErrorKind::Transcription: return "Transcription error: " + text_;
    case AppErrorKind::Llm: return "LLM error: " + text_;
    // Without an IoError only the prefix is left, so an empty io_ is never dereferenced.
    case AppErrorKind::Io: return "IO error: " + (io_ ? io_->display() : std::string());
    case AppErrorKind::Settings: return "Settings error: " + text_;
    case AppErrorKind::Other: return text_;
  }
  return text_;
}

// The text goes through debug_quoted, so a"b under Settings gives Settings("a\"b").
std::string AppError::debug() const {
  switch (kind_) {
    case AppErrorKind::LockPoisoned: return "LockPoisoned(" + debug_quoted(text_) + ")";
    case AppErrorKind::Audio: return "Audio(" + debug_quoted(text_) + ")";
    case AppErrorKind::ModelNotLoaded: return "ModelNotLoaded";
    case AppErrorKind::Transcription: return "Transcription(" + debug_quoted(text_) + ")";
    case AppErrorKind::Llm: return "Llm(" + debug_quoted(text_) + ")";
    case AppErrorKind::Io: return "Io(" + (io_ ? io_->debug() : std::string()) + ")";
    case AppErrorKind::Settings: return "Settings(" + debug_quoted(text_) + ")";
    case AppErrorKind::Other: return "Other(" + debug_quoted(text_) + ")";
  }
  return {};
}

// Takes over the error and returns a separate string, which does not depend on the error's
// lifetime.
std::string app_error_to_string(AppError error) {
  AppError owned = std::move(error);
  return owned.display();
}

}  // namespace kelvra::core
