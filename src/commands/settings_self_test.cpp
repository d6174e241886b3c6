// The settings self-test. Each check writes a test value into a copy of its preference
// section, reads it back and restores the copy; the live sections are only read, once, to
// make the copies, so no user change made meanwhile is lost and no test value is ever seen
// or saved by another thread. The round trip through the settings file uses a file of its
// own beside settings.json.

#include <cmath>
#include <cstdint>
#include <functional>
#include <system_error>
#include <type_traits>

#include "commands/settings.hpp"
#include "commands/settings_handlers.hpp"
#include "core/log.hpp"
#include "state/persistence.hpp"

namespace kelvra::commands {
namespace {

// It is joined to the folder of the settings file, so saving and removing it in round_trip leaves
// settings.json alone.
constexpr std::string_view kSelfTestFileName = "settings.selftest.json";

// A section copied from its slot: the four steps of a check (read, write the test value,
// read back, write the first value back) each work on the copy.
template <class Section>
struct Copy {
  Section value;
};

// A setting of a section. Most are members of the stored part the section derives from; the
// type is not deduced from the member, so those convert to the section's own.
template <class Section, class T>
using Member = std::type_identity_t<T Section::*>;

// The copy is made while the guard is held, and the lock is released on return, so the checks run
// without any lock. A poisoned section is recovered instead of reported, which is why the
// self-test has no error path at this point.
template <class Section>
Copy<Section> copy_of(const core::SharedSlot<Section>& slot) {
  auto guard = core::lock_or_recover(slot);
  return Copy<Section>{*guard};
}

// Returns the value read back and hands the first value out through before. The field is put back
// before the return, so several checks can share one copy in any order. With a field at 200 and a
// test value of 150, before becomes 200, the result is 150 and the field ends at 200 again.
template <class Section, class T>
T cycle(Copy<Section>& copy, Member<Section, T> field, const T& test_value, T& before) {
  before = copy.value.*field;
  copy.value.*field = test_value;
  T after = copy.value.*field;
  copy.value.*field = before;
  return after;
}

// The test value is the opposite of the current one, so the check means something whatever the
// user has set: a stored true gives before = true and after = false, which passes. A fixed test
// value could equal the stored one and prove nothing.
records::SettingsTestResult toggle(std::string name, auto& copy, auto field, std::string_view ok, std::string_view bad) {
  bool before = false;
  const bool after = cycle(copy, field, !(copy.value.*field), before);
  const bool passed = after != before;
  return {std::move(name), passed, std::string(passed ? ok : bad)};
}

// The success text and the expected text are separate because only the first carries a unit: a
// threshold check answers "Set to 150ms" when it passes, and "Expected 150, got 200" when 200 is
// read back.
records::SettingsTestResult value_result(std::string name, bool passed, const std::string& shown_ok,
                                         const std::string& expected, const std::string& got) {
  if (passed) return {std::move(name), true, "Set to " + shown_ok};
  return {std::move(name), false, "Expected " + expected + ", got " + got};
}

// Passes when the value read back is less than 0.001 away from the test value. A NaN read back
// fails, because a comparison with NaN is false.
template <class Section>
records::SettingsTestResult float_value(std::string name, Copy<Section>& copy, Member<Section, float> field, float test,
                                        const std::string& shown_ok) {
  float before = 0;
  const float after = cycle(copy, field, test, before);
  return value_result(std::move(name), std::fabs(after - test) < 0.001F, shown_ok, display_f32(test), display_f32(after));
}

template <class Section, class I>
records::SettingsTestResult integer_value(std::string name, Copy<Section>& copy, Member<Section, I> field, I test,
                                          std::string_view unit) {
  I before{};
  const I after = cycle(copy, field, test, before);
  return value_result(std::move(name), after == test, std::to_string(test) + std::string(unit), std::to_string(test),
                      std::to_string(after));
}

// The test text serves both as the shown and as the expected value, so the decoding check answers
// "Set to modified_beam_search".
template <class Section>
records::SettingsTestResult text_value(std::string name, Copy<Section>& copy, Member<Section, std::string> field,
                                       const std::string& test) {
  std::string before;
  const std::string after = cycle(copy, field, test, before);
  return value_result(std::move(name), after == test, test, test, after);
}

// Compares the text as stored, character for character, and parses nothing. The result names no
// values, which keeps the JSON out of the message.
template <class Section>
records::SettingsTestResult stored_json(std::string name, Copy<Section>& copy, Member<Section, std::string> field,
                                        const std::string& test) {
  std::string before;
  const std::string after = cycle(copy, field, test, before);
  const bool passed = after == test;
  return {std::move(name), passed, passed ? "Stored JSON correctly" : "JSON storage mismatch"};
}

// Builds the settings from the live preferences, not from the copies of the other checks, saves
// them to the test file and loads them back. The shortcut and the VAD flag stand for the whole:
// the check passes when both come back equal.
records::SettingsTestResult round_trip(const state::Preferences& prefs) {
  const std::string name = "Persistence Round-Trip";
  const auto path = state::settings_path().parent_path() / kSelfTestFileName;
  const records::PersistentSettings saved = state::build_persistent_settings(prefs);
  auto written = state::save_settings(saved, path);
  if (!written) {
    // A failed save may have left a file behind, so it is removed here too. The error_code form
    // does not throw when there is nothing to remove, and its outcome is ignored because the
    // save's error is what gets reported.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {name, false, "Save failed: " + written.error()};
  }
  const records::PersistentSettings loaded = state::load_settings(path);
  std::error_code ec;
  // The file goes only after it has been loaded, and before the comparison, so it is removed
  // whether the values match or not.
  std::filesystem::remove(path, ec);
  const bool same = loaded.current_shortcut == saved.current_shortcut && loaded.vad_enabled == saved.vad_enabled;
  return {name, same, same ? "Save and load successful" : "Loaded values don't match saved"};
}

}  // namespace

// Each section is copied under its own lock, one after the other, so no two section locks are held
// together here. The results keep the order of the calls below.
records::SettingsTestReport run_settings_tests(const SettingsState& st) {
  using state::AudioPrefs;
  using state::GeneralPrefs;
  using state::ModelPrefs;
  using state::VadPrefs;
  auto vad = copy_of(st.prefs.vad);
  auto audio = copy_of(st.prefs.audio);
  auto models = copy_of(st.prefs.models);
  auto general = copy_of(st.prefs.general);

  records::SettingsTestReport report;
  auto& r = report.results;
  r.push_back(toggle("VAD Enabled Toggle", vad, &VadPrefs::vad_enabled, "Successfully toggled VAD state",
                     "Failed to toggle VAD state"));
  r.push_back(integer_value("VAD Threshold", vad, &VadPrefs::vad_threshold_ms, std::uint32_t{150}, "ms"));
  r.push_back(float_value("VAD Sensitivity", vad, &VadPrefs::vad_sensitivity, 0.75F, fmt::format("{:.2f}", 0.75F)));
  constexpr std::string_view kOk = "Successfully toggled";
  constexpr std::string_view kBad = "Failed to toggle";
  r.push_back(toggle("Turn Detection Toggle", models, &ModelPrefs::turn_detection_enabled, kOk, kBad));
  r.push_back(toggle("Force Endpoint Reset", models, &ModelPrefs::force_endpoint_reset, kOk, kBad));
  r.push_back(text_value("Decoding Method", models, &ModelPrefs::decoding_method, "modified_beam_search"));
  r.push_back(toggle("Enable Endpoint", models, &ModelPrefs::enable_endpoint, kOk, kBad));
  r.push_back(float_value("Rule 1 Trailing Silence", models, &ModelPrefs::rule1_min_trailing_silence, 3.0F,
                          display_f32(3.0F) + "s"));
  r.push_back(integer_value("Max Active Paths", models, &ModelPrefs::max_active_paths, std::int32_t{8}, ""));
  r.push_back(toggle("SNR Enabled Toggle", vad, &VadPrefs::snr_enabled, kOk, kBad));
  r.push_back(float_value("SNR Threshold", vad, &VadPrefs::snr_threshold_db, -40.0F, display_f32(-40.0F) + "dB"));
  r.push_back(toggle("VoiceIO Dictation Toggle", audio, &AudioPrefs::enable_voice_io_dictation, kOk, kBad));
  r.push_back(toggle("Convert Numbers Toggle", models, &ModelPrefs::convert_numbers_enabled, kOk, kBad));
  r.push_back(toggle("Hotwords Enabled Toggle", models, &ModelPrefs::hotwords_enabled, kOk, kBad));
  r.push_back(float_value("Hotwords Score", models, &ModelPrefs::hotwords_score, 2.5F, display_f32(2.5F)));
  r.push_back(stored_json("Shortcuts JSON", general, &GeneralPrefs::shortcuts,
                          R"([{"key":"test","action":"test_action"}])"));
  r.push_back(stored_json("Voice Commands JSON", general, &GeneralPrefs::voice_commands, R"({"testCmd":true})"));
  {
    // The microphone is an optional text, which text_value does not take, so cycle is called
    // directly. The value read back is tested for presence before it is compared, and an empty one
    // counts as a mismatch.
    std::optional<std::string> before;
    const auto after = cycle(audio, &AudioPrefs::selected_microphone,
                             std::optional<std::string>("Test Microphone Device"), before);
    const bool passed = after && *after == "Test Microphone Device";
    r.push_back({"Selected Microphone", passed, passed ? "Set device name correctly" : "Device name mismatch"});
  }
  r.push_back(text_value("Linux Audio Method", audio, &AudioPrefs::linux_audio_capture_method, "pipewire"));
  r.push_back(round_trip(st.prefs));

  // The conditional picks the counter itself, not its value, so each result raises exactly one of
  // the two, and passed plus failed equals total. With one failure among the 20 checks the log
  // reads "19/20 passed, 1 failed".
  for (const auto& result : r) (result.passed ? report.passed : report.failed) += 1;
  report.total = r.size();
  core::log_info(kSettingsTarget, "[Settings Tests] Completed: {}/{} passed, {} failed", report.passed, report.total,
                 report.failed);
  return report;
}

namespace settings_detail {

// A failed check is still a normal answer, carried in the report; the call is rejected only when
// the application state cannot be had.
void h_run_settings_tests(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  answer(c.resolver, run_settings_tests(view.st));
}

}  // namespace settings_detail

}  // namespace kelvra::commands
