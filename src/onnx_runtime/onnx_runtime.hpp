#pragma once
// ONNX Runtime, opened at run time by absolute path (from the program's own folder, where the
// build puts it, or a copy in the data folder that has the pinned SHA-256), and model sessions
// over its C API. The process-wide environment is created once, by the first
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

namespace kelvra::onnx_runtime {

inline constexpr std::string_view kOnnxLogTarget = "nuvrel_kelvra::diarization::download";
// The runtime's C API version asked for; the 1.22 library offers 1 to 22.
inline constexpr std::uint32_t kOnnxApiVersion = 22;
inline constexpr std::string_view kOnnxRuntimeVersion = "1.22.0";

// The runtime library's file name on this system.
std::string_view onnx_runtime_library_name();
// The SHA-256 of the pinned runtime library (lowercase hexadecimal).
std::string_view onnx_runtime_library_sha256();

struct RuntimeCandidate {
  std::filesystem::path path;
  // A copy in the data folder (fetched by ensure_onnx_runtime) is loaded only when its
  // SHA-256 is the pinned one and its folder is not writable by others.
  bool verify = false;
};

// Where the runtime is looked for, in order: beside the executable, in "Frameworks" beside
// the executable's folder, in the data root, in the given models folder. A folder that is
// unknown (empty) gives no candidate.
std::vector<RuntimeCandidate> onnx_runtime_candidates(const std::filesystem::path& exe_dir,
                                                      const std::filesystem::path& data_root,
                                                      const std::filesystem::path& models_folder);
// The same for the running program, its data root and the folder.
std::vector<RuntimeCandidate> onnx_runtime_candidates(const std::filesystem::path& models_folder);

// Whether a data-folder copy of the library may be loaded: a regular file (not a link) with
// the pinned SHA-256 in a folder that neither group nor others can write.
bool trusted_runtime_copy(const std::filesystem::path& library);

// The candidates in the form of the not-found error: ["/a/libonnxruntime.so.1", "/b/..."].
std::string searched_list(const std::vector<RuntimeCandidate>& candidates);

// Finds the runtime among the candidates and initialises it. The folder is where the caller
// keeps its models; it is created here. Errors:
// "ONNX Runtime library not found. Searched: [\"<path>\", ...]" or the runtime's own.
core::Result<void> init_onnx_runtime(const std::filesystem::path& folder);
// With an explicit list of candidates (tests, and the provisioning's own layout).
core::Result<void> init_onnx_runtime_among(const std::vector<RuntimeCandidate>& candidates);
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
  // The same with each output's shape; an output that is not a 32-bit float tensor, or whose
  // data does not fill its shape, is an error.
  virtual core::Result<std::vector<Tensor>> run_tensors(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                                        const std::vector<std::string>& outputs) = 0;
  // The model's input names, in the model's order.
  virtual core::Result<std::vector<std::string>> input_names() = 0;
  // The model's output names, in the model's order.
  virtual core::Result<std::vector<std::string>> output_names() = 0;
  // Ends a run in progress on another thread as soon as the runtime can, with an error, and
  // every later run at once: for an owner that gives up on the session.
  virtual void interrupt() {}
};

// Needs an initialised runtime.
core::Result<std::unique_ptr<Session>> create_session(const std::filesystem::path& model, const SessionOptions& options);

}  // namespace kelvra::onnx_runtime
