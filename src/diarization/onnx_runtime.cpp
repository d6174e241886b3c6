/*
 * Loads ONNX Runtime from a shared library while the program runs and offers model sessions over
 * its C API. An initialisation finds the library, fetches the function table and creates one
 * environment; both are kept in globals for the whole process, as is the text of a failed attempt.
 * create_session needs that environment and returns a wrapper that turns vectors into runtime
 * tensors and copies the float outputs back. Runtime errors become AppError values through
 * ort_error.
 */
#include "diarization/onnx_runtime.hpp"

#include <onnxruntime_c_api.h>

#include <mutex>
#include <system_error>

#include "core/log.hpp"
#include "platform/shared_library.hpp"

namespace kelvra::diarization {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* kLibraryName = "onnxruntime.dll";
#else
constexpr const char* kLibraryName = "libonnxruntime.so.1";
#endif

// Guards the three globals below while they are set up. The table is written before the
// environment and not changed afterwards, so code that has seen a non-null g_env under this lock
// may read g_api without it.
std::mutex g_mutex;
const OrtApi* g_api = nullptr;
OrtEnv* g_env = nullptr;
std::optional<std::string> g_failed;  // a failed creation stays failed

// Takes over the status and releases it, so the caller must not use it again. The message belongs
// to the status and is therefore copied first. g_api must already be set.
core::AppError ort_error(OrtStatus* status) {
  std::string text = g_api->GetErrorMessage(status);
  g_api->ReleaseStatus(status);
  return core::AppError::other("ONNX Runtime error: " + text);
}

// The caller holds g_mutex. Once the environment exists, any path succeeds without being looked
// at, even that of another library.
core::Result<void> init_locked(const fs::path& library) {
  if (g_env) return {};
  if (g_failed) return core::fail(core::AppError::other(*g_failed));
  // This refusal is not remembered, unlike the failures below: a later call with an absolute path
  // may still load the runtime.
  if (!library.is_absolute()) {
    return core::fail(core::AppError::other("ONNX Runtime is loaded by absolute path only: " + library.string()));
  }
  // The outcome of the first attempt is the process's for good: a half-loaded runtime is not
  // loaded a second time from another file.
  auto fail_for_good = [](std::string text) {
    g_failed = text;
    return core::fail(core::AppError::other(std::move(text)));
  };
  core::log_info(kOnnxLogTarget, "Loading ONNX Runtime from {}", library.string());
  auto lib = platform::open_shared_library(library);
  if (!lib) return fail_for_good("Failed to load ONNX Runtime: " + lib.error());
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(platform::shared_library_symbol(*lib, "OrtGetApiBase"));
  if (!get_base) return fail_for_good("Failed to load ONNX Runtime: OrtGetApiBase missing in " + library.string());
  const OrtApiBase* base = get_base();
  // GetApi gives null when the library is too old for the requested version; the base can still
  // name its own version for the message.
  const OrtApi* api = base ? base->GetApi(kOnnxApiVersion) : nullptr;
  if (!api) {
    return fail_for_good("ONNX Runtime " + std::string(base ? base->GetVersionString() : "?") +
                         " does not offer API version " + std::to_string(kOnnxApiVersion));
  }
  // Must come before CreateEnv, because ort_error reads the message through g_api.
  g_api = api;
  OrtEnv* env = nullptr;
  if (OrtStatus* st = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "nuvrel-kelvra", &env)) {
    auto e = ort_error(st);
    g_failed = e.display();
    return core::fail(std::move(e));
  }
  g_env = env;
  core::log_info(kOnnxLogTarget, "ONNX Runtime {} initialised", base->GetVersionString());
  return {};
}

// One deleter for the handle types used here, chosen by overload. unique_ptr does not call it for
// null, so an empty output slot needs no check.
struct Releaser {
  void operator()(OrtSession* s) const { g_api->ReleaseSession(s); }
  void operator()(OrtSessionOptions* s) const { g_api->ReleaseSessionOptions(s); }
  void operator()(OrtMemoryInfo* s) const { g_api->ReleaseMemoryInfo(s); }
  void operator()(OrtValue* s) const { g_api->ReleaseValue(s); }
  void operator()(OrtTensorTypeAndShapeInfo* s) const { g_api->ReleaseTensorTypeAndShapeInfo(s); }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser>;

class OrtSessionImpl final : public Session {
 public:
  explicit OrtSessionImpl(OrtSession* s) : session_(s) {}

