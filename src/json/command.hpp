#pragma once
// Command results and command arguments in their JSON forms, for the command dispatcher.
//
//   command_result(value)   the compact text of a command's value, or "JSON error: ..."
//   error_result(text)      a failing command's answer: its error text as a JSON string
//   arg<T>(payload, "modelId", "load_model")
//   optional_arg<T>(payload, "hostname", "fetch_cloud_models")
// An argument that does not read fails with
//   "invalid args `K` for command `C`: <reason>"
// where the reason is "command C missing required key K" or the value reader's error.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_string.hpp"
#include "json/record.hpp"

namespace kelvra::json {

inline constexpr std::string_view kJsonErrorPrefix = "JSON error: ";

// Writing never fails for the values of this system except when memory runs out; that
// failure is the command's error instead of its result.
template <class T>
core::TextResult<std::string> command_result(const T& value) noexcept {
  try {
    return to_compact(value);
  } catch (const std::exception& e) {
    try {
      return std::unexpected(std::string(kJsonErrorPrefix) + e.what());
    } catch (...) {
      return std::unexpected(std::string());
    }
  }
}

inline std::string error_result(std::string_view text) { return core::json_string(text); }

namespace detail {

inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

inline std::string bytes_payload(std::string_view key, std::string_view command) {
  std::string out = "command ";
  out.append(command).append(" expected a value for key ").append(key).append(" but the IPC call used a bytes payload");
  return out;
}

inline std::string missing_key(std::string_view key, std::string_view command) {
  std::string out = "command ";
  out.append(command).append(" missing required key ").append(key);
  return out;
}

// The payload's value under `key`, or null when the payload is not an object or lacks it.
inline const nlohmann::json* argument(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto& members = payload.get_ref<const nlohmann::json::object_t&>();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

}  // namespace detail

// A parameter that must be given. Keys are matched exactly (the camelCase names).
template <class T>
core::TextResult<T> arg(const nlohmann::json& payload, std::string_view key, std::string_view command) {
  if (payload.is_binary()) return std::unexpected(detail::invalid_args(key, command, detail::bytes_payload(key, command)));
  const nlohmann::json* value = detail::argument(payload, key);
  if (value == nullptr) return std::unexpected(detail::invalid_args(key, command, detail::missing_key(key, command)));
  auto read = from_value<T>(*value);
  if (!read) return std::unexpected(detail::invalid_args(key, command, read.error()));
  return std::move(*read);
}

// A parameter that may be left out: absent or null gives no value.
template <class T>
core::TextResult<std::optional<T>> optional_arg(const nlohmann::json& payload, std::string_view key,
                                                          std::string_view command) {
  if (payload.is_binary()) return std::unexpected(detail::invalid_args(key, command, detail::bytes_payload(key, command)));
  const nlohmann::json* value = detail::argument(payload, key);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto read = from_value<T>(*value);
  if (!read) return std::unexpected(detail::invalid_args(key, command, read.error()));
  return std::optional<T>(std::move(*read));
}

}  // namespace kelvra::json
