/*
 * Turns shortcut text into a Shortcut and back. parse_shortcut cuts the text at each '+',
 * lower-cases every part, and tries it first as a modifier and then, in last place only, as a key.
 * Aliases collapse to one canonical key name, so different spellings of a combination compare
 * equal and to_string prints them alike.
 */
#include "window-shell/shortcut.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelvra::shell {

namespace {

// Goes through unsigned char because std::tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Both views point at string literals, so the table owns nothing.
struct Alias {
  std::string_view name;  // lower case
  std::string_view key;   // canonical
};

// Names accepted for the named keys, including the forms of the web's KeyboardEvent.code.
constexpr std::array kNamedKeys{
    Alias{"space", "Space"},         Alias{"enter", "Enter"},         Alias{"return", "Enter"},
    Alias{"tab", "Tab"},             Alias{"escape", "Escape"},       Alias{"esc", "Escape"},
    Alias{"backspace", "Backspace"}, Alias{"delete", "Delete"},       Alias{"del", "Delete"},
    Alias{"insert", "Insert"},       Alias{"home", "Home"},           Alias{"end", "End"},
    Alias{"pageup", "PageUp"},       Alias{"pagedown", "PageDown"},   Alias{"up", "Up"},
    Alias{"arrowup", "Up"},          Alias{"down", "Down"},           Alias{"arrowdown", "Down"},
    Alias{"left", "Left"},           Alias{"arrowleft", "Left"},      Alias{"right", "Right"},
    Alias{"arrowright", "Right"},    Alias{"minus", "Minus"},         Alias{"-", "Minus"},
    Alias{"equal", "Equal"},         Alias{"=", "Equal"},             Alias{"comma", "Comma"},
    Alias{",", "Comma"},             Alias{"period", "Period"},       Alias{".", "Period"},
    Alias{"slash", "Slash"},         Alias{"/", "Slash"},             Alias{"backslash", "Backslash"},
    Alias{"\\", "Backslash"},        Alias{"semicolon", "Semicolon"}, Alias{";", "Semicolon"},
    Alias{"quote", "Quote"},         Alias{"'", "Quote"},             Alias{"backquote", "Backquote"},
    Alias{"`", "Backquote"},         Alias{"bracketleft", "BracketLeft"}, Alias{"[", "BracketLeft"},
    Alias{"bracketright", "BracketRight"}, Alias{"]", "BracketRight"},
};

// Expects a lower-case name. No value means "not a modifier", which parse_shortcut takes as a cue
// to try the name as a key.
std::optional<std::uint8_t> modifier_of(const std::string& name) {
  if (name == "ctrl" || name == "control" || name == "commandorcontrol" || name == "cmdorctrl" ||
      name == "commandorctrl" || name == "cmdorcontrol")
    return kControl;
  if (name == "shift") return kShift;
  if (name == "alt" || name == "option") return kAlt;
  if (name == "super" || name == "meta" || name == "cmd" || name == "command" || name == "win") return kSuper;
  return std::nullopt;
}

std::optional<std::string> key_of(const std::string& name) {
  std::string_view n = name;
  // The length test keeps the prefix from matching other names: "keya" becomes "a" and goes on to
  // the single-character case below, as "digit5" does as "5".
  if (n.size() == 4 && n.starts_with("key") && std::isalpha(static_cast<unsigned char>(n[3]))) n.remove_prefix(3);
  if (n.size() == 6 && n.starts_with("digit") && std::isdigit(static_cast<unsigned char>(n[5]))) n.remove_prefix(5);
  if (n.size() == 1 && std::isalnum(static_cast<unsigned char>(n[0])))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(n[0]))));
  // A lone "f" has already returned as the letter F. Two or three characters starting with 'f' can
  // only be a function key, since no named key has that shape.
  if (n.size() >= 2 && n.size() <= 3 && n[0] == 'f') {
    int v = 0;
    for (char c : n.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    // At most two digits get here, so v stays below 100. "f12" gives 1, then 1 * 10 + 2 = 12;
    // "f25" is out of range and "f05" is refused for its leading zero.
    if (v >= 1 && v <= 24 && n[1] != '0') return fmt::format("F{}", v);
    return std::nullopt;
  }
  for (const auto& a : kNamedKeys)
    if (a.name == n) return std::string(a.key);
  return std::nullopt;
}

}  // namespace

// For a canonical key the result parses back to an equal Shortcut: modifiers 3 (kShift | kControl)
// with key "A" give "Ctrl+Shift+A".
std::string Shortcut::to_string() const {
  std::string out;
  auto add = [&out](std::string_view s) {
    if (!out.empty()) out += '+';
    out += s;
  };
  if (modifiers & kControl) add("Ctrl");
  if (modifiers & kAlt) add("Alt");
  if (modifiers & kShift) add("Shift");
  if (modifiers & kSuper) add("Super");
  add(key);
  return out;
}

ShellResult<Shortcut> parse_shortcut(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  // Runs one step past the end so that the last part, which has no '+' after it, is stored too.
  // "Ctrl+A" yields "Ctrl" at i = 4 and "A" at i = 6.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '+') {
      tokens.push_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // Blank text would otherwise be reported as an empty part, because the split always yields at
  // least one token.
  if (trim(text).empty()) return shell_error("empty shortcut");
  Shortcut s;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string name = lower(tokens[i]);
    // Catches "Ctrl++A" and a trailing '+'. The plus sign is always a separator, so it cannot
    // itself be named as the key.
    if (name.empty()) return shell_error(fmt::format("empty part in shortcut \"{}\"", text));
    const bool last = i + 1 == tokens.size();
    if (auto m = modifier_of(name)) {
      if (last) return shell_error(fmt::format("shortcut \"{}\" has no key", text));
      // Repeating a modifier is harmless: "Ctrl+Control+A" sets the same bit twice.
      s.modifiers |= *m;
      continue;
    }
    if (!last) return shell_error(fmt::format("unknown modifier \"{}\" in shortcut \"{}\"", tokens[i], text));
    auto key = key_of(name);
    if (!key) return shell_error(fmt::format("unknown key \"{}\" in shortcut \"{}\"", tokens[i], text));
    // Reached only for the last token; every other way through that token returns an error, so a
    // returned Shortcut has a key.
    s.key = std::move(*key);
  }
  return s;
}

}  // namespace kelvra::shell
