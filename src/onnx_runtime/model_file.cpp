/*
 * Checks that a file is a run of complete protocol-buffer fields by reading each field's header
 * and jumping over its payload, so a large model costs few reads. On the way it notes which of
 * three expected fields occur with the right wire type. Nested messages are not looked into. The
 * caller has to check the flags itself, as an empty file passes with none of them set.
 */
#include "onnx_runtime/model_file.hpp"

#include <cstdint>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace kelvra::onnx_runtime {

namespace {

// One base-128 number of the wire format; nothing past the end or beyond ten bytes.
std::optional<std::uint64_t> read_varint(std::istream& in) {
  // Low seven bits come first: the bytes AC 02 give 44 + (2 << 7) = 300. Shifts run from 0 to 63,
  // which makes the ten-byte limit.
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

std::optional<std::string> read_model_file_fields(const std::filesystem::path& file, ModelFileFields& found) {
  found = {};
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) return "it cannot be read: " + ec.message();
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string("it cannot be opened");
  std::uint64_t at = 0;
  while (at < size) {
    const auto key = read_varint(in);
    if (!key) return fmt::format("it ends inside a field header at byte {}", at);
    // The header byte 3A (58) is field 7 with wire type 2; a page starting with "<" (60) gives
    // wire type 4 and is rejected below.
    const std::uint64_t field = *key >> 3;
    const unsigned wire = static_cast<unsigned>(*key & 7);
    std::uint64_t skip = 0;
    switch (wire) {
      case 0:
        if (!read_varint(in)) return fmt::format("it ends inside a number at byte {}", at);
        break;
      case 1: skip = 8; break;
      case 5: skip = 4; break;
      case 2: {
        const auto length = read_varint(in);
        if (!length) return fmt::format("it ends inside a length at byte {}", at);
        skip = *length;
        break;
      }
      default: return fmt::format("it holds no ONNX model (byte {} starts no field)", at);
    }
    if (field == 0) return fmt::format("it holds no ONNX model (byte {} starts no field)", at);
    const auto here = static_cast<std::uint64_t>(in.tellg());
    // Compared by subtraction, because here + skip could wrap around for a huge length.
    if (skip > size - here) {
      return fmt::format("it is cut short: a field needs {} bytes after byte {}, the file has {}", skip, here, size);
    }
    in.seekg(static_cast<std::streamoff>(skip), std::ios::cur);
    at = here + skip;
    if (field == 1 && wire == 0) found.version = true;
    if (field == 7 && wire == 2) found.graph = true;
    if (field == 8 && wire == 2) found.opsets = true;
  }
  return std::nullopt;
}

}  // namespace kelvra::onnx_runtime