  // Gives one flat vector per requested output, in the order of the names; the shapes are not
  // returned. An error at any step discards the whole result.
  core::Result<std::vector<std::vector<float>>> run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                                    const std::vector<std::string>& outputs) override {
    const OrtApi* api = g_api;
    OrtMemoryInfo* mem_raw = nullptr;
    if (OrtStatus* st = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_raw)) return core::fail(ort_error(st));
    Owned<OrtMemoryInfo> mem(mem_raw);
    std::vector<Owned<OrtValue>> values;
    // Plain pointers in the layout Run expects, index by index beside the names; the values vector
    // keeps the ownership and frees the tensors on every return.
    std::vector<const OrtValue*> value_ptrs;
    std::vector<const char*> in_names;
    for (const auto& [name, tensor] : inputs) {
      OrtValue* v = nullptr;
      OrtStatus* st = nullptr;
      if (const auto* f = std::get_if<std::vector<float>>(&tensor.values)) {
        // The tensor uses the caller's buffer without copying it, so inputs must stay unchanged
        // until Run is over. The length is in bytes, the shape in elements: 1000 floats of shape
        // {1, 1000} pass 4000 bytes.
        st = api->CreateTensorWithDataAsOrtValue(mem.get(), const_cast<float*>(f->data()), f->size() * sizeof(float),
                                                 tensor.shape.data(), tensor.shape.size(),
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v);
      } else {
        const auto& i = std::get<std::vector<std::int64_t>>(tensor.values);
        st = api->CreateTensorWithDataAsOrtValue(mem.get(), const_cast<std::int64_t*>(i.data()),
                                                 i.size() * sizeof(std::int64_t), tensor.shape.data(),
                                                 tensor.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v);
      }
      if (st) return core::fail(ort_error(st));
      values.emplace_back(v);
      value_ptrs.push_back(v);
      // Points into the string held by inputs, which lives until the call returns.
      in_names.push_back(name.c_str());
    }
    std::vector<const char*> out_names;
    for (const auto& n : outputs) out_names.push_back(n.c_str());
    // Null entries ask the runtime to allocate the outputs itself.
    std::vector<OrtValue*> out_raw(outputs.size(), nullptr);
    OrtStatus* st = api->Run(session_.get(), nullptr, in_names.data(), value_ptrs.data(), value_ptrs.size(),
                             out_names.data(), out_names.size(), out_raw.data());
    // Ownership is taken before the status is tested, so that outputs already allocated are
    // released when the run failed.
    std::vector<Owned<OrtValue>> outs;
    for (OrtValue* v : out_raw) outs.emplace_back(v);
    if (st) return core::fail(ort_error(st));
    std::vector<std::vector<float>> result;
    for (auto& v : outs) {
      OrtTensorTypeAndShapeInfo* info_raw = nullptr;
      if (OrtStatus* s = api->GetTensorTypeAndShape(v.get(), &info_raw)) return core::fail(ort_error(s));
      Owned<OrtTensorTypeAndShapeInfo> info(info_raw);
      ONNXTensorElementDataType type{};
      size_t count = 0;
      if (OrtStatus* s = api->GetTensorElementType(info.get(), &type)) return core::fail(ort_error(s));
      if (OrtStatus* s = api->GetTensorShapeElementCount(info.get(), &count)) return core::fail(ort_error(s));
      // Tested before the data is touched, since the buffer is read as floats below.
      if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return core::fail(core::AppError::other("ONNX Runtime error: output is not a float tensor"));
      }
      float* data = nullptr;
      if (OrtStatus* s = api->GetTensorMutableData(v.get(), reinterpret_cast<void**>(&data))) return core::fail(ort_error(s));
      // Copied, because the runtime's buffer is released together with outs on return.
      result.emplace_back(data, data + count);
    }
    return result;
  }

  core::Result<std::vector<std::string>> input_names() override {
    const OrtApi* api = g_api;
    OrtAllocator* allocator = nullptr;
    if (OrtStatus* st = api->GetAllocatorWithDefaultOptions(&allocator)) return core::fail(ort_error(st));
    size_t count = 0;
    if (OrtStatus* st = api->SessionGetInputCount(session_.get(), &count)) return core::fail(ort_error(st));
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      if (OrtStatus* st = api->SessionGetInputName(session_.get(), i, allocator, &name)) return core::fail(ort_error(st));
      names.emplace_back(name);
      // The name came from this allocator and must go back to it. It has been copied by now, so a
      // failure to free only has its status released.
      if (OrtStatus* st = api->AllocatorFree(allocator, name)) api->ReleaseStatus(st);
    }
    return names;
  }

 private:
  Owned<OrtSession> session_;
};

}  // namespace

