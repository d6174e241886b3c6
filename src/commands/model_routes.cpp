// The page commands of the speech models and of the model downloads: their adapters (each
// reads its arguments and state, runs the body and answers once) and their route table. The
// bodies are in model.cpp, configured_model.cpp, offline_inference.cpp, llm_file_download.cpp
// and, for the switch itself, live/model_switch.cpp.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "commands/llm.hpp"
#include "commands/llm_file_download.hpp"
#include "commands/model.hpp"
#include "commands/offline_inference.hpp"
#include "core/error.hpp"
#include "core/json_string.hpp"
#include "core/slot.hpp"
#include "live/model_switch.hpp"
#include "llm/llm_catalogue.hpp"
#include "models/artefacts.hpp"
#include "models/model_updates.hpp"
#include "models/registry.hpp"
#include "models/vendor_lists.hpp"
#include "paths/app_paths.hpp"
#include "platform/path_text.hpp"
#include "records/model_catalogue.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::commands {
namespace {

using Json = nlohmann::json;

// Rejection text of the handlers that look AppState up with try_get themselves: the probe, the
// offline load and the offline transcription.
constexpr std::string_view kNoModelsState = "no state of type AppState has been registered";

// Gives a text result its single answer: the value goes out through answer_string, an error as a
// rejection with its text. A handler that calls this must not answer again.
void answer_text(const shell::Resolver& r, const core::TextResult<std::string>& result) {
  if (result) answer_string(r, *result);
  else reject(r, result.error());
}

// The switch's context, or nothing with the call rejected.
std::optional<live::ModelContext> context_for(const std::shared_ptr<shell::Shell>& app, const shell::Invocation& inv) {
  auto ctx = live::model_context(app);
  // By the time an empty context is returned the rejection has been sent, so a caller only leaves
  // with co_return. A second answer there would break the rule of one answer for each invocation.
  if (!ctx) reject(inv.resolver, state_not_managed("state", inv.command, "AppState"));
  return ctx;
}

// ---- the installed models ----

// Called like the synchronous commands, but answers from a task of its own: the models
// folder is read on the blocking pool.
core::Task<void> h_get_models(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json) {
  // Both locals live in the coroutine's frame, which stays in place while the blocking work runs,
  // so the lambda may fill the list by reference.
  std::vector<recognizers::ModelInfo> list;
  std::optional<std::string> failure;
  try {
    co_await core::blocking([&] { list = get_models(); });
  } catch (const std::exception& e) {
    // The exception's text is kept and turned into the rejection after the handler. An exception
    // saying "disk" reaches the page as "Task join error: disk", and the list is then not sent at
    // all.
    failure = e.what();
  }
  if (failure) co_return reject(inv.resolver, "Task join error: " + *failure);
  answer(inv.resolver, list);
}

void h_delete_model(Call& c) {
  // The argument is checked before the state, so a call that lacks modelId is told so even when
  // AppState is missing too.
  auto id = arg<std::string>(c, "modelId");
  if (!id) return reject(c.resolver, id.error());
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, delete_model(*id, (*st)->current_model, *c.owner));
}

void h_cancel_download(Call& c) {
  // Cancelling with no download under way is answered as a success, because cancel_download treats
  // empty slots as nothing to do.
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  answer(c.resolver, cancel_download(**st));
}

// Whether the standalone transcriber is loaded.
void h_is_model_ready(Call& c) {
  auto st = app_state_of(c);
  if (!st) return reject(c.resolver, st.error());
  // The lock guard is a temporary that ends with this statement, so the slot is already free when
  // the answer is sent. During a model switch the slot is empty for a while and the answer is
  // false.
  bool ready = *core::lock_or_recover((*st)->transcriber) != nullptr;
  answer(c.resolver, ready);
}

// ---- selection, installation and updates ----

core::Task<void> h_select_model(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  // The order here is the pattern for the handlers with arguments: arguments first, then the
  // context, then the body. A failure at either of the first two steps has been answered before
  // the handler leaves.
  auto id = arg<std::string>(inv, args, "modelId");
  if (!id) co_return reject(inv.resolver, id.error());
  auto ctx = context_for(app, inv);
  if (!ctx) co_return;
  // The context and the id are moved into the task, so neither may be read in this handler after
  // this line.
  auto task = live::select_model(std::move(*ctx), std::move(*id));
  answer_text(inv.resolver, co_await std::move(task));
}

