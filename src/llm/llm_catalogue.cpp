/*
 * Keeps the table of language models and answers from it: which entry an id means, where its file
 * lies, how large its download may be and which model is active. The table is built anew for each
 * lookup, so the entries handed out are the caller's own and can be changed or moved freely. The
 * path from llm_model_path ties the rest together: installing writes there, and the downloaded
 * check and the active model look there. Choosing the active model runs from the stored id through
 * the lookup to the check that the file exists.
 */
#include "llm/llm_catalogue.hpp"

#include <cstdint>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "llm/llama_api.hpp"
#include "state/preferences.hpp"

namespace kelvra::llm {
namespace {

// Uses the same layout below the repository as repository_file_url, so the two have to change
// together.
std::string hosted(std::string_view account, std::string_view repository, std::string_view file) {
  return fmt::format("{}/{}/{}/resolve/main/{}", kModelHostBase, account, repository, file);
}

}  // namespace

// The entries are filled by position in the field order of LlmModel. The two numbers are size_mb
// and then block_count; swapped they would still compile, and llm_download_limit would work from
// the wrong one. The translation entry leaves its address empty for the two-argument
// find_llm_model to fill.
std::vector<LlmModel> llm_catalogue() {
  return {
      {"qwen3-4b", "Qwen3 4B Instruct", "General purpose assistant. Good for reasoning, coding, and chat.",
       hosted("unsloth", "Qwen3-4B-Instruct-2507-GGUF", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"),
       "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", {"general", "chat", "reasoning"}, 2900, 40, ChatFormat::ChatML},
      {"qwen3-0.6b", "Qwen3 0.6B Instruct (Low)",
       "Lightweight, fast model for low-power mode. Quick summaries on any hardware.",
       hosted("unsloth", "Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q4_K_M.gguf"), "Qwen3-0.6B-Q4_K_M.gguf",
       {"general", "light", "summarization"}, 397, 28, ChatFormat::ChatML},
      {"qwen3-8b", "Qwen3 8B Instruct (Ultra)",
       "Large, high-quality model for ultra mode. Best summarization and reasoning.",
       hosted("unsloth", "Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf"), "Qwen3-8B-Q4_K_M.gguf",
       {"general", "maximum", "reasoning"}, 5030, 36, ChatFormat::ChatML},
      {"lfm2-2.6b-transcript", "LFM2 2.6B Transcript", "Specialized for transcript processing and summarization.",
       hosted("LiquidAI", "LFM2-2.6B-Transcript-GGUF", "LFM2-2.6B-Transcript-Q4_K_M.gguf"),
       "LFM2-2.6B-Transcript-Q4_K_M.gguf", {"transcription", "summarization"}, 1800, 28, ChatFormat::ChatML},
      {"translategemma-4b-it-q4", "TranslateGemma",
       "Google's specialized translation model. High quality, supports many languages.",
       "",
       "translategemma-4b-it-q4_k_m.gguf", {"translation"}, 2600, 32, ChatFormat::Raw},
      {"gemma-4-e2b", "Gemma 4 E2B Instruct (Light)", "Google Gemma 4, lightweight. Fast summaries on modest hardware.",
       hosted("unsloth", "gemma-4-E2B-it-GGUF", "gemma-4-E2B-it-Q4_K_M.gguf"), "gemma-4-E2B-it-Q4_K_M.gguf",
       {"general", "chat", "light"}, 2962, 35, ChatFormat::Gemma4},
      {"gemma-4-e4b", "Gemma 4 E4B Instruct", "Google Gemma 4, balanced. Strong general reasoning and summarization.",
       hosted("unsloth", "gemma-4-E4B-it-GGUF", "gemma-4-E4B-it-Q4_K_M.gguf"), "gemma-4-E4B-it-Q4_K_M.gguf",
       {"general", "chat", "reasoning"}, 4746, 35, ChatFormat::Gemma4},
  };
}

std::optional<LlmModel> find_llm_model(std::string_view id) {
  // The loop keeps the temporary table alive until it ends, and no one else sees that table, so
  // the match can be moved out instead of copied.
  for (LlmModel& m : llm_catalogue()) {
    if (m.id == id) return std::move(m);
  }
  return std::nullopt;
}

std::string repository_file_url(std::string_view repository, std::string_view file) {
  while (repository.ends_with('/')) repository.remove_suffix(1);
  // Tested after the slashes are gone, so a setting of "/" counts as empty too and does not yield
  // an address without a host.
  if (repository.empty()) return {};
  return fmt::format("{}/resolve/main/{}", repository, file);
}

std::optional<LlmModel> find_llm_model(std::string_view id, std::string_view translation_repository) {
  auto model = find_llm_model(id);
  // Only an empty address is filled in; one written in the table would win over the setting. With
  // an empty setting the address stays empty, which a caller must expect before downloading.
  if (model && model->id == kTranslationModelId && model->download_url.empty()) {
    model->download_url = repository_file_url(translation_repository, model->file_name);
  }
  return model;
}

std::filesystem::path llm_models_dir(const std::filesystem::path& data_root) { return data_root / "models" / "llm"; }

std::filesystem::path llm_model_path(const LlmModel& model, const std::filesystem::path& data_root) {
  return llm_models_dir(data_root) / model.file_name;
}

std::optional<std::uint64_t> llm_download_limit(const LlmModel& model) {
  // Without this an entry of unknown size would get a limit of 0 bytes instead of no limit.
  if (model.size_mb == 0) return std::nullopt;
  // Megabytes here are decimal. The product is even, so halving first loses nothing: 397 gives
  // 397,000,000, then 198,500,000, then a limit of 595,500,000 bytes.
  return model.size_mb * 1'000'000 / 2 * 3;
}

bool is_llm_downloaded(const LlmModel& model, const std::filesystem::path& data_root) {
  std::error_code ec;
  // Links are followed, so a link whose target is gone counts as absent. Errors arrive in ec
  // instead of as exceptions.
  const auto status = std::filesystem::status(llm_model_path(model, data_root), ec);
  return !ec && std::filesystem::exists(status);
}

core::TextResult<> load_check_llm_file(const std::filesystem::path& file) {
  // Calls the library directly rather than through LlmEngine::create, so an engine that is alive
  // does not make the check fail with BackendAlreadyInitialized.
  const std::shared_ptr<LlamaApi> api = llama_cpp_api();
  auto loaded = api->load_model(file.string(), 0);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  api->free_model(*loaded);
  return {};
}

// The tests run from cheap to costly: eight bytes of header first, then the full load. Nothing is
// created below the data root until both have passed, so a refused file leaves no trace there.
core::TextResult<std::filesystem::path> install_llm_model_file(const LlmModel& model,
                                                                         const std::filesystem::path& chosen,
                                                                         const std::filesystem::path& data_root,
                                                                         const LlmFileCheck& check) {
  namespace fs = std::filesystem;
  // The header: "GGUF", then the format version as a little-endian 32-bit number (2 and 3 are
  // the versions in use; 1 is no longer read).
  char header[8] = {};
  {
    // The inner block closes the stream before the check and the copy open the file themselves.
    std::ifstream in(chosen, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("The file {} is not a GGUF model file (it cannot be opened)", chosen.string()));
    in.read(header, sizeof header);
    if (in.gcount() != static_cast<std::streamsize>(sizeof header)) {
      return std::unexpected(fmt::format("The file {} is not a GGUF model file (it is too short)", chosen.string()));
    }
  }
  // The length is given because header has no terminating zero.
  if (std::string_view(header, 4) != "GGUF") {
    return std::unexpected(fmt::format("The file {} is not a GGUF model file (it does not begin with GGUF)", chosen.string()));
  }
  // Going through unsigned char matters where char is signed: a byte of 0xFF would otherwise widen
  // to 0xFFFFFFFF and overwrite the higher bytes of the version.
  const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])); };
  // The bytes 03 00 00 00 give 3. The same number stored big-endian, 00 00 00 03, gives 50331648
  // and is refused below.
  const std::uint32_t version = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
  if (version < 2 || version > 3) {
    return std::unexpected(
        fmt::format("The file {} is not a GGUF model file (format version {} is not read)", chosen.string(), version));
  }
  if (auto loads = check(chosen); !loads) {
    return std::unexpected(
        fmt::format("The file {} is not a GGUF model file (it does not load: {})", chosen.string(), loads.error()));
  }
  const fs::path target = llm_model_path(model, data_root);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Failed to install {}: {}", model.name, ec.message()));
  // When the user picks the file that is already installed, there is nothing to copy. A target
  // that does not exist yet may leave an error in ec; it says nothing about the install, so it is
  // cleared before the copy.
  if (fs::equivalent(chosen, target, ec)) return target;
  // Only the last extension changes: "Qwen3-8B-Q4_K_M.gguf" becomes "Qwen3-8B-Q4_K_M.installing".
  // Being in the same folder, it can be renamed without a second copy, and is_llm_downloaded does
  // not take a half-written file for the model.
  const fs::path partial = fs::path(target).replace_extension("installing");
  ec.clear();
  // Overwriting lets a leftover from an interrupted install be replaced.
  fs::copy_file(chosen, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    // The cleanup has its own error code so that ec still holds the reason for the message.
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected(fmt::format("Failed to install {}: {}", model.name, ec.message()));
  }
  return target;
}

