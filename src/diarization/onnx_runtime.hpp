#pragma once
// ONNX Runtime, opened at run time by absolute path from the program's own folder, and model
// sessions over its C API. The process-wide environment is created once, by the first
// successful initialisation; a failed creation stays failed until the program restarts.
// No ONNX Runtime header reaches the callers.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace kelvra::diarization {

inline constexpr std::string_view kOnnxLogTarget = "nuvrel_kelvra::diarization::onnx";
// The runtime's C API version asked for; the 1.22 library offers 1 to 22.
inline constexpr std::uint32_t kOnnxApiVersion = 22;

// Where the runtime is looked for, in order: beside the executable, then in "Frameworks"
// beside the executable's folder. Folders a user can write to (the data folder, the folder
// a caller names) are not searched.
std::vector<std::filesystem::path> onnx_runtime_candidates();

// Finds the runtime among the candidates and initialises it. The folder is where the caller
// keeps its models; it is only created here, never searched for the library. Errors:
// "ONNX Runtime library not found. Searched: <paths>" or the runtime's own.
core::Result<void> init_onnx_runtime(const std::filesystem::path& folder);
// The same with one library file (an absolute path), for the build tree's copy in tests.
core::Result<void> init_onnx_runtime_from(const std::filesystem::path& library);
bool onnx_runtime_ready();

struct Tensor {
  std::variant<std::vector<float>, std::vector<std::int64_t>> values;
  std::vector<std::int64_t> shape;  // empty: a scalar
};

struct SessionOptions {
  bool all_optimizations = false;  // false: the runtime's default level
  std::optional<int> intra_op_threads;
};

// A model session. Runs are not serialised here; callers that share one hold a lock.
class Session {
 public:
  virtual ~Session() = default;
  // Runs with the inputs by name (in the given order) and returns the named outputs as
  // 32-bit floats, flattened, in the order asked for.
  virtual core::Result<std::vector<std::vector<float>>> run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                                            const std::vector<std::string>& outputs) = 0;
  // The model's input names, in the model's order.
  virtual core::Result<std::vector<std::string>> input_names() = 0;
};

// Needs an initialised runtime.
core::Result<std::unique_ptr<Session>> create_session(const std::filesystem::path& model, const SessionOptions& options);

}  // namespace kelvra::diarization
