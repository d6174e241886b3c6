#include "commands/llm.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "automation/store.hpp"
#include "commands/command_routes.hpp"
#include "commands/llm_inference.hpp"
#include "core/debug_text.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "llm/llm_catalogue.hpp"
#include "llm/llm_engine.hpp"
#include "models/model_download.hpp"
#include "paths/app_paths.hpp"

namespace kelvra::commands {
namespace {

constexpr std::string_view kLlmCommandsLog = kLlmTarget;

std::string unknown_model(std::string_view id) { return fmt::format("Unknown model ID: {}", id); }

// The stored active id exactly as it is; the lock's text when poisoned.
core::TextResult<std::string> stored_active_id(const core::SharedSlot<state::ModelPrefs>& models) {
  auto guard = core::lock_or_text(models);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return (*guard)->active_llm_model_id;
}

// Removes one file of a cancelled download, logging what became of it.
void remove_download_file(const std::filesystem::path& path, std::string_view what) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  if (std::filesystem::remove(path, ec) && !ec) {
    core::log_info(kLlmCommandsLog, "[LLM] Removed {}: {}", what, core::debug_quoted(path.string()));
  } else {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    core::log_error(kLlmCommandsLog, "[LLM] Warning: Failed to remove {}: {}", what, ec.message());
  }
}

}  // namespace

LlmState LlmState::of(const app_state::AppState& app, std::filesystem::path data_root) {
  return LlmState{app.preferences(),
                  LlmEngineSlots{app.llm_engine, app.llm_loaded_model_id},
                  app.llm_abort_requested,
                  app.llm_download_abort_handle,
                  app.llm_download_path,
                  std::move(data_root)};
}

core::TextResult<bool> unload_llm_engine(const LlmEngineSlots& slots, const std::function<void()>& on_loaded) {
  auto engine = core::lock_or_text(slots.engine);
  if (!engine) return std::unexpected(std::move(engine.error()));
  const bool loaded = **engine != nullptr;
  if (loaded && on_loaded) on_loaded();
  // The generations that still hold the engine keep it alive until they end.
  (*engine)->reset();
  auto id = core::lock_or_text(slots.loaded_model_id);
  if (!id) return std::unexpected(std::move(id.error()));
  (*id)->reset();
  return loaded;
}

core::TextResult<std::vector<LlmModelInfo>> get_available_llms(const LlmState& st) {
  auto active = stored_active_id(st.prefs.models);
  if (!active) return std::unexpected(std::move(active.error()));
  std::vector<LlmModelInfo> out;
  for (llm::LlmModel& m : llm::llm_catalogue()) {
    const bool downloaded = llm::is_llm_downloaded(m, st.data_root);
    const bool is_active = m.id == *active;
    out.push_back(LlmModelInfo{std::move(m.id), std::move(m.name), std::move(m.description), m.size_mb, m.block_count,
                               downloaded, is_active, std::move(m.tags)});
  }
  return out;
}

std::string get_llm_model_status(const LlmState& st) {
  return llm::active_llm_model(st.prefs.models, st.data_root) ? "ready" : "missing";
}

core::TextResult<records::LlmUsageInfo> get_llm_usage_info(const LlmState& st,
                                                                     automation::AutomationStore& store,
                                                                     std::string_view model_id) {
  auto model = llm::find_llm_model(model_id);
  if (!model) return std::unexpected(unknown_model(model_id));
  auto active = stored_active_id(st.prefs.models);
  if (!active) return std::unexpected(std::move(active.error()));

  records::LlmUsageInfo info;
  info.model_id = model->id;
  info.model_name = model->name;
  info.is_active = *active == model_id;
  for (const std::string& tag : model->tags) {
    if (auto label = llm::llm_task_label(tag)) info.affected_tasks.emplace_back(*label);
  }
  for (const records::WatchConfig& folder : automation::load_watchers(store)) {
    if (folder.llm_shortcut_id) info.affected_watchers.push_back(records::listed_name(folder));
  }
  return info;
}

