#pragma once
// Diarization models written at run time with python3-onnx: the script of the diarizer's own
// tests (read out of their source, so that every user runs one model: the real model's tensor
// names and shapes, speakers told apart by low against high frequencies), or a script of the
// caller's. Header only; the benchmarks use it too.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace kelvra::testing {

// The model script inside tests/diarization/diarizer_integration_test.cpp.
inline std::optional<std::string> diarizer_test_model_script(const std::filesystem::path& source_dir) {
  std::ifstream in(source_dir / "tests" / "diarization" / "diarizer_integration_test.cpp");
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string open = "R\"PY(";
  const auto from = source.find(open);
  const auto to = from == std::string::npos ? std::string::npos : source.find(")PY\"", from);
  if (to == std::string::npos) return std::nullopt;
  return source.substr(from + open.size(), to - from - open.size());
}

// Runs `script` with `python` to write `dir`/`name`; the model's path, none when it failed.
inline std::optional<std::filesystem::path> write_onnx_model(const std::filesystem::path& dir, const std::string& python,
                                                             const std::string& name, const std::string& script) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto py = dir / (name + ".py");
  const auto model = dir / name;
  std::ofstream(py) << script;
  const std::string cmd = "'" + python + "' '" + py.string() + "' '" + model.string() + "'";
  if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(model, ec)) return std::nullopt;
  return model;
}

}  // namespace kelvra::testing
