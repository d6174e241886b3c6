/*
 * Loads the ONNX Runtime library at run time, creates one process-wide environment from it, and
 * runs models through its C function table. Initialisation walks a list of candidate paths, checks
 * those marked for it, and hands the first acceptable one to init_locked, which fills g_api and
 * then g_env under g_mutex. Creating a session needs g_env; sessions and the deleter of the owned
 * handles call through g_api, which is not reset once set. A failing C call returns a status
 * object that has to be released, which ort_error does while turning it into an error.
 */
#include "onnx_runtime/onnx_runtime.hpp"

#include <onnxruntime_c_api.h>

#include <mutex>
#include <system_error>

#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "download/download.hpp"
#include "paths/app_paths.hpp"
#include "platform/shared_library.hpp"

namespace kelvra::onnx_runtime {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* kLibraryName = "onnxruntime.dll";
#else
constexpr const char* kLibraryName = "libonnxruntime.so.1";
#endif

// Guards the three globals below while they are being set. g_env is set last, so code that has
// seen it non-null under this lock may read g_api without the lock.
std::mutex g_mutex;
const OrtApi* g_api = nullptr;
OrtEnv* g_env = nullptr;
std::optional<std::string> g_failed;  // a failed creation stays failed

// Takes over a non-null status. The message belongs to the status, so it is copied before the
// release. g_api must be set already.
core::AppError ort_error(OrtStatus* status) {
  std::string text = g_api->GetErrorMessage(status);
  g_api->ReleaseStatus(status);
  return core::AppError::other("ONNX Runtime error: " + text);
}

// The caller holds g_mutex. Once a library has been tried, later calls get that outcome, whichever
// path they name.
core::Result<void> init_locked(const fs::path& library) {
  if (g_env) return {};
  if (g_failed) return core::fail(core::AppError::other(*g_failed));
  // A relative path is refused without setting g_failed, so a later call with an absolute one can
  // still succeed.
  if (!library.is_absolute()) {
    return core::fail(core::AppError::other("ONNX Runtime is loaded by absolute path only: " + library.string()));
  }
  // The outcome of the first attempt is the process's for good: a half-loaded runtime is not
  // loaded a second time from another file.
  auto fail_for_good = [](std::string text) {
    g_failed = text;
    return core::fail(core::AppError::other(std::move(text)));
  };
  core::log_info(kOnnxLogTarget, "[DIARIZATION] Initialising ONNX Runtime from {}", library.string());
  auto lib = platform::open_shared_library(library);
  if (!lib) return fail_for_good("Failed to load ONNX Runtime: " + lib.error());
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(platform::shared_library_symbol(*lib, "OrtGetApiBase"));
  if (!get_base) return fail_for_good("Failed to load ONNX Runtime: OrtGetApiBase missing in " + library.string());
  const OrtApiBase* base = get_base();
  // GetApi answers null for a version newer than the library: a 1.20 library asked for 22 fails
  // here. Its version text comes from the base, which needs no function table.
  const OrtApi* api = base ? base->GetApi(kOnnxApiVersion) : nullptr;
  if (!api) {
    return fail_for_good("ONNX Runtime " + std::string(base ? base->GetVersionString() : "?") +
                         " does not offer API version " + std::to_string(kOnnxApiVersion));
  }
  // Set before CreateEnv, because ort_error reads the message of a failed creation through g_api.
  // After such a failure g_api stays set, so readiness is judged by g_env alone.
  g_api = api;
  OrtEnv* env = nullptr;
  if (OrtStatus* st = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "nuvrel-kelvra", &env)) {
    auto e = ort_error(st);
    g_failed = "Failed to commit the ONNX Runtime environment: " + e.display();
    return core::fail(core::AppError::other(*g_failed));
  }
  g_env = env;
  core::log_info(kOnnxLogTarget, "[DIARIZATION] ONNX Runtime {} environment created", base->GetVersionString());
  return {};
}