// The page names no model here; the body finds the id from the state it gets through the context.
core::Task<void> h_reload_main_transcriber(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  auto ctx = context_for(app, inv);
  if (!ctx) co_return;
  auto task = live::reload_main_transcriber(std::move(*ctx));
  answer_text(inv.resolver, co_await std::move(task));
}

core::Task<void> h_select_tolva_model(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  // The whole model record comes from the page and is decoded before any state is touched, so a
  // malformed record ends the command with no download or switch begun.
  auto model = arg<records::TolvaModel>(inv, args, "model");
  if (!model) co_return reject(inv.resolver, model.error());
  auto ctx = context_for(app, inv);
  if (!ctx) co_return;
  auto task = select_tolva_model(std::move(*ctx), std::move(*model));
  answer(inv.resolver, co_await std::move(task));
}

core::Task<void> h_apply_model_update(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  // The update record carries both the identity of the installed model and the complete new entry,
  // so the body needs no further lookup in a list to learn what replaces what.
  auto update = arg<records::ModelUpdate>(inv, args, "update");
  if (!update) co_return reject(inv.resolver, update.error());
  auto ctx = context_for(app, inv);
  if (!ctx) co_return;
  auto task = apply_model_update(std::move(*ctx), std::move(*update));
  answer(inv.resolver, co_await std::move(task));
}

// Uses neither the shell nor AppState, so this handler has no rejection for a missing state.
core::Task<void> h_check_model_updates(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json) {
  auto task = models::check_model_updates();
  auto updates = co_await std::move(task);
  answer(inv.resolver, updates);
}

core::Task<void> h_fetch_tolva_languages(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json) {
  auto task = models::fetch_tolva_languages();
  auto languages = co_await std::move(task);
  // The result is unwrapped here, so the page receives the bare list on success and the error's
  // text otherwise.
  if (!languages) co_return reject(inv.resolver, languages.error());
  answer(inv.resolver, *languages);
}

core::Task<void> h_fetch_tolva_models(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json args) {
  // The language is required. Without it the handler rejects before a request for the list is
  // started.
  auto language = arg<std::string>(inv, args, "languageIso");
  if (!language) co_return reject(inv.resolver, language.error());
  auto task = models::fetch_tolva_models(std::move(*language));
  auto list = co_await std::move(task);
  if (!list) co_return reject(inv.resolver, list.error());
  answer(inv.resolver, *list);
}

core::Task<void> h_download_offline_model(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  // Takes the same record as h_select_tolva_model but hands it to another body, which fetches the
  // offline counterpart and does not change the active model.
  auto model = arg<records::TolvaModel>(inv, args, "model");
  if (!model) co_return reject(inv.resolver, model.error());
  auto ctx = context_for(app, inv);
  if (!ctx) co_return;
  auto task = download_offline_model(std::move(*ctx), std::move(*model));
  answer(inv.resolver, co_await std::move(task));
}

// ---- diarization ----

// The diarization files' sources as the settings name them, or nothing with the call rejected.
std::optional<models::ProvisioningSources> diarization_sources_for(const std::shared_ptr<shell::Shell>& app,
                                                                   const shell::Invocation& inv) {
  auto state = app_state_of(*app, inv.command);
  if (!state) {
    reject(inv.resolver, state.error());
    return std::nullopt;
  }
  // The guard lives until the function returns, and diarization_sources reads the settings under
  // it. Keeping this in an ordinary function means the lock is released before a caller reaches
  // its first co_await.
  auto prefs = core::lock_or_text((*state)->prefs_models);
  if (!prefs) {
    reject(inv.resolver, prefs.error());
    return std::nullopt;
  }
  return diarization_sources(**prefs);
}

core::Task<void> h_download_diarization_model(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  // The sources are read once, before the download starts. An empty result has been rejected
  // already, so the handler only leaves.
  auto sources = diarization_sources_for(app, inv);
  if (!sources) co_return;
  auto task = download_diarization_model(app, std::move(*sources));
  answer(inv.resolver, co_await std::move(task));
}

// The file dialog for a .onnx file, then its installation: true once installed, false when the
// dialog was cancelled.
core::Task<void> h_install_diarization_model(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  // Read before the dialog opens, so settings that cannot be read are reported before the user has
  // chosen a file.
  auto sources = diarization_sources_for(app, inv);
  if (!sources) co_return;
  auto pick_task = pick_offline_file(app, PickerKind::DiarizationModel);
  auto chosen = co_await std::move(pick_task);
  // resolve takes finished JSON text, so these letters arrive as the boolean false and not as a
  // string. The cast drops resolve's result to let the co_return end the coroutine with no value.
  if (!chosen) co_return (void)inv.resolver.resolve("false");
  auto task = install_diarization_model(app, std::move(*chosen), std::move(*sources));
  auto installed = co_await std::move(task);
  if (!installed) co_return reject(inv.resolver, installed.error());
  inv.resolver.resolve("true");
}

