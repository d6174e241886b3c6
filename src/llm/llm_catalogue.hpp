#pragma once
// The fixed list of local language models: one Q4_K_M GGUF file each, downloaded into
// models/llm below the data root; where a model's file lives, when it counts as downloaded,
// and which model the preferences make the active one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/slot.hpp"
#include "llm/chat_prompt.hpp"

namespace kelvra::state {
struct ModelPrefs;
}

namespace kelvra::llm {

// The model the preferences stand for while no model was chosen.
inline constexpr std::string_view kDefaultLlmModelId = "qwen3-4b";

// Where the model files are published. The translation model's repository lies under an
// individual publisher's account that the program does not know, so it has no address of its
// own: the setting translation_model_repository names one, or the user installs a file.
inline constexpr std::string_view kModelHostBase = "https://huggingface.co";
inline constexpr std::string_view kTranslationModelId = "translategemma-4b-it-q4";

// A file's address in a repository on a model-hosting service ("https://host/owner/repository",
// trailing slashes ignored): the repository, "/resolve/main/" and the file; empty for none.
std::string repository_file_url(std::string_view repository, std::string_view file);

struct LlmModel {
  std::string id;  // compared byte for byte
  std::string name;
  std::string description;
  std::string download_url;
  std::string file_name;  // inside models/llm
  std::vector<std::string> tags;
  std::uint64_t size_mb = 0;
  std::uint32_t block_count = 0;
  ChatFormat chat_format = ChatFormat::ChatML;
};

// The seven entries in their fixed order, built anew on every call.
std::vector<LlmModel> llm_catalogue();

// The entry with exactly this id (case-sensitive, nothing trimmed).
std::optional<LlmModel> find_llm_model(std::string_view id);
// The same, with the address the translation repository setting gives the translation model.
std::optional<LlmModel> find_llm_model(std::string_view id, std::string_view translation_repository);

// The folder of the model files: <data root>/models/llm.
std::filesystem::path llm_models_dir(const std::filesystem::path& data_root);
// <data root>/models/llm/<file name>.
std::filesystem::path llm_model_path(const LlmModel& model, const std::filesystem::path& data_root);

// The most a download of the model's file may hold: its rounded catalogue size and half again
// (the published files differ from the rounded figures by less than that); nothing for an
// entry without a size.
std::optional<std::uint64_t> llm_download_limit(const LlmModel& model);

// Whether anything (a file of any size, a folder, a link to one) is at the model's path; a
// path that cannot be looked at counts as absent.
bool is_llm_downloaded(const LlmModel& model, const std::filesystem::path& data_root);

// Whether llama.cpp loads the file as a model: a GGUF header alone does not say that the
// file holds the tensors it names. The real check loads it memory-mapped on the CPU and frees
// it again (it does not touch the engine); its error is the library's reason.
using LlmFileCheck = std::function<core::TextResult<>(const std::filesystem::path&)>;
core::TextResult<> load_check_llm_file(const std::filesystem::path& file);

// Installs a model file the user has as the entry's file: the file must begin as a GGUF file
// does (the magic "GGUF" and a format version the loader reads) and pass the check, and is
// copied beside the entry's path and renamed into place; the chosen file stays. Errors: "The
// file {} is not a GGUF model file ({})" (for a file that does not load: "it does not load:
// <reason>"), "Failed to install {}: {}".
core::TextResult<std::filesystem::path> install_llm_model_file(const LlmModel& model,
                                                                         const std::filesystem::path& chosen,
                                                                         const std::filesystem::path& data_root,
                                                                         const LlmFileCheck& check = load_check_llm_file);

struct ActiveLlmModel {
  std::filesystem::path path;
  LlmModel model;
};

// The stored active model (an empty id: the default), its entry and its file, which must
// exist. Fails with the lock's text, "Configured model ID '<id>' not found in registry." or
// "Model file not found for <display name>".
core::TextResult<ActiveLlmModel> active_llm_model(const core::SharedSlot<state::ModelPrefs>& prefs_models,
                                                            const std::filesystem::path& data_root);

// GPU layers of a model without a stored count, with offload on.
inline constexpr std::uint32_t kDefaultGpuLayers = 99;

// The GPU layers a model is loaded with: 0 without GPU offload, else the count stored for
// the model, or 99.
std::uint32_t gpu_layers_for_model(const state::ModelPrefs& models, std::string_view model_id);

// The user-interface label of a capability tag ("AI Chat" for "general"); nothing for tags
// without one.
std::optional<std::string_view> llm_task_label(std::string_view tag);

}  // namespace kelvra::llm