// One deleter for several handle kinds: the pointer's type picks the overload, so owning a further
// kind needs its own release call here. unique_ptr skips the deleter for null, so empty output
// slots do no harm.
struct Releaser {
  void operator()(OrtSession* s) const { g_api->ReleaseSession(s); }
  void operator()(OrtSessionOptions* s) const { g_api->ReleaseSessionOptions(s); }
  void operator()(OrtRunOptions* s) const { g_api->ReleaseRunOptions(s); }
  void operator()(OrtMemoryInfo* s) const { g_api->ReleaseMemoryInfo(s); }
  void operator()(OrtValue* s) const { g_api->ReleaseValue(s); }
  void operator()(OrtTensorTypeAndShapeInfo* s) const { g_api->ReleaseTensorTypeAndShapeInfo(s); }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser>;

// Owns one session and one set of run options that all its runs share, which is how interrupt
// reaches a run on another thread. The terminate flag is not cleared here, so it also ends later
// runs.
class OrtSessionImpl final : public Session {
 public:
  explicit OrtSessionImpl(OrtSession* s) : session_(s) {
    // Without run options a run cannot be interrupted, but it still runs.
    OrtRunOptions* options = nullptr;
    if (OrtStatus* st = g_api->CreateRunOptions(&options)) g_api->ReleaseStatus(st);
    else run_options_.reset(options);
  }

  void interrupt() override {
    if (!run_options_) return;
    if (OrtStatus* st = g_api->RunOptionsSetTerminate(run_options_.get())) g_api->ReleaseStatus(st);
  }

  core::Result<std::vector<std::vector<float>>> run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                                    const std::vector<std::string>& outputs) override {
    auto tensors = run_tensors(inputs, outputs);
    if (!tensors) return core::fail(std::move(tensors.error()));
    std::vector<std::vector<float>> result;
    result.reserve(tensors->size());
    // std::get finds the float alternative each time, as run_tensors refuses other output types
    // and gives an empty float vector for an output without elements.
    for (auto& t : *tensors) result.push_back(std::move(std::get<std::vector<float>>(t.values)));
    return result;
  }