// Whether the diarization model file is in the models folder.
core::Task<void> h_get_diarization_model_status(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json) {
  bool present = false;
  co_await core::blocking([&] {
    std::error_code ec;
    // The error_code form returns false where the other form would throw, so a missing folder or
    // an unreadable path is answered as "not present" and not as a failure.
    present = std::filesystem::is_regular_file(models::artefact_path(models::ArtefactKind::DiarizationModel), ec);
  });
  inv.resolver.resolve(present ? "true" : "false");
}

// Removes the installed diarization model; meetings go on without speaker labels.
core::Task<void> h_delete_diarization_model(std::shared_ptr<shell::Shell>, shell::Invocation inv, Json) {
  // Starts as a success and is overwritten on the blocking pool with the outcome of the removal,
  // which answer then sends as it is.
  core::TextResult<> removed;
  co_await core::blocking([&] { removed = models::remove_diarization_model_file(); });
  answer(inv.resolver, removed);
}

// ---- language-model files ----

core::Task<void> h_download_llm_model(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto id = arg<std::string>(inv, args, "modelId");
  if (!id) co_return reject(inv.resolver, id.error());
  auto owner = app_state_of(*app, inv.command);
  if (!owner) co_return reject(inv.resolver, owner.error());
  std::string translation_repository;
  {
    // The guard is confined to this block, so the settings are unlocked before the download is
    // awaited. Only the copied repository name leaves the block.
    auto prefs = core::lock_or_text((*owner)->prefs_models);
    if (!prefs) co_return reject(inv.resolver, prefs.error());
    translation_repository = (*prefs)->translation_model_repository;
  }
  // The state pointer is moved into the slots here, so the settings have to be read above; owner
  // must not be used from this line on.
  auto task = models::download_llm_model(app, llm_download_slots(std::move(*owner)), std::move(*id),
                                         llm_file_lookup(paths::app_data_dir(), std::move(translation_repository)));
  auto done = co_await std::move(task);
  answer(inv.resolver, done);
}

// The file dialog for a .gguf file, then its installation as the model's file: true once
// installed, false when the dialog was cancelled.
core::Task<void> h_install_llm_model(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto id = arg<std::string>(inv, args, "modelId");
  if (!id) co_return reject(inv.resolver, id.error());
  // An unknown id is refused before the dialog opens.
  if (!llm::find_llm_model(*id)) co_return reject(inv.resolver, fmt::format("Unknown model ID: {}", *id));
  auto pick_task = pick_offline_file(app, PickerKind::LanguageModel);
  auto chosen = co_await std::move(pick_task);
  if (!chosen) co_return (void)inv.resolver.resolve("false");
  core::TextResult<> installed;
  // The file work runs on the blocking pool. The id and the chosen path are captured by reference,
  // which holds because this frame waits for the work to end.
  co_await core::blocking([&] { installed = install_llm_model(*id, *chosen, paths::app_data_dir()); });
  if (!installed) co_return reject(inv.resolver, installed.error());
  inv.resolver.resolve("true");
}

// ---- offline inference ----

// The file dialog of the kind: the chosen path, or null when it was cancelled.
template <PickerKind Kind>
core::Task<void> h_pick(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json) {
  // The kind is a template parameter, so each instance has the plain handler signature the route
  // table stores, and the page passes no argument to choose the dialog.
  auto task = pick_offline_file(app, Kind);
  auto chosen = co_await std::move(task);
  // A path has to be quoted and escaped by json_string because resolve takes raw JSON: a file
  // a.wav is sent as "a.wav" in quotes, a cancelled dialog as the bare word null.
  inv.resolver.resolve(chosen ? core::json_string(platform::path_bytes(*chosen)) : std::string("null"));
}

core::Task<void> h_probe_offline_models(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto id = arg<std::string>(inv, args, "modelId");
  if (!id) co_return reject(inv.resolver, id.error());
  auto state = app->state().try_get<app_state::AppState>();
  if (!state) co_return reject(inv.resolver, kNoModelsState);
  std::string result;
  // The local state pointer keeps AppState alive while the blocking pool works on the reference.
  // The returned text is resolved unquoted, so it has to be JSON already.
  co_await core::blocking([&] { result = probe_offline_models_in_downloads(*state, *id); });
  inv.resolver.resolve(std::move(result));
}

