// Saving the settings, the transcriber's slot as the setters reach the running recogniser,
// and the texts that several settings files write.

#include <charconv>
#include <cmath>

#include "commands/settings_handlers.hpp"
#include "core/log.hpp"
#include "recognizers/transcriber.hpp"

namespace kelvra::commands {

// Gives the shortest digits that read back as the same float, without an exponent: 3.0 becomes "3"
// and -40.0 becomes "-40". The buffer is large enough because the largest float takes 39 digits.
std::string display_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

SlotTranscriberProbe::SlotTranscriberProbe(TranscriberSlot slot) : slot_(std::move(slot)) {}

// Never waits: a busy, poisoned or empty slot, or a transcriber without a recogniser, answers
// false and fn is not called. The slot stays held while fn runs.
bool SlotTranscriberProbe::try_with_recognizer(const std::function<void(recognizers::SpeechRecognizer&)>& fn) {
  auto guard = slot_->try_acquire();
  if (!guard || slot_->poisoned() || !**guard) return false;
  recognizers::SpeechRecognizer* recognizer = (**guard)->recognizer.get();
  if (recognizer == nullptr) return false;
  fn(*recognizer);
  return true;
}

// False can also mean that the slot is busy at the moment. Unlike try_with_recognizer, it does not
// ask for a recogniser.
bool SlotTranscriberProbe::transcriber_active() {
  auto guard = slot_->try_acquire();
  return guard && !slot_->poisoned() && **guard != nullptr;
}

core::TextResult<> save_preferences(const SettingsState& st) { return state::persist_preferences(st.prefs); }

// Searching and adding share one lock, so two callers cannot both add the same code. It does not
// save; that is left to the caller.
void add_supported_language(const state::Preferences& prefs, const std::string& code) {
  auto g = core::lock_or_recover(prefs.general);
  for (const auto& existing : g->supported_languages) {
    if (existing == code) return;
  }
  core::log_info(kSettingsTarget, "[SETTINGS] Adding {} to supported languages", code);
  g->supported_languages.push_back(code);
}

namespace settings_detail {

void lenient_save(const SettingsState& st, std::string_view what) {
  if (auto saved = state::persist_preferences(st.prefs); !saved) {
    core::log_error(kSettingsTarget, "[SETTINGS] Failed to save {}: {}", what, saved.error());
  }
}

void h_save_preferences(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, save_preferences(view.st));
}

}  // namespace settings_detail

}  // namespace kelvra::commands
