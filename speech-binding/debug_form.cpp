/*
 * Builds one-line debug text such as `Name { a: 1, b: None }`. The constructor opens the brace,
 * each field overload formats its value and passes it to raw, which places the commas, and finish
 * closes the brace. Call finish once and last, since it appends to the same buffer.
 */
#include "speech-binding/debug_form.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/debug_text.hpp"

namespace kelvra::speech_binding {

std::string debug_float(float value) {
  // NaN and infinities leave early; otherwise the suffix step below would make "inf.0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", value);
  // A whole number such as 3 prints as "3" and becomes "3.0"; "0.5" and "1e+20" stay unchanged.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

DebugForm::DebugForm(std::string_view name) : out_(name) { out_ += " { "; }

DebugForm& DebugForm::raw(std::string_view name, std::string_view value) {
  if (!first_) out_ += ", ";
  first_ = false;
  out_ += name;
  out_ += ": ";
  out_ += value;
  return *this;
}

DebugForm& DebugForm::field(std::string_view name, std::string_view text) { return raw(name, core::debug_quoted(text)); }
DebugForm& DebugForm::field(std::string_view name, const std::optional<std::string>& text) {
  return raw(name, text ? "Some(" + core::debug_quoted(*text) + ")" : std::string("None"));
}
DebugForm& DebugForm::field(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
DebugForm& DebugForm::field(std::string_view name, std::int32_t value) { return raw(name, std::to_string(value)); }
DebugForm& DebugForm::field(std::string_view name, float value) { return raw(name, debug_float(value)); }

std::string DebugForm::finish() {
  out_ += first_ ? "}" : " }";
  return out_;
}

}  // namespace kelvra::speech_binding
