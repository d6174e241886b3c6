/*
 * Judges a file on disk by its format and answers nothing when it passes, or a reason when it does
 * not. format_error chooses a check by the extension of one path and runs it on the contents of
 * another, so a file under a temporary name can be checked as what it is to become. The checks
 * share no state and need no order.
 */
#include "models/file_formats.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "onnx_runtime/model_file.hpp"

namespace kelvra::models {
namespace fs = std::filesystem;

std::optional<std::string> onnx_model_error(const fs::path& file) {
  constexpr std::string_view kNotModel = "not an ONNX model: ";
  onnx_runtime::ModelFileFields found;
  if (auto damage = onnx_runtime::read_model_file_fields(file, found)) return std::string(kNotModel) + *damage;
  // A file that reads without damage can still lack one of these fields, so this is a second
  // refusal with its own reason.
  if (!found.version || !found.graph || !found.opsets) return std::string(kNotModel) + "no version, graph or operator set";
  return std::nullopt;
}

std::optional<std::string> gguf_error(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string("cannot read the model file");
  std::array<unsigned char, 8> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  if (in.gcount() != static_cast<std::streamsize>(head.size()) || head[0] != 'G' || head[1] != 'G' || head[2] != 'U' ||
      head[3] != 'F') {
    return std::string("not a GGUF model: the file does not start with GGUF");
  }
  // Read as little-endian whatever the host's order: the bytes 03 00 00 00 give 3, while 00 00 00
  // 03 give 50331648 and are refused.
  const std::uint32_t version = static_cast<std::uint32_t>(head[4]) | (static_cast<std::uint32_t>(head[5]) << 8) |
                                (static_cast<std::uint32_t>(head[6]) << 16) | (static_cast<std::uint32_t>(head[7]) << 24);
  if (version < 1 || version > 3) return "not a GGUF model: format version " + std::to_string(version);
  return std::nullopt;
}

std::optional<std::string> json_error(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string("cannot read the file");
  if (!nlohmann::json::accept(in)) return std::string("not a whole JSON text");
  return std::nullopt;
}

std::optional<std::string> format_error(const fs::path& file, const fs::path& name) {
  // This is the last extension alone: "a.onnx.json" is checked as JSON.
  const fs::path extension = name.extension();
  if (extension == ".onnx") return onnx_model_error(file);
  if (extension == ".gguf") return gguf_error(file);
  if (extension == ".json") return json_error(file);
  return std::nullopt;
}

}  // namespace kelvra::models