  // Wraps the inputs, runs the model, then copies each output, so the result stays valid after the
  // runtime's values are released on return. Any failing step gives up the whole result, and the
  // Owned wrappers release what was made so far.
  core::Result<std::vector<Tensor>> run_tensors(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                                const std::vector<std::string>& outputs) override {
    const OrtApi* api = g_api;
    OrtMemoryInfo* mem_raw = nullptr;
    if (OrtStatus* st = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_raw)) return core::fail(ort_error(st));
    Owned<OrtMemoryInfo> mem(mem_raw);
    std::vector<Owned<OrtValue>> values;
    std::vector<const OrtValue*> value_ptrs;
    std::vector<const char*> in_names;
    // A tensor with a zero-length dimension still needs a valid data pointer.
    static std::int64_t empty_storage[1] = {0};
    for (const auto& [name, tensor] : inputs) {
      OrtValue* v = nullptr;
      OrtStatus* st = nullptr;
      if (const auto* f = std::get_if<std::vector<float>>(&tensor.values)) {
        // The value refers to the caller's buffer instead of copying it, hence the const_cast and
        // the need for the inputs to stay alive until Run returns. The length is passed in bytes:
        // a 2 x 3 float tensor has 6 elements and passes 24.
        void* data = f->empty() ? static_cast<void*>(empty_storage) : const_cast<float*>(f->data());
        st = api->CreateTensorWithDataAsOrtValue(mem.get(), data, f->size() * sizeof(float), tensor.shape.data(),
                                                 tensor.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v);
      } else {
        const auto& i = std::get<std::vector<std::int64_t>>(tensor.values);
        void* data = i.empty() ? static_cast<void*>(empty_storage) : const_cast<std::int64_t*>(i.data());
        st = api->CreateTensorWithDataAsOrtValue(mem.get(), data, i.size() * sizeof(std::int64_t), tensor.shape.data(),
                                                 tensor.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v);
      }
      if (st) return core::fail(ort_error(st));
      values.emplace_back(v);
      value_ptrs.push_back(v);
      in_names.push_back(name.c_str());
    }
    std::vector<const char*> out_names;
    for (const auto& n : outputs) out_names.push_back(n.c_str());
    // Null slots ask the runtime to allocate the outputs itself.
    std::vector<OrtValue*> out_raw(outputs.size(), nullptr);
    OrtStatus* st = api->Run(session_.get(), run_options_.get(), in_names.data(), value_ptrs.data(), value_ptrs.size(),
                             out_names.data(), out_names.size(), out_raw.data());
    std::vector<Owned<OrtValue>> outs;
    // Taken into ownership before the status is checked, so that outputs left by a failed run are
    // released too.
    for (OrtValue* v : out_raw) outs.emplace_back(v);
    if (st) return core::fail(ort_error(st));
    std::vector<Tensor> result;
    for (size_t k = 0; k < outs.size(); ++k) {
      auto& v = outs[k];
      OrtTensorTypeAndShapeInfo* info_raw = nullptr;
      if (OrtStatus* s = api->GetTensorTypeAndShape(v.get(), &info_raw)) return core::fail(ort_error(s));
      Owned<OrtTensorTypeAndShapeInfo> info(info_raw);
      ONNXTensorElementDataType type{};
      size_t count = 0;
      size_t dims = 0;
      if (OrtStatus* s = api->GetTensorElementType(info.get(), &type)) return core::fail(ort_error(s));
      // A scalar has no dimensions but one element, so its shape ends up empty with a count of 1;
      // a 0 x 4 output has a count of 0 and its data is not asked for.
      if (OrtStatus* s = api->GetTensorShapeElementCount(info.get(), &count)) return core::fail(ort_error(s));
      if (OrtStatus* s = api->GetDimensionsCount(info.get(), &dims)) return core::fail(ort_error(s));
      std::vector<std::int64_t> shape(dims);
      if (OrtStatus* s = api->GetDimensions(info.get(), shape.data(), dims)) return core::fail(ort_error(s));
      // Checked before the data is fetched, because the pointer below is read as float without any
      // conversion.
      if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return core::fail(core::AppError::other("ONNX Runtime error: output " + outputs[k] + " is not a float tensor"));
      }
      float* data = nullptr;
      if (count > 0) {
        if (OrtStatus* s = api->GetTensorMutableData(v.get(), reinterpret_cast<void**>(&data))) return core::fail(ort_error(s));
      }
      Tensor t;
      t.shape = std::move(shape);
      t.values = count > 0 ? std::vector<float>(data, data + count) : std::vector<float>{};
      result.push_back(std::move(t));
    }
    return result;
  }

  core::Result<std::vector<std::string>> input_names() override {
    return names(g_api->SessionGetInputCount, g_api->SessionGetInputName);
  }
  core::Result<std::vector<std::string>> output_names() override {
    return names(g_api->SessionGetOutputCount, g_api->SessionGetOutputName);
  }

 private:
  using CountCall = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t*);
  using NameCall = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t, OrtAllocator*, char**);
  core::Result<std::vector<std::string>> names(CountCall count_of, NameCall name_of) {
    const OrtApi* api = g_api;
    OrtAllocator* allocator = nullptr;
    if (OrtStatus* st = api->GetAllocatorWithDefaultOptions(&allocator)) return core::fail(ort_error(st));
    size_t count = 0;
    if (OrtStatus* st = count_of(session_.get(), &count)) return core::fail(ort_error(st));
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      if (OrtStatus* st = name_of(session_.get(), i, allocator, &name)) return core::fail(ort_error(st));
      // The runtime allocates each name with this allocator, so the text is copied and the
      // original given back to the same allocator.
      out.emplace_back(name);
      if (OrtStatus* st = api->AllocatorFree(allocator, name)) api->ReleaseStatus(st);
    }
    return out;
  }

  Owned<OrtSession> session_;
  Owned<OrtRunOptions> run_options_;
};

}  // namespace

std::string_view onnx_runtime_library_name() { return kLibraryName; }

std::string_view onnx_runtime_library_sha256() { return KELVRA_ORT_LIBRARY_SHA256; }

std::vector<RuntimeCandidate> onnx_runtime_candidates(const fs::path& exe_dir, const fs::path& data_root,
                                                      const fs::path& models_folder) {
  std::vector<RuntimeCandidate> out;
  if (!exe_dir.empty()) {
    out.push_back({exe_dir / kLibraryName, false});
    // An executable in /opt/app/bin adds /opt/app/Frameworks here. The second test leaves out a
    // root folder, which is its own parent.
    if (exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir) {
      out.push_back({exe_dir.parent_path() / "Frameworks" / kLibraryName, false});
    }
  }
  if (!data_root.empty()) out.push_back({data_root / kLibraryName, true});
  if (!models_folder.empty()) out.push_back({models_folder / kLibraryName, true});
  return out;
}

std::vector<RuntimeCandidate> onnx_runtime_candidates(const fs::path& models_folder) {
  return onnx_runtime_candidates(platform::executable_dir(), paths::app_data_dir(), models_folder);
}

