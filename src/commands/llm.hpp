#pragma once
// The language-model command bodies: the catalogue with each model's download and active
// state, whether the configured model is ready, what a model is used for, choosing and
// deleting a model, stopping a generation and cancelling a model download.
//
// Every lock is taken for a short copy or swap and released before the next; llm_engine is
// held while llm_loaded_model_id is taken, in that order, and prefs.models never with
// either. The bodies block on files: their routes run them on the blocking pool.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "json/record.hpp"
#include "models/llm_download.hpp"
#include "records/pipeline.hpp"
#include "state/preferences.hpp"

namespace kelvra::automation {
class AutomationStore;
}

namespace kelvra::commands {

inline constexpr std::string_view kLlmTarget = "nuvrel_kelvra::commands::llm";
inline constexpr std::string_view kModelNotDownloadedYet = "Model is not downloaded yet.";

// One catalogue entry as the pages see it (no address, file name or chat layout).
struct LlmModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::uint64_t size_mb = 0;
  std::uint32_t block_count = 0;
  bool downloaded = false;
  bool active = false;
  std::vector<std::string> tags;

  bool operator==(const LlmModelInfo&) const = default;
};

// The loaded engine and the id of its model.
struct LlmEngineSlots {
  core::SharedSlot<std::shared_ptr<llm::LlmEngine>> engine;
  core::SharedSlot<std::optional<std::string>> loaded_model_id;
};

// What the language-model commands use of the application state, and the data root their
// files lie below.
struct LlmState {
  state::Preferences prefs;
  LlmEngineSlots engine;
  std::shared_ptr<std::atomic<bool>> abort_flag;
  core::SharedSlot<std::optional<app_state::AbortHandle>> download_abort_handle;
  core::SharedSlot<std::optional<std::filesystem::path>> download_path;
  std::filesystem::path data_root;

  static LlmState of(const app_state::AppState& app, std::filesystem::path data_root);
};

// Empties the engine slot and, still holding it, the loaded id; the engine's model is freed
// when no generation holds it any more. True when an engine was loaded; the lock's text when
// a slot is poisoned (after the engine slot was emptied, when that is the one still good).
// on_loaded runs first when an engine is there.
core::TextResult<bool> unload_llm_engine(const LlmEngineSlots& slots,
                                                   const std::function<void()>& on_loaded = {});

// The catalogue in its order; "active" compares the stored id as it is (no default).
core::TextResult<std::vector<LlmModelInfo>> get_available_llms(const LlmState& st);

// "ready" when the active model (an empty id: the default) has its file, else "missing"; never
// fails.
std::string get_llm_model_status(const LlmState& st);

// What a model is used for: the labels of its tags, and the watched folders that run a
// language-model shortcut. "Unknown model ID: <id>" for an id the catalogue lacks.
core::TextResult<records::LlmUsageInfo> get_llm_usage_info(const LlmState& st,
                                                                     automation::AutomationStore& store,
                                                                     std::string_view model_id);

// Makes a downloaded model the active one and unloads the engine, so that the next
// generation loads it; the settings are saved, a failed save ignored.
core::TextResult<> select_llm_model(const LlmState& st, std::string_view model_id);

// Deletes a model's file; when it is the stored active model the engine is unloaded and the
// active id cleared first (not saved here).
core::TextResult<> delete_llm_model(const LlmState& st, std::string_view model_id);

// Asks a running local generation to stop; does not wait.
void abort_llm_inference(const LlmState& st);

// The catalogue as the model-file download looks its entries up: the address (the
// translation model's from its repository setting), and the file below models/llm of the data
// root.
models::LlmLookup llm_file_lookup(std::filesystem::path data_root, std::string translation_repository = {});

// Installs a model file the user chose as the entry's file (llm::install_llm_model_file).
// "Unknown model ID: {}" for an id the catalogue does not know.
core::TextResult<> install_llm_model(std::string_view model_id, const std::filesystem::path& chosen,
                          const std::filesystem::path& data_root);

// Aborts the running model download and removes its partial file; a file that landed in
// place before the cancel stays. Emits "llm-status" "cancelled", or "ready" for a file that
// landed. Only a poisoned slot fails it.
core::TextResult<> cancel_llm_download(const LlmState& st, core::EventSink* events);

}  // namespace kelvra::commands

template <>
struct kelvra::json::Describe<kelvra::commands::LlmModelInfo> {
  using R = kelvra::commands::LlmModelInfo;
  static constexpr std::string_view name = "LlmModelInfo";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("name", &R::name),
      json::required("description", &R::description),
      json::required("size_mb", &R::size_mb),
      json::required("block_count", &R::block_count),
      json::required("downloaded", &R::downloaded),
      json::required("active", &R::active),
      json::required("tags", &R::tags),
  };
};
