#pragma once
// Making the diarization model file and the ONNX Runtime library available: the model is
// downloaded into the models folder when it is absent; the runtime is found beside the program
// (where the build puts it) or in the data folder, or else the runtime's release package is
// downloaded, unpacked, and its library checked against the pinned figure and installed beside
// the program (in the data root when that folder is not writable). A model file the user has
// can be installed instead of a download. Both are rows of the artefact table
// (models/artefacts.hpp) fetched by its one fetch; the runtime's install step is here.
// Progress goes to the pages as "diarization-download-progress" events and "system-log" lines.
// Both downloads block their caller: run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "onnx_runtime/onnx_runtime.hpp"
#include "models/artefacts.hpp"

namespace kelvra::models {

inline constexpr std::string_view kDiarizationDownloadLogTarget = "nuvrel_kelvra::diarization::download";
inline constexpr std::string_view kExtractFolder = "ort_extract_temp";
inline constexpr std::string_view kWriteTestFile = ".tolva_write_test";

// The runtime's release package on its release host (a setting holding scheme and host):
// the host, this path, the version, "/" and the package's name.
inline constexpr std::string_view kOnnxRuntimeReleasePath = "/microsoft/onnxruntime/releases/download/v";
// The model file in its repository (a setting holding scheme, host, owner and repository).
inline constexpr std::string_view kDiarizationModelRepositoryPath = "/resolve/main/";

// Where the two files come from. The addresses are settings of the caller; an empty address
// is refused rather than guessed.
struct ProvisioningSources {
  std::string model_url;
  std::optional<std::string> model_sha256;  // when the model's figure is known
  std::string runtime_url;                  // the release package's address
  std::optional<std::string> runtime_sha256;  // the package's figure, when the caller knows it
  std::string library_sha256;                 // default: the pinned library's figure
  long connect_timeout_seconds = 30;
  // A transfer slower than one byte a second for this long is given up.
  long stall_timeout_seconds = 60;
  ProvisioningSources();
};

// The release package's address on a host ("https://github.com"); empty for an empty host.
std::string onnx_runtime_release_url(std::string_view host);
// The model's address in a repository ("https://host/owner/repository"); empty for none.
std::string diarization_model_url(std::string_view repository);
// The sources as the two settings name them.
ProvisioningSources provisioning_sources(std::string_view runtime_host, std::string_view model_repository);

// The folders the runtime is looked for and installed in, and how it is initialised (tests
// replace the three).
struct RuntimeLayout {
  std::filesystem::path exe_dir;    // empty: unknown
  std::filesystem::path data_root;
  std::function<core::Result<void>(const std::vector<onnx_runtime::RuntimeCandidate>&)> init;
};
// The running program's folder, the data root and the real initialisation.
RuntimeLayout program_layout();

// The model path, downloaded first when no file of that name exists. Errors: "Failed to
// download model: HTTP 404 Not Found", "Download stream failed: …", "Failed to write to
// temporary file: …", the client's own text, or a refused figure.
core::Result<std::filesystem::path> ensure_diarization_model(core::EventSink& app,
                                                             const std::filesystem::path& model_path,
                                                             const ProvisioningSources& sources);

// The path of the runtime library now in use (the environment is initialised).
core::Result<std::filesystem::path> ensure_onnx_runtime(core::EventSink& app, const std::filesystem::path& models_folder,
                                                        const ProvisioningSources& sources,
                                                        const RuntimeLayout& layout = program_layout());

// For the settings page: the runtime, then the model into the data folder's
// models/diarization. Errors: "ONNX Runtime download failed: …", "Diarization model download
// failed: …".
core::TextResult<> provision_diarization(core::EventSink& app,
                                                       const ProvisioningSources& sources = ProvisioningSources{},
                                                       const RuntimeLayout& layout = program_layout());

// Opens a model file the way the diarizer does and checks that it takes the diarizer's inputs
// and gives its outputs; the error says whether the file is damaged, a whole model that the
// runtime refuses, or another kind of model ("The file … is not a speaker model (it has no
// input chunk, …)").
using ModelFileCheck = std::function<core::TextResult<>(const std::filesystem::path&)>;
core::TextResult<> check_diarization_model_file(const std::filesystem::path& file);

// Installs a model file the user has as the diarization model (the data folder's
// models/diarization file): the runtime is made ready first (found, or fetched as for a
// download), the file is checked as the diarizer opens it, and only then copied beside its
// final name and renamed into place, so that a model already there is replaced only by one
// that opens. The chosen file is left as it is. Errors: "ONNX Runtime download failed: …",
// the check's text, "Failed to install the diarization model: …".
core::TextResult<std::filesystem::path> install_diarization_model_file(
    core::EventSink& app, const std::filesystem::path& chosen, const ProvisioningSources& sources,
    const RuntimeLayout& layout = program_layout(), const ModelFileCheck& check = check_diarization_model_file,
    const std::filesystem::path& model_path = {});

// Removes the installed diarization model (the data folder's models/diarization file unless
// another path is given); no file there is no error. Error: "Failed to remove the speaker
// model: …".
core::TextResult<> remove_diarization_model_file(const std::filesystem::path& model_path = {});

// The first file below folder named `name` or `name.<anything>`; folders are searched
// depth-first in the order the file system gives, links to folders are not followed.
std::optional<std::filesystem::path> find_library_in_dir(const std::filesystem::path& folder, std::string_view name);

// Percentages of a download as the pages see them: a report whenever the whole percentage
// is more than 5 points above the last one reported.
class ProgressSteps {
 public:
  // The whole percentage to report now, if any.
  std::optional<std::uint32_t> update(std::uint64_t received, std::uint64_t total);

 private:
  std::uint32_t last_ = 0;
};

// The "diarization-download-progress" payload, keys in name order.
std::string diarization_progress_payload(std::uint64_t downloaded, std::string_view file, double percentage,
                             std::string_view status, std::uint64_t total);

}  // namespace kelvra::models
