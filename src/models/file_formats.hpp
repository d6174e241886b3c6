#pragma once
// Checks of a downloaded file's format before it is put in place, for the files whose exact
// size or digest is not known beforehand: a body that was cut short or is something else (an
// error page served with 200) must not become a model. Each answers nothing for a sound file
// and otherwise the reason.

#include <filesystem>
#include <optional>
#include <string>

namespace kelvra::models {

// An ONNX model: a protocol-buffer message whose top-level fields run exactly to the file's
// end and include the format version, the graph and the operator sets. A cut-off file ends
// inside a field or lacks the fields that come after the graph.
std::optional<std::string> onnx_model_error(const std::filesystem::path& file);

// A GGUF file: it starts with the magic "GGUF" and a format version from 1 to 3.
std::optional<std::string> gguf_error(const std::filesystem::path& file);

// A JSON text that parses whole.
std::optional<std::string> json_error(const std::filesystem::path& file);

// The check that the extension of `name` calls for (.onnx, .gguf, .json) applied to file;
// nothing for any other extension.
std::optional<std::string> format_error(const std::filesystem::path& file, const std::filesystem::path& name);

}  // namespace kelvra::models
