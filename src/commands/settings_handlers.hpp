#pragma once
// What the settings area's files share: how a setter stores into a preference section and
// saves, the settings view of the application state that a handler builds for its call, and
// the handlers that the one route table (settings.cpp, beside the settings table and its
// generic setter) names. Each handler sits beside its body in the file of its concern:
// settings_speech.cpp (the recogniser and audio settings), settings_assistant.cpp (the
// language model, the cloud provider, prompts, translation and meetings), settings_desktop.cpp
// (the shortcut, the softphone, addresses and access codes), settings_store.cpp (saving and
// the transcriber's slot) and settings_self_test.cpp.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "commands/route.hpp"
#include "commands/settings.hpp"
#include "core/error.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"

namespace kelvra::commands::settings_detail {

// A strict setter's store: a poisoned section answers its text and changes nothing.
template <class Section, class Store>
core::TextResult<> strict_store(const core::SharedSlot<Section>& slot, Store&& store) {
  auto guard = core::lock_or_text(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  store(**guard);
  return {};
}

// A lenient setter's store: a poisoned section is recovered and stored into.
template <class Section, class Store>
void lenient_store(const core::SharedSlot<Section>& slot, Store&& store) {
  auto guard = core::lock_or_recover(slot);
  store(*guard);
}

// A lenient setter's save: a failure is logged under the setting's name.
void lenient_save(const SettingsState& st, std::string_view what);

// The settings view of the application state for one call, its live changes going to the
// recogniser of the transcriber slot.
struct SettingsView {
  explicit SettingsView(app_state::AppState& app)
      : probe(app.transcriber), st{app.preferences(), app.current_model, probe} {}
  SettingsView(const SettingsView&) = delete;
  SettingsView& operator=(const SettingsView&) = delete;

  SlotTranscriberProbe probe;
  const SettingsState st;
};

// A strict getter of one text, answered as a JSON string.
template <core::TextResult<std::string> (*Get)(const SettingsState&)>
void h_get_text(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  auto text = Get(view.st);
  if (!text) return reject(c.resolver, text.error());
  answer_string(c.resolver, *text);
}

// settings_speech.cpp
void h_get_sherpa_params(Call& c);
void h_set_sherpa_params(Call& c);
void h_set_snr_settings(Call& c);
void h_set_aec_tuning(Call& c);
void h_get_apple_locales(Call& c);
core::Task<void> h_set_apple_locale(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args);

// settings_assistant.cpp
void h_set_translation_languages(Call& c);
void h_set_custom_prompts(Call& c);
void h_set_default_meeting_pipeline(Call& c);
void h_set_cloud_config(Call& c);
void h_get_llm_gpu_settings(Call& c);
void h_set_llm_gpu_settings(Call& c);
void h_set_performance_setup_complete(Call& c);
void h_set_performance_profile(Call& c);

// settings_desktop.cpp
void h_get_current_shortcut(Call& c);
void h_set_global_shortcut(Call& c);
void h_check_experimental_password(Call& c);
void h_set_nuvrel_integration(Call& c);
void h_trigger_nuvrel_detection(Call& c);
core::Task<void> h_open_url(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args);

// settings_store.cpp, settings_self_test.cpp
void h_save_preferences(Call& c);
void h_run_settings_tests(Call& c);

}  // namespace kelvra::commands::settings_detail
