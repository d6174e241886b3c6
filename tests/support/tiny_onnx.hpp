#pragma once
// The bytes of an ONNX model's outer message as the model files lay them out (format version,
// graph, operator set), with a graph that holds `graph` as its bytes: enough for the format
// check of a download, not for a runtime to load.

#include <string>
#include <string_view>

namespace kelvra::testing {

inline std::string onnx_model_bytes(std::string_view graph = "graph") {
  std::string out = "\x08\x08";  // field 1, ir_version 8
  out += '\x3a';                 // field 7, the graph, by length
  std::size_t n = graph.size();
  do {
    const auto low = static_cast<unsigned char>(n & 0x7F);
    n >>= 7;
    out += static_cast<char>(n ? (low | 0x80) : low);
  } while (n);
  out += graph;
  out += std::string("\x42\x02\x10\x11", 4);  // field 8, an operator set of version 17
  return out;
}

}  // namespace kelvra::testing
