#pragma once
// The debug form of a text, as the log and some event payloads show values: in double
// quotes, with a quote or a backslash preceded by a backslash, tab, line feed, carriage return
// and NUL as \t, \n, \r, \0, and the other control characters as \u{hex}.

#include <optional>
#include <string>
#include <string_view>

namespace kelvra::core {

std::string debug_quoted(std::string_view text);

// An optional text as the logs show it: Some("text") in the form above, or None.
std::string debug_option(const std::optional<std::string>& value);

}  // namespace kelvra::core
