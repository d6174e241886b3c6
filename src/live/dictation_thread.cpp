#include "live/dictation_thread.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app_state/always_on_state.hpp"
#include "app_state/app_state.hpp"
#include "audio/audio_recorder.hpp"
#include "audio/microphone_watch.hpp"
#include "audio/recording_service.hpp"
#include "core/ascii_text.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "core/utf8.hpp"
#include "json/record.hpp"
#include "live/always_on.hpp"
#include "live/dictation.hpp"
#include "live/dictation_text.hpp"
#include "live/mode_helpers.hpp"
#include "live/voice_commands.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "records/settings_parts.hpp"
#include "state/preferences.hpp"
#include "text_processing/markers.hpp"
#include "text_processing/text_processing.hpp"
#include "typing/streaming_typer.hpp"
#include "window-shell/shell.hpp"

namespace kelvra::live {

namespace {

using namespace std::chrono_literals;
using app_state::AppState;

constexpr auto kAudioWait = 100ms;
// How long a partial result's words must stand unchanged, in audio, before they are typed
// (see PartialHold): long enough for most of the engine's revisions of its newest words,
// short enough that a sentence's last word is on screen soon after the speech ends.
constexpr std::uint32_t kPartialHoldMs = 100;

std::size_t hold_batches(std::uint32_t batch_ms) {
  return batch_ms == 0 ? 1 : std::max<std::size_t>(1, (kPartialHoldMs + batch_ms - 1) / batch_ms);
}

// Every run of white space made one space, the ends trimmed.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : core::ascii_trim(s)) {
    if (core::is_ascii_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

void remove_all(std::string& s, std::string_view what) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

float level_db(std::span<const float> samples) {
  if (samples.empty()) return -100.0F;
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  return rms > 1e-9 ? static_cast<float>(20.0 * std::log10(rms)) : -100.0F;
}

// Room the audio buffers keep between cycles.
constexpr std::size_t kDrainKept = 4096;
constexpr std::size_t kFeedKept = 16000;

// A cycle that comes late (the thread waited behind typing) takes seconds of audio at once:
// the room that took goes back, so that the longest wait does not set what the session holds
// from then on. Only for an empty buffer.
void give_back_room(std::vector<float>& v, std::size_t kept) {
  if (!v.empty() || v.capacity() <= kept) return;
  std::vector<float> fresh;
  fresh.reserve(kept);
  v.swap(fresh);
}

// The state of one session that lives on the thread.
class Session {
 public:
  explicit Session(DictationThreadInputs& in)
      : in_(in), s_(*in.state), app_(*in.app), hold_(hold_batches(in.batch_ms)) {
    drain_.reserve(kDrainKept);
    feed_.reserve(kFeedKept);
  }

  // The last cycle, after the stop: no wait, and whatever audio is left goes to the
  // recogniser even when it is less than a batch, so that the final it gives is typed and
  // joins the session text before the stop flushes the stream.
  void cycle(bool last = false);
  ProcessingResult finish();

 private:
  void check_capture(audio::AudioRecorder& recorder);
  void handle_result(recognizers::PoolStream& stream, const recognizers::AcceptResult& accepted);
  void typing_path(const std::string& processed, bool has_final);
  void settle_partial();
  void type_partial(const std::string& segment);
  void commit(const std::string& segment);
  void post_edit(ScreenEdit edit);
  // Erases what the current segment has typed (its separator too) while it is still the
  // segment on screen.
  void erase_segment_screen();
  void post(std::move_only_function<void()> job) { (void)app_.post(std::move(job)); }
  void refresh_shortcuts(const std::string& json);

  DictationThreadInputs& in_;
  AppState& s_;
  shell::Shell& app_;
  std::vector<float> drain_;
  std::vector<float> feed_;
  std::optional<std::string> shortcuts_json_;
  std::vector<records::Shortcut> shortcuts_;
  std::string previous_cycle_;
  std::string previous_segment_;
  PartialHold hold_;
  VoiceTriggerAccumulator accumulator_;
  audio::MicrophoneWatch microphone_;
  bool capture_lost_ = false;
};

void Session::cycle(bool last) {
  // 1. Wait for fresh audio, at most 100 ms.
  if (in_.audio_wait && !last) {
    std::unique_lock wait(in_.audio_wait->mutex);
    in_.audio_wait->cv.wait_for(wait, kAudioWait);
  }
  // 2–3. The recorder is held for the whole cycle.
  auto recorder = core::lock_or_recover(s_.recorder);
  if (!*recorder) return;
  check_capture(**recorder);
  const std::uint32_t rate = (*recorder)->sample_rate();
  drain_.clear();
  give_back_room(drain_, kDrainKept);
  (*recorder)->drain_into(drain_);
  if (drain_.empty() && !(last && !feed_.empty())) return;
  // 4.
  append_capped(feed_, drain_);
  const std::size_t appended = std::min(drain_.size(), feed_.size());
  // 5. The gate silences what the recogniser gets, never the recording.
  if (!drain_.empty()) {
    auto vad = core::lock_or_err(s_.prefs_vad);
    if (vad && (*vad)->snr_enabled && level_db(drain_) < (*vad)->snr_threshold_db) {
      std::fill(feed_.end() - static_cast<std::ptrdiff_t>(appended), feed_.end(), 0.0F);
    }
  }
  // 6.
  if (!drain_.empty()) {
    auto service = core::lock_or_recover(s_.recording_service);
    if (*service) (void)(*service)->push_samples(drain_, {});
  }
  // 7. The pool is held for the rest of the cycle.
  auto pool = core::lock_or_recover(s_.pool);
  recognizers::PoolStream* stream = pool->get_stream_mut(std::string(kDictationStream));
  if (stream == nullptr || !stream->recognizer) return;
  // 8.
  const std::size_t batch = static_cast<std::size_t>(rate) * in_.batch_ms / 1000;
  if (feed_.empty() || (feed_.size() < batch && !last)) return;
  auto accepted = stream->recognizer->accept_waveform(rate, feed_);
  feed_.clear();
  give_back_room(feed_, kFeedKept);
  if (!accepted) return;
  handle_result(*stream, *accepted);
}

// Nothing is captured any more (the device went away or the system suspended it): the mode
// ends and says why, rather than go on dictating into silence.
void Session::check_capture(audio::AudioRecorder& recorder) {
  if (capture_lost_) return;
  auto change = microphone_.check(recorder);
  if (!change) return;
  std::optional<std::string> message = capture_loss_message(*change);
  if (!message) return;
  capture_lost_ = true;
  core::log_error(kDictationTarget, "[Dictation] The microphone stopped: {}",
                  change->detail.empty() ? std::string_view("suspended") : std::string_view(change->detail));
  auto ending = core::spawn([app = in_.app, message = std::move(*message)]() {
    return end_dictation_after_capture_loss(app, message);
  });
  (void)ending;
}

// The recogniser's answer: the transcript event, a voice trigger, the listening phase,
// typing and the end-of-turn check. Runs with the recorder and the pool held.
void Session::handle_result(recognizers::PoolStream& stream, const recognizers::AcceptResult& accepted) {
  // 9.
  const bool has_final = accepted.final_text.has_value();
  std::string text;
  if (has_final) {
    text = *accepted.final_text;
    core::log_info(kDictationTarget, "Final: '{}'", text);
  } else if (auto current = stream.recognizer->current_text()) {
    text = std::move(*current);
  }
  if (!accepted.events.empty()) {
    if (!text.empty()) text += ' ';
    text += accepted.events;
  }
  // 10. A batch that changed nothing may still let the held words of the partial stand.
  if (text.empty() || (text == previous_cycle_ && !has_final && accepted.events.empty())) {
    settle_partial();
    return;
  }
  previous_cycle_ = text;
  // 11.
  std::string processed = text;
  if (core::lock_or_recover(s_.prefs_models)->convert_numbers_enabled) {
    const std::string language = *core::lock_or_recover(s_.current_model_language);
    processed = text_processing::post_process(text, true, language);
  }
  (void)app_.emit_all(events::kTranscriptUpdate, core::json_string(processed));
  // 12.
  if (const auto trigger = has_final ? voice_trigger_step(s_, app_, accumulator_, previous_segment_, processed)
                                     : std::nullopt) {
    // The trigger's words that its partials typed go now, while this segment still holds
    // them; after the trigger nothing of them is left for a later segment to erase wherever
    // the focus has gone.
    erase_segment_screen();
    act_on_voice_trigger(in_.app, *trigger);
    return;
  }
  // 13.
  const AlwaysOnState phase = *core::lock_or_recover(s_.always_on_state);
  if (phase == AlwaysOnState::Listening) {
    listening_timeout_step(s_, app_);
    return;
  }
  // 14. Typing is held through the typing path and the end-of-turn check.
  auto typing = core::lock_or_recover(s_.typing_active);
  if (*typing) typing_path(processed, has_final);
  // 15.
  std::string rest = text;
  remove_all(rest, "<VAD>");
  remove_all(rest, "<ENDPOINT>");
  const std::string turn_text(core::ascii_trim(rest));
  if (!turn_text.empty()) {
    if (auto turn = stream.recognizer->check_turn(turn_text)) {
      (void)app_.emit_all(events::kTurnDetectorStatus, core::json_string(turn_status_text(turn->first, turn->second)));
    }
  }
}

void Session::refresh_shortcuts(const std::string& json) {
  if (shortcuts_json_ && *shortcuts_json_ == json) return;
  core::log_info(kDictationTarget, "[SHORTCUTS] Caching new shortcuts from JSON");
  auto parsed = json::from_text<std::vector<records::Shortcut>>(json);
  shortcuts_ = parsed ? std::move(*parsed) : std::vector<records::Shortcut>{};
  shortcuts_json_ = json;
}

void Session::typing_path(const std::string& processed, bool has_final) {
  bool finals_only = false;
  std::string voice_commands;
  {
    auto general = core::lock_or_recover(s_.prefs_general);
    const std::string json = general->shortcuts;
    finals_only = general->dictation_finals_only;
    voice_commands = general->voice_commands;
    general.unlock();
    refresh_shortcuts(json);
  }
  // 2. The segment text.
  std::string segment = text_processing::strip_dictation_markers(processed);
  if (!segment.empty() && segment.front() == ' ' && !previous_segment_.empty() && previous_segment_.back() == ' ')
    segment = std::string(core::utf8_trim_start(segment));
  segment = std::string(core::utf8_trim_end(segment));
  if (starts_with_punctuation(segment)) segment = std::string(core::utf8_trim_start(segment));
  // 3. Spoken editing commands.
  // A command switched off in the settings is dictated as the words it is.
  if (auto command = match_spoken_command(segment, previous_segment_);
      command && spoken_command_enabled(*command, voice_commands)) {
    std::vector<std::move_only_function<void()>> tasks;
    {
      auto screen = core::lock_or_recover(s_.dictation_segment_screen);
      tasks = spoken_command_tasks(*command, *screen, s_.streaming_typer, in_.keyboard);
    }
    if (in_.keyboard) {
      for (auto& task : tasks) post(std::move(task));
    }
    previous_segment_.clear();
    hold_.clear();
    return;
  }
  // 4.
  segment = match_shortcut_trigger(segment, shortcuts_);
  if (!segment.empty() && segment != previous_segment_) previous_segment_ = segment;
  // Every batch counts for the words held back, a new text or the same segment again.
  if (!segment.empty() && !has_final && !finals_only) type_partial(segment);
  if (has_final) commit(segment);
}

// A batch without a new text: the partial's held words may have stood long enough now. Typing
// must still be on, as the typing path found it.
void Session::settle_partial() {
  if (!hold_.holding() || previous_segment_.empty()) return;
  if (*core::lock_or_recover(s_.always_on_state) == AlwaysOnState::Listening) return;
  auto typing = core::lock_or_recover(s_.typing_active);
  if (!*typing || core::lock_or_recover(s_.prefs_general)->dictation_finals_only) return;
  type_partial(previous_segment_);
}

void Session::post_edit(ScreenEdit edit) {
  if (!in_.keyboard || (edit.separator.empty() && edit.backspaces == 0 && edit.text_to_type.empty())) return;
  auto job = [keyboard = in_.keyboard, typer = s_.streaming_typer, text = std::move(edit.text_to_type),
              separator = edit.separator, backspaces = edit.backspaces]() mutable {
    typing::run_type_edit({.text = std::move(text), .typer = typer, .separator = separator, .backspaces = backspaces},
                          *keyboard);
  };
  post(std::move(job));
}

// The partial's words that stood long enough go on screen (PartialHold); the rest wait for a
// later batch or the final.
void Session::type_partial(const std::string& segment) {
  std::string session = *core::lock_or_recover(s_.dictation_session_text);
  const std::string_view separator = session_separator(session, segment);
  ScreenEdit edit;
  {
    auto screen = core::lock_or_recover(s_.dictation_segment_screen);
    const std::optional<std::string> shown = hold_.settle(segment, read_screen_record(*screen).words);
    if (!shown) return;
    edit = screen_edit(*screen, separator, *shown);
    if (edit.separator.empty() && edit.text_to_type.empty() && edit.backspaces == 0) return;
    *screen = edit.new_record;
  }
  post_edit(std::move(edit));
}

void Session::commit(const std::string& segment) {
  {
    const std::string typed = core::lock_or_recover(*s_.streaming_typer, "typer")->typed;
    core::log_info(kDictationTarget, "[HISTORY-DEBUG] Committing text:");
    core::log_info(kDictationTarget, "[HISTORY-DEBUG]   clean_text = '{}'", segment);
    core::log_info(kDictationTarget, "[HISTORY-DEBUG]   typer_text = '{}'", typed);
  }
  if (!segment.empty()) {
    auto session = core::lock_or_recover(s_.dictation_session_text);
    const std::string_view separator = session_separator(*session, segment);
    const std::string before = *session;
    *session += separator;
    *session += collapse_white_space(segment);
    core::log_info(kDictationTarget, "[HISTORY-DEBUG]   session_text: '{}' -> '{}' (sep='{}')", before, *session,
                   separator);
    ScreenEdit edit;
    {
      auto screen = core::lock_or_recover(s_.dictation_segment_screen);
      edit = screen_edit(*screen, separator, segment);
      screen->clear();
    }
    post_edit(std::move(edit));
  } else {
    // A final without words: what its partials typed is not in the session text either.
    erase_segment_screen();
  }
  if (in_.keyboard) post([typer = s_.streaming_typer] { typing::StreamingTyper::reset(typer); });
  previous_segment_.clear();
  hold_.clear();
}

void Session::erase_segment_screen() {
  hold_.clear();
  ScreenEdit edit;
  {
    auto screen = core::lock_or_recover(s_.dictation_segment_screen);
    edit.backspaces = screen_record_chars(*screen);
    screen->clear();
  }
  post_edit(std::move(edit));
}

ProcessingResult Session::finish() {
  // The voice-activity threads end with the session.
  if (in_.vad) in_.vad->stop();
  ProcessingResult result;
  std::shared_ptr<audio::RecordingService> service;
  {
    auto slot = core::lock_or_recover(s_.recording_service);
    service = std::exchange(*slot, nullptr);
  }
  if (!service) return result;
  core::log_info(kDictationTarget, "[UTS] Stopping recording service");
  auto paths = service->stop();
  if (!paths || paths->empty()) return result;
  result.recording_paths = std::move(*paths);
  const std::string payload = "{\"path\":" + core::json_string(result.recording_paths.front().string()) +
                              ",\"session_id\":" + core::json_string(in_.session_id) + "}";
  (void)app_.emit_all(events::kRecordingFinished, payload);
  return result;
}

}  // namespace

void append_capped(std::vector<float>& feed, std::span<const float> samples, std::size_t cap) {
  if (samples.size() >= cap) {
    feed.assign(samples.end() - static_cast<std::ptrdiff_t>(cap), samples.end());
    return;
  }
  const std::size_t total = feed.size() + samples.size();
  if (total > cap) feed.erase(feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(total - cap));
  feed.insert(feed.end(), samples.begin(), samples.end());
}

std::string turn_status_text(bool end_of_turn, float probability) {
  return fmt::format("Turn Detection: {} ({:.2f})", end_of_turn ? "End of Turn" : "Continue Speaking", probability);
}

ProcessingResult run_dictation_thread(DictationThreadInputs inputs) {
  Session session(inputs);
  while (!*core::lock_or_recover(*inputs.state->stop_processing, "stop_signal")) session.cycle();
  session.cycle(true);
  return session.finish();
}

}  // namespace kelvra::live
