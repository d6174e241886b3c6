#pragma once
// The outer layout of an ONNX model file, read without the runtime: a model is a
// protocol-buffer message whose top-level fields must run exactly to the file's end. A file
// that was cut short ends inside a field; an error page or another format starts no field.

#include <filesystem>
#include <optional>
#include <string>

namespace kelvra::onnx_runtime {

// The top-level fields of the model message that a whole model cannot do without.
struct ModelFileFields {
  bool version = false;  // 1, ir_version
  bool graph = false;    // 7, graph
  bool opsets = false;   // 8, opset_import
};

// Walks the file's top-level fields into `found`. Answers why they do not run exactly to the
// end ("it is cut short: ...", "it holds no ONNX model ..."), or nothing when they do.
std::optional<std::string> read_model_file_fields(const std::filesystem::path& file, ModelFileFields& found);

}  // namespace kelvra::onnx_runtime
