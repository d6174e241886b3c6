// The recogniser and audio settings with bodies of their own: the recogniser's parameters as
// one block, the signal-to-noise gate, the echo canceller's tuning and the speech locale.

#include <cmath>
#include <string>

#include "commands/settings_handlers.hpp"
#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "json/number_text.hpp"
#include "live/model_switch.hpp"
#include "models/model_services.hpp"

namespace kelvra::commands {
namespace {

// A float in its debug form: the shortest text, whole numbers with ".0".
std::string debug_f32(float v) {
  // NaN is answered here, so f32_text is never handed one.
  if (std::isnan(v)) return "NaN";
  return json::f32_text(v);
}

// The doubled braces print as single ones. Names sit in the format text and values in the argument
// list, matched only by position, so a new parameter has to be added at the same place in both.
std::string debug_params(const records::StreamingParams& p) {
  return fmt::format(
      "StreamingParams {{ decoding_method: {}, enable_endpoint: {}, rule1_min_trailing_silence: {}, "
      "rule2_min_trailing_silence: {}, rule3_min_utterance_length: {}, max_active_paths: {}, hotwords_score: {}, "
      "hotwords_enabled: {}, hotwords_list: {}, hotwords_mode: {}, hotwords_bpe_model_path: {} }}",
      core::debug_quoted(p.decoding_method), p.enable_endpoint, debug_f32(p.rule1_min_trailing_silence),
      debug_f32(p.rule2_min_trailing_silence), debug_f32(p.rule3_min_utterance_length), p.max_active_paths,
      debug_f32(p.hotwords_score), p.hotwords_enabled, core::debug_quoted(p.hotwords_list), core::debug_quoted(p.hotwords_mode),
      core::debug_quoted(p.hotwords_bpe_model_path));
}

}  // namespace

// Reads the stored preferences, not the running recogniser, so it answers what set_sherpa_params
// last stored even if that save failed.
records::StreamingParams get_sherpa_params(const SettingsState& st) { return state::streaming_params_from_prefs(st.prefs); }

// The whole block is replaced under one lock, which is released before the preferences are saved.
// The caller learns of no failure: a poisoned section is recovered, and a failed save is logged
// while the new values stay in memory.
void set_sherpa_params(const SettingsState& st, const records::StreamingParams& params) {
  core::log_info(kSettingsTarget, "[MAIN] set_sherpa_params: {}", debug_params(params));
  settings_detail::lenient_store(st.prefs.models,
                                 [&](state::ModelPrefs& m) { state::apply_streaming_params(m, params); });
  if (auto saved = state::persist_preferences(st.prefs); !saved) {
    core::log_error(kSettingsTarget, "[SETTINGS] Failed to save Sherpa params: {}", saved.error());
  }
}

// Both fields change under one lock, so no reader sees the new switch with the old threshold. A
// poisoned section returns its error before anything is saved. A failed save is returned as well,
// but the section already holds the new values by then.
core::TextResult<> set_snr_settings(const SettingsState& st, bool enabled, float threshold) {
  core::log_info(kSettingsTarget, "DEBUG: set_snr_settings command received. Enabled: {}, Threshold: {}", enabled,
                 display_f32(threshold));
  if (auto r = settings_detail::strict_store(st.prefs.vad,
                                             [&](state::VadPrefs& v) {
                                               v.snr_enabled = enabled;
                                               v.snr_threshold_db = threshold;
                                             });
      !r)
    return r;
  return save_preferences(st);
}

// Follows set_snr_settings: the four values are stored together under the audio section's lock,
// and the save runs only if that store succeeded.
core::TextResult<> set_aec_tuning(const SettingsState& st, const std::string& noise_suppression,
                          const std::string& echo_suppression, bool transient_suppressor, bool high_pass_filter) {
  core::log_info(kSettingsTarget, "[SETTINGS] set_aec_tuning: ns={}, es={}, ts={}, hp={}", noise_suppression,
                 echo_suppression, transient_suppressor, high_pass_filter);
  if (auto r = settings_detail::strict_store(st.prefs.audio,
                                             [&](state::AudioPrefs& a) {
                                               a.aec_noise_suppression = noise_suppression;
                                               a.aec_echo_suppression = echo_suppression;
                                               a.aec_transient_suppressor = transient_suppressor;
                                               a.aec_high_pass_filter = high_pass_filter;
                                             });
      !r)
    return r;
  return save_preferences(st);
}

// Stores the locale, reselects the speech model if the locale affects it, then saves. The store
// comes first so that the reselection finds the new locale. If the reselection fails, its error is
// returned before the save, and the locale stays changed in memory only. The parameters are taken
// by value because the coroutine outlives the call expression that starts it.
core::Task<core::TextResult<>> set_apple_locale(SettingsState st, std::string locale, SpeechModelReselect reselect) {
  core::log_info(kSettingsTarget, "[SETTINGS] set_apple_locale: {}", locale);
  if (auto r = settings_detail::strict_store(st.prefs.models, [&](state::ModelPrefs& m) { m.apple_locale = locale; });
      !r)
    co_return r;
  // The model's name is copied out in a block of its own, so that the slot's lock is released
  // before the co_await below instead of being held while the coroutine is suspended.
  std::optional<std::string> current;
  {
    auto guard = core::lock_or_text(st.current_model);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    current = **guard;
  }
  // All three must hold: a model is selected, it is the one that depends on the locale, and the
  // caller gave a way to reselect. With another model active, the locale is just stored and saved.
  if (current && *current == kLocaleSpeechModel && reselect) {
    auto task = reselect(std::string(kLocaleSpeechModel));
    auto selected = co_await std::move(task);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
  }
  // Saving runs through core::blocking, away from the coroutine's own flow. The lambda writes into
  // saved by reference, which holds because the coroutine frame keeps it until the awaited work is
  // done.
  core::TextResult<> saved;
  co_await core::blocking([&] { saved = save_preferences(st); });
  co_return saved;
}

namespace settings_detail {

void h_get_sherpa_params(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, get_sherpa_params(view.st));
}

// Lenient: a failed save is only logged.
void h_set_sherpa_params(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  auto params = arg<records::StreamingParams>(c, "params");
  if (!params) return reject(c.resolver, params.error());
  const SettingsView view(**owner);
  set_sherpa_params(view.st, *params);
  answer_null(c.resolver);
}

// Both arguments are read before the view is built, so a call with a bad argument changes nothing.
// The first failure is the one answered: with both missing, the page gets the error for enabled.
void h_set_snr_settings(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  auto enabled = arg<bool>(c, "enabled");
  if (!enabled) return reject(c.resolver, enabled.error());
  auto threshold = arg<float>(c, "threshold");
  if (!threshold) return reject(c.resolver, threshold.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_snr_settings(view.st, *enabled, *threshold));
}

// The arguments are checked before the application state here, so a call that lacks both is
// rejected for its argument. Nothing is stored until all four have been read.
void h_set_aec_tuning(Call& c) {
  auto noise = arg<std::string>(c, "noiseSuppression");
  if (!noise) return reject(c.resolver, noise.error());
  auto echo = arg<std::string>(c, "echoSuppression");
  if (!echo) return reject(c.resolver, echo.error());
  auto transient = arg<bool>(c, "transientSuppressor");
  if (!transient) return reject(c.resolver, transient.error());
  auto high_pass = arg<bool>(c, "highPassFilter");
  if (!high_pass) return reject(c.resolver, high_pass.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_aec_tuning(view.st, *noise, *echo, *transient, *high_pass));
}

// The platform offers no speech locales of its own.
void h_get_apple_locales(Call& c) { c.resolver.resolve("[]"); }

core::Task<void> h_set_apple_locale(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto locale = arg<std::string>(inv, args, "locale");
  if (!locale) co_return reject(inv.resolver, locale.error());
  auto owner = app_state_of(*app, inv.command);
  if (!owner) co_return reject(inv.resolver, owner.error());
  // owner and view live in the coroutine frame until the setter has finished. The setter's copy of
  // the settings state was built from them, so neither may be dropped before the co_await returns.
  const SettingsView view(**owner);
  // Left empty when no model services are registered, which makes set_apple_locale skip the
  // reselection. The lambda holds its own reference to the shell, so the shell outlives a running
  // model switch.
  SpeechModelReselect reselect;
  if (app->state().try_get<models::ModelServices>()) {
    reselect = [app](std::string id) { return live::switch_speech_model(app, std::move(id)); };
  }
  auto task = set_apple_locale(view.st, std::move(*locale), std::move(reselect));
  auto done = co_await std::move(task);
  answer(inv.resolver, done);
}

}  // namespace settings_detail

}  // namespace kelvra::commands
