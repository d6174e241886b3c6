#pragma once
// Text across the speech engine's C interface: texts become NUL-terminated strings (a text
// holding a NUL cannot), engine strings become UTF-8 texts with U+FFFD for ill-formed parts,
// and the engine's last-error text.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::speech_binding {

// The bytes of the text, to be passed as a C string; an error when the text holds a NUL,
// which the engine would read as the end of the text.
std::expected<std::string, std::string> to_engine_string(std::string_view text);

// The engine's string up to its NUL as UTF-8, each ill-formed part replaced by U+FFFD; a
// null string gives the empty text.
std::string from_engine_string(const char* s);

// A text made valid UTF-8 by replacing each ill-formed part with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as text, with U+FFFD where its bytes are not UTF-8.
std::string path_text(const std::filesystem::path& path);

// The engine's last-error text, or nothing when it has none (a null or empty answer).
std::optional<std::string> last_error();

// The detail of a creation failure: the engine's last error, or "no error details available".
std::string failure_detail();

}  // namespace kelvra::speech_binding