std::vector<fs::path> onnx_runtime_candidates() {
  const fs::path exe = platform::executable_dir();
  // Without a known program folder there is no candidate, and the list stays empty.
  if (exe.empty()) return {};
  // For a program in /opt/app/bin these are /opt/app/bin and /opt/app/Frameworks, in that order.
  return {exe / kLibraryName, exe.parent_path() / "Frameworks" / kLibraryName};
}

core::Result<void> init_onnx_runtime(const fs::path& folder) {
  std::error_code ec;
  // The folder is only created if missing; the library is sought at the candidates instead. An
  // error in creating it is ignored.
  if (!folder.empty()) fs::create_directories(folder, ec);
  const auto candidates = onnx_runtime_candidates();
  std::string searched;
  for (const auto& c : candidates) {
    core::log_info(kOnnxLogTarget, "Looking for ONNX Runtime at {}", c.string());
    // The first file that exists decides: if it fails to load, the next candidate is not tried.
    if (fs::exists(c, ec)) return init_onnx_runtime_from(c);
    if (!searched.empty()) searched += ", ";
    searched += c.string();
  }
  {
    // A runtime initialised earlier from another path counts as success even if no candidate
    // exists. The lock is taken only here because init_onnx_runtime_from locks the same
    // non-recursive mutex.
    std::lock_guard lock(g_mutex);
    if (g_env) return {};
  }
  return core::fail(core::AppError::other("ONNX Runtime library not found. Searched: " + searched));
}

core::Result<void> init_onnx_runtime_from(const fs::path& library) {
  // Held for the whole load, so a concurrent caller waits and then finds the outcome of the first
  // attempt.
  std::lock_guard lock(g_mutex);
  return init_locked(library);
}

bool onnx_runtime_ready() {
  std::lock_guard lock(g_mutex);
  return g_env != nullptr;
}

core::Result<std::unique_ptr<Session>> create_session(const fs::path& model, const SessionOptions& options) {
  OrtEnv* env = nullptr;
  {
    // Held only to read the pointer, so that creating a session, which loads the model, does not
    // block other callers.
    std::lock_guard lock(g_mutex);
    env = g_env;
  }
  if (!env) return core::fail(core::AppError::other("ONNX Runtime is not initialised"));
  const OrtApi* api = g_api;
  OrtSessionOptions* so_raw = nullptr;
  if (OrtStatus* st = api->CreateSessionOptions(&so_raw)) return core::fail(ort_error(st));
  Owned<OrtSessionOptions> so(so_raw);
  if (options.all_optimizations) {
    if (OrtStatus* st = api->SetSessionGraphOptimizationLevel(so.get(), ORT_ENABLE_ALL)) return core::fail(ort_error(st));
  }
  // Without a value the runtime chooses its own number of threads.
  if (options.intra_op_threads) {
    if (OrtStatus* st = api->SetIntraOpNumThreads(so.get(), *options.intra_op_threads)) return core::fail(ort_error(st));
  }
  OrtSession* s = nullptr;
  // The path's native characters are what the runtime expects: wide on Windows, narrow elsewhere.
  // The options are needed only for this call and are released on return.
  if (OrtStatus* st = api->CreateSession(env, model.c_str(), so.get(), &s)) return core::fail(ort_error(st));
  return std::unique_ptr<Session>(std::make_unique<OrtSessionImpl>(s));
}

}  // namespace kelvra::diarization
