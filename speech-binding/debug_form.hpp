#pragma once
// Builds the debug form of a record: "Name { field: value, … }", texts quoted and escaped as
// every log line quotes a text (core::debug_quoted), optional values as Some(…) or None,
// floats in their shortest form with a ".0" when whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::speech_binding {

class DebugForm {
 public:
  explicit DebugForm(std::string_view name);
  DebugForm& field(std::string_view name, std::string_view text);
  DebugForm& field(std::string_view name, const std::string& text) { return field(name, std::string_view(text)); }
  DebugForm& field(std::string_view name, const char* text) { return field(name, std::string_view(text)); }
  DebugForm& field(std::string_view name, const std::optional<std::string>& text);
  DebugForm& field(std::string_view name, bool value);
  DebugForm& field(std::string_view name, std::int32_t value);
  DebugForm& field(std::string_view name, float value);
  std::string finish();

 private:
  DebugForm& raw(std::string_view name, std::string_view value);
  std::string out_;
  bool first_ = true;
};

std::string debug_float(float value);

}  // namespace kelvra::speech_binding