core::TextResult<> select_llm_model(const LlmState& st, std::string_view model_id) {
  auto model = llm::find_llm_model(model_id);
  if (!model) return std::unexpected(unknown_model(model_id));
  if (!llm::is_llm_downloaded(*model, st.data_root)) return std::unexpected(std::string(kModelNotDownloadedYet));
  {
    auto models = core::lock_or_text(st.prefs.models);
    if (!models) return std::unexpected(std::move(models.error()));
    (*models)->active_llm_model_id = model->id;
    (*models)->llm_model_path = core::to_valid_utf8(llm::llm_model_path(*model, st.data_root).native());
  }
  if (auto unloaded = unload_llm_engine(st.engine); !unloaded) return std::unexpected(std::move(unloaded.error()));
  // The choice is in effect either way; a failed save is caught up by the next one.
  (void)state::persist_preferences(st.prefs);
  return {};
}

core::TextResult<> delete_llm_model(const LlmState& st, std::string_view model_id) {
  core::log_info(kLlmCommandsLog, "[LLM] delete_llm_model called for id: {}", model_id);
  auto model = llm::find_llm_model(model_id);
  if (!model) return std::unexpected(unknown_model(model_id));
  const std::filesystem::path path = llm::llm_model_path(*model, st.data_root);
  if (!llm::is_llm_downloaded(*model, st.data_root)) {
    return std::unexpected(fmt::format("Model {} is not downloaded", model->name));
  }
  auto active = stored_active_id(st.prefs.models);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active == model_id) {
    core::log_info(kLlmCommandsLog, "[LLM] Model is active, unloading engine first...");
    if (auto unloaded = unload_llm_engine(st.engine); !unloaded) return std::unexpected(std::move(unloaded.error()));
    auto models = core::lock_or_text(st.prefs.models);
    if (!models) return std::unexpected(std::move(models.error()));
    (*models)->active_llm_model_id.clear();
    // The path the choice stored names the file deleted below: the next start would find it gone.
    (*models)->llm_model_path.clear();
  }
  core::log_info(kLlmCommandsLog, "[LLM] Deleting model file: {}", path.string());
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected("Failed to delete model file: " + ec.message());
  }
  // Saved at once, as a choice is: a restart does not bring the deleted model back "In use".
  if (*active == model_id) (void)state::persist_preferences(st.prefs);
  core::log_info(kLlmCommandsLog, "[LLM] Model {} deleted successfully", model->name);
  return {};
}

void abort_llm_inference(const LlmState& st) {
  core::log_info(kLlmCommandsLog, "[LLM] Inference aborted - user requested stop");
  st.abort_flag->store(true);
}

models::LlmLookup llm_file_lookup(std::filesystem::path data_root, std::string translation_repository) {
  return [root = std::move(data_root),
          repository = std::move(translation_repository)](std::string_view id) -> std::optional<models::LlmFile> {
    auto model = llm::find_llm_model(id, repository);
    if (!model) return std::nullopt;
    // The sizes in the catalogue are rounded megabytes, no exact length to check against: they
    // bound the body instead.
    return models::LlmFile{model->id,  model->name,  model->download_url, llm::llm_model_path(*model, root),
                           std::nullopt, std::nullopt, llm::llm_download_limit(*model)};
  };
}

core::TextResult<> install_llm_model(std::string_view model_id, const std::filesystem::path& chosen,
                          const std::filesystem::path& data_root) {
  auto model = llm::find_llm_model(model_id);
  if (!model) return std::unexpected(unknown_model(model_id));
  core::log_info(kLlmCommandsLog, "[LLM] Installing model {} from {}", model->name, chosen.string());
  auto installed = llm::install_llm_model_file(*model, chosen, data_root);
  if (!installed) return std::unexpected(std::move(installed.error()));
  core::log_info(kLlmCommandsLog, "[LLM] Model {} installed at {}", model->name, installed->string());
  return {};
}

