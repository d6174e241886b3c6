#include "models/file_formats.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace kelvra::models {
namespace fs = std::filesystem;

namespace {

// A base-128 number of at most ten bytes; nothing at the end of the file or past ten bytes.
std::optional<std::uint64_t> read_varint(std::istream& in) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) return std::nullopt;
    value |= static_cast<std::uint64_t>(c & 0x7F) << shift;
    if ((c & 0x80) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> onnx_model_error(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return "cannot read the model file: " + ec.message();
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string("cannot read the model file");
  constexpr std::string_view kNotModel = "not an ONNX model: ";
  // The fields of the model message that a model cannot do without: 1 ir_version, 7 graph,
  // 8 opset_import.
  bool version = false;
  bool graph = false;
  bool opsets = false;
  std::uint64_t at = 0;
  while (at < size) {
    const auto key = read_varint(in);
    if (!key) return std::string(kNotModel) + "the file ends inside a field";
    const std::uint64_t field = *key >> 3;
    const unsigned wire = static_cast<unsigned>(*key & 7);
    if (field == 0) return std::string(kNotModel) + "a field numbered 0";
    std::uint64_t skip = 0;
    switch (wire) {
      case 0:
        if (!read_varint(in)) return std::string(kNotModel) + "the file ends inside a field";
        break;
      case 1: skip = 8; break;
      case 5: skip = 4; break;
      case 2: {
        const auto length = read_varint(in);
        if (!length) return std::string(kNotModel) + "the file ends inside a field";
        skip = *length;
        break;
      }
      default: return std::string(kNotModel) + "a field of an unknown kind";
    }
    const auto here = static_cast<std::uint64_t>(in.tellg());
    if (skip > size - here) return std::string(kNotModel) + "the file ends inside a field";
    in.seekg(static_cast<std::streamoff>(here + skip));
    at = here + skip;
    if (field == 1 && wire == 0) version = true;
    if (field == 7 && wire == 2) graph = true;
    if (field == 8 && wire == 2) opsets = true;
  }
  if (!version || !graph || !opsets) return std::string(kNotModel) + "no version, graph or operator set";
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
  const fs::path extension = name.extension();
  if (extension == ".onnx") return onnx_model_error(file);
  if (extension == ".gguf") return gguf_error(file);
  if (extension == ".json") return json_error(file);
  return std::nullopt;
}

}  // namespace kelvra::models