core::Task<void> h_load_offline_model(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  auto model = arg<std::string>(inv, args, "modelPath");
  if (!model) co_return reject(inv.resolver, model.error());
  // Two levels are kept apart: a failed optional_arg is rejected here, while whatever it holds
  // otherwise is passed on for the loader to handle.
  auto silero = optional_arg<std::string>(inv, args, "sileroPath");
  if (!silero) co_return reject(inv.resolver, silero.error());
  auto state = app->state().try_get<app_state::AppState>();
  if (!state) co_return reject(inv.resolver, kNoModelsState);
  auto task = load_offline_model(state, std::move(*model), std::move(*silero));
  answer_text(inv.resolver, co_await std::move(task));
}

core::Task<void> h_transcribe_wav_offline(std::shared_ptr<shell::Shell> app, shell::Invocation inv, Json args) {
  // Both arguments are checked before the state is looked up, so of several problems the page
  // hears of wavPath first, then sileroPath, then the missing state.
  auto wav = arg<std::string>(inv, args, "wavPath");
  if (!wav) co_return reject(inv.resolver, wav.error());
  auto silero = optional_arg<std::string>(inv, args, "sileroPath");
  if (!silero) co_return reject(inv.resolver, silero.error());
  auto state = app->state().try_get<app_state::AppState>();
  if (!state) co_return reject(inv.resolver, kNoModelsState);
  auto task = transcribe_wav_offline(state, std::move(*wav), std::move(*silero));
  auto result = co_await std::move(task);
  if (!result) co_return reject(inv.resolver, result.error());
  // The result is a structure, so offline_result_json turns it into the JSON text that resolve
  // expects.
  inv.resolver.resolve(offline_result_json(*result));
}

// Maps the name the page calls to the kind of dispatch and the handler. The kind does not follow
// from the handler's form: h_get_models is a coroutine but is listed as Sync. A new handler in
// this file can be reached through this table only once it has a row here.
const Route kModelRoutes[] = {
    {"cancel_download", CommandKind::Sync, &h_cancel_download},
    {"delete_model", CommandKind::Sync, &h_delete_model},
    {"get_models", CommandKind::Sync, &h_get_models},
    {"is_model_ready", CommandKind::Sync, &h_is_model_ready},
    {"apply_model_update", CommandKind::Async, &h_apply_model_update},
    {"check_model_updates", CommandKind::Async, &h_check_model_updates},
    {"download_diarization_model", CommandKind::Async, &h_download_diarization_model},
    {"install_diarization_model", CommandKind::Async, &h_install_diarization_model},
    {"delete_diarization_model", CommandKind::Async, &h_delete_diarization_model},
    {"get_diarization_model_status", CommandKind::Async, &h_get_diarization_model_status},
    {"download_llm_model", CommandKind::Async, &h_download_llm_model},
    {"install_llm_model", CommandKind::Async, &h_install_llm_model},
    {"download_offline_model", CommandKind::Async, &h_download_offline_model},
    {"fetch_tolva_languages", CommandKind::Async, &h_fetch_tolva_languages},
    {"fetch_tolva_models", CommandKind::Async, &h_fetch_tolva_models},
    {"load_offline_model", CommandKind::Async, &h_load_offline_model},
    {"pick_audio_file", CommandKind::Async, &h_pick<PickerKind::Audio>},
    {"pick_model_file", CommandKind::Async, &h_pick<PickerKind::Model>},
    {"pick_silero_file", CommandKind::Async, &h_pick<PickerKind::Silero>},
    {"pick_wav_file", CommandKind::Async, &h_pick<PickerKind::Wav>},
    {"probe_offline_models_in_downloads", CommandKind::Async, &h_probe_offline_models},
    {"reload_main_transcriber", CommandKind::Async, &h_reload_main_transcriber},
    {"select_model", CommandKind::Async, &h_select_model},
    {"select_tolva_model", CommandKind::Async, &h_select_tolva_model},
    {"transcribe_wav_offline", CommandKind::Async, &h_transcribe_wav_offline},
};

}  // namespace

// The span points at a static array, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const Route> model_routes() { return kModelRoutes; }

}  // namespace kelvra::commands