core::TextResult<> cancel_llm_download(const LlmState& st, core::EventSink* events) {
  core::log_info(kLlmCommandsLog, "[LLM] Cancelling LLM download...");
  {
    auto handle = core::lock_or_text(st.download_abort_handle);
    if (!handle) return std::unexpected(std::move(handle.error()));
    // Taken out of the slot: of a cancel and the download's own end, whichever comes first
    // handles it.
    if (auto taken = std::exchange(**handle, std::nullopt)) {
      taken->abort();
      core::log_info(kLlmCommandsLog, "[LLM] Download task aborted");
    }
  }
  // The model's own path only ever holds a whole, checked file: the download writes beside it
  // and takes its file out again when the stop meets it being put there. A file found there
  // landed before the cancel came, so it stays and the pages hear that it is ready.
  bool landed = false;
  {
    auto path = core::lock_or_text(st.download_path);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto taken = std::exchange(**path, std::nullopt)) {
      core::log_info(kLlmCommandsLog, "[LLM] Cleaning up partial download: {}", core::debug_quoted(taken->string()));
      remove_download_file(models::downloading_sibling(*taken), "temp file");
      std::error_code ec;
      landed = std::filesystem::is_regular_file(*taken, ec);
    }
  }
  if (events != nullptr) {
    (void)events->emit_all(events::kLlmStatus, core::json_string(landed ? kStatusReady : kStatusCancelled));
  }
  core::log_info(kLlmCommandsLog, "[LLM] Download cancelled successfully");
  return {};
}

// ---- routes ----

namespace {

core::TextResult<LlmState> llm_state_of(const Call& c) {
  auto st = app_state_of(c);
  if (!st) return std::unexpected(std::move(st.error()));
  return LlmState::of(**st, paths::app_data_dir());
}

void h_get_available_llms(Call& c) {
  auto st = llm_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, get_available_llms(*st));
}

void h_get_llm_model_status(Call& c) {
  auto st = llm_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer_string(c.resolver, get_llm_model_status(*st));
}

void h_get_llm_usage_info(Call& c) {
  auto id = arg<std::string>(c, "modelId");
  if (!id) return reject(c.resolver, id.error());
  auto st = llm_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  // Every store object of the data folder shares the files' one owner, so a store of its own
  // is as good as the registered one.
  auto store = c.shell.state().try_get<automation::AutomationStore>();
  if (!store) store = std::make_shared<automation::AutomationStore>(paths::app_data_dir());
  answer(c.resolver, get_llm_usage_info(*st, *store, *id));
}

void h_cancel_llm_download(Call& c) {
  auto st = llm_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, cancel_llm_download(*st, c.owner.get()));
}

void h_select_llm_model(Call& c) {
  auto id = arg<std::string>(c, "modelId");
  if (!id) return reject(c.resolver, id.error());
  auto st = llm_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, select_llm_model(*st, *id));
}

void h_delete_llm_model(Call& c) {
  auto id = arg<std::string>(c, "modelId");
  if (!id) return reject(c.resolver, id.error());
  auto st = llm_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, delete_llm_model(*st, *id));
}

void h_abort_llm_inference(Call& c) {
  auto st = llm_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  abort_llm_inference(*st);
  answer_null(c.resolver);
}

// These bodies wait on files: each runs on the blocking pool. The inference command is a task
// that does its loading and generation there.
const Route kLlmRoutes[] = {
    {"cancel_llm_download", CommandKind::Sync, &on_pool<h_cancel_llm_download>},
    {"get_llm_usage_info", CommandKind::Sync, &on_pool<h_get_llm_usage_info>},
    {"start_llm_inference", CommandKind::Async, &start_llm_inference_command},  // llm_inference.cpp
    {"abort_llm_inference", CommandKind::Async, &on_pool<h_abort_llm_inference>},
    {"delete_llm_model", CommandKind::Async, &on_pool<h_delete_llm_model>},
    {"get_available_llms", CommandKind::Async, &on_pool<h_get_available_llms>},
    {"get_llm_model_status", CommandKind::Async, &on_pool<h_get_llm_model_status>},
    {"select_llm_model", CommandKind::Async, &on_pool<h_select_llm_model>},
};

}  // namespace

std::span<const Route> llm_routes() { return kLlmRoutes; }

}  // namespace kelvra::commands