core::TextResult<ActiveLlmModel> active_llm_model(const core::SharedSlot<state::ModelPrefs>& prefs_models,
                                                            const std::filesystem::path& data_root) {
  // The id is copied out inside the block, so the lock is released before the file system is
  // touched.
  std::string id;
  {
    auto models = core::lock_or_text(prefs_models);
    if (!models) return std::unexpected(std::move(models.error()));
    id = (*models)->active_llm_model_id.empty() ? std::string(kDefaultLlmModelId) : (*models)->active_llm_model_id;
  }
  // The one-argument lookup is enough for the path and the name; the translation model therefore
  // comes back with an empty download address.
  auto model = find_llm_model(id);
  if (!model) return std::unexpected(fmt::format("Configured model ID '{}' not found in registry.", id));
  auto path = llm_model_path(*model, data_root);
  if (!is_llm_downloaded(*model, data_root)) return std::unexpected(fmt::format("Model file not found for {}", model->name));
  return ActiveLlmModel{std::move(path), std::move(*model)};
}

std::uint32_t gpu_layers_for_model(const state::ModelPrefs& models, std::string_view model_id) {
  // The switch comes before any stored count. With offload on, a stored 0 is still a stored count
  // and keeps that model on the CPU.
  if (!models.llm_gpu_offload) return 0;
  const auto stored = models.llm_gpu_layers_per_model.find(std::string(model_id));
  return stored == models.llm_gpu_layers_per_model.end() ? kDefaultGpuLayers : stored->second;
}

std::optional<std::string_view> llm_task_label(std::string_view tag) {
  if (tag == "general") return "AI Chat";
  if (tag == "reasoning") return "AI Reasoning";
  if (tag == "translation") return "Translate";
  if (tag == "summarization") return "Summarize";
  if (tag == "transcription") return "Transcription Processing";
  // Tags such as "chat", "light" and "maximum" from the table end here.
  return std::nullopt;
}

}  // namespace kelvra::llm