bool trusted_runtime_copy(const fs::path& library) {
  std::error_code ec;
  const auto st = fs::symlink_status(library, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const auto dir = fs::status(library.parent_path(), ec);
  if (ec) return false;
  using P = fs::perms;
  // Mode 0775 is refused for its group write bit, while 0755 passes. This comes before the hash,
  // which has to read the whole library.
  if ((dir.permissions() & (P::group_write | P::others_write)) != P::none) {
    core::log_warn(kOnnxLogTarget, "[DIARIZATION] Not loading {}: its folder is writable by others", library.string());
    return false;
  }
  auto sum = download::sha256_file(library);
  // A file that cannot be hashed is refused like one with a wrong sum. The comparison is textual,
  // so both sides have to use lowercase hexadecimal.
  if (!sum || *sum != onnx_runtime_library_sha256()) {
    core::log_warn(kOnnxLogTarget, "[DIARIZATION] Not loading {}: it is not the pinned ONNX Runtime {}", library.string(),
                   kOnnxRuntimeVersion);
    return false;
  }
  return true;
}

std::string searched_list(const std::vector<RuntimeCandidate>& candidates) {
  std::string out = "[";
  for (const auto& c : candidates) {
    // A length of 1 is the opening bracket alone, so the first entry gets no comma; an empty list
    // gives "[]".
    if (out.size() > 1) out += ", ";
    out += core::debug_quoted(c.path.string());
  }
  return out + "]";
}

core::Result<void> init_onnx_runtime(const fs::path& folder) {
  std::error_code ec;
  // The result is ignored, since a missing models folder just leaves one candidate fewer to find.
  if (!folder.empty()) fs::create_directories(folder, ec);
  return init_onnx_runtime_among(onnx_runtime_candidates(folder));
}

// The first candidate that exists and passes its check decides: if loading it fails, that error is
// returned and the rest are not tried. A candidate refused by the check is skipped, and the search
// goes on.
core::Result<void> init_onnx_runtime_among(const std::vector<RuntimeCandidate>& candidates) {
  std::error_code ec;
  for (const auto& c : candidates) {
    if (!fs::exists(c.path, ec)) continue;
    {
      // Held for this look only: init_onnx_runtime_from takes the same non-recursive mutex, so
      // keeping it would deadlock. Another thread may initialise in between, which is why
      // init_locked looks at g_env again.
      std::lock_guard lock(g_mutex);
      // Once created, the environment is the process's: a later call only reports it.
      if (g_env) {
        core::log_info(kOnnxLogTarget, "[DIARIZATION] Using bundled ONNX Runtime at {}", c.path.string());
        core::log_info(kOnnxLogTarget, "[DIARIZATION] ONNX Runtime initialised");
        return {};
      }
      if (g_failed) return core::fail(core::AppError::other(*g_failed));
    }
    // The figure of a data-folder copy is checked before anything of it is loaded.
    if (c.verify && !trusted_runtime_copy(c.path)) continue;
    core::log_info(kOnnxLogTarget, "[DIARIZATION] Using bundled ONNX Runtime at {}", c.path.string());
    return init_onnx_runtime_from(c.path);
  }
  {
    // The environment created earlier (from a library given by path) stays the process's.
    std::lock_guard lock(g_mutex);
    if (g_env) return {};
  }
  return core::fail(core::AppError::other("ONNX Runtime library not found. Searched: " + searched_list(candidates)));
}

core::Result<void> init_onnx_runtime_from(const fs::path& library) {
  std::lock_guard lock(g_mutex);
  auto ok = init_locked(library);
  if (ok) core::log_info(kOnnxLogTarget, "[DIARIZATION] ONNX Runtime initialised");
  return ok;
}

bool onnx_runtime_ready() {
  std::lock_guard lock(g_mutex);
  return g_env != nullptr;
}

core::Result<std::unique_ptr<Session>> create_session(const fs::path& model, const SessionOptions& options) {
  OrtEnv* env = nullptr;
  {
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
  // Left unset, the thread count is the runtime's choice.
  if (options.intra_op_threads) {
    if (OrtStatus* st = api->SetIntraOpNumThreads(so.get(), *options.intra_op_threads)) return core::fail(ort_error(st));
  }
  OrtSession* s = nullptr;
  // The path goes over in its native characters, wide on Windows, as the C API expects there. The
  // session keeps its own copy of the options, so they can be released on return.
  if (OrtStatus* st = api->CreateSession(env, model.c_str(), so.get(), &s)) return core::fail(ort_error(st));
  return std::unique_ptr<Session>(std::make_unique<OrtSessionImpl>(s));
}

}  // namespace kelvra::onnx_runtime
