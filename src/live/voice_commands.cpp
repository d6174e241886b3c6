/*
 * Recognises commands in transcribed text and carries some of them out. Matching rests on one
 * normal form (lower case, no punctuation, trimmed ends), so what the recogniser adds in capitals
 * and commas does not matter. Wake phrases are searched for anywhere in the text, spoken commands
 * must be the whole segment, and shortcuts replace the part they match. A recognised spoken
 * command becomes a list of tasks that first erase what the segment put on screen and then act
 * through the shared typer.
 */
#include "live/voice_commands.hpp"

#include "live/dictation_text.hpp"

#include <array>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "json/record.hpp"
#include "platform/time.hpp"
#include "text_processing/unicode_classes.hpp"

namespace kelvra::live {

namespace {

struct Phrase {
  std::string_view text;
  VoiceTrigger trigger;
};

// Compared directly with normalised text, so every phrase here must already be in lower case,
// without punctuation or outer spaces. The order matters too: the long form of a trigger comes
// before its short one, which phrase_for_trigger relies on.
constexpr std::array<Phrase, 10> kBuiltInPhrases{{
    {"please start dictation mode", VoiceTrigger::StartDictation},
    {"please stop dictation mode", VoiceTrigger::StopDictation},
    {"please start the meeting recording", VoiceTrigger::StartMeetingRecording},
    {"please stop the meeting recording", VoiceTrigger::StopMeetingRecording},
    {"please open the scratchpad", VoiceTrigger::StartScratchpad},
    {"start dictation", VoiceTrigger::StartDictation},
    {"stop dictation", VoiceTrigger::StopDictation},
    {"start meeting recording", VoiceTrigger::StartMeetingRecording},
    {"stop meeting recording", VoiceTrigger::StopMeetingRecording},
    {"start scratchpad", VoiceTrigger::StartScratchpad},
}};

// The comparison is exact, case included; an unknown action gives nothing.
std::optional<VoiceTrigger> trigger_of_action(std::string_view action) {
  namespace a = records::wake_action;
  if (action == a::kStartDictation) return VoiceTrigger::StartDictation;
  if (action == a::kStopDictation) return VoiceTrigger::StopDictation;
  if (action == a::kStartMeetingRecording) return VoiceTrigger::StartMeetingRecording;
  if (action == a::kStopMeetingRecording) return VoiceTrigger::StopMeetingRecording;
  if (action == a::kStartScratchpad) return VoiceTrigger::StartScratchpad;
  return std::nullopt;
}

// The text cut into characters, each with its lower-case form and its byte range.
struct LowerChar {
  // Lower-casing can change the number of bytes, so the range refers to the original text and not
  // to this string.
  std::string lower;
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::vector<LowerChar> lower_chars(std::string_view s) {
  std::vector<LowerChar> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto seq = core::utf8_sequence_at(s, i);
    out.push_back({text_processing::to_lower(s.substr(i, seq.length)), i, i + seq.length});
    i += seq.length;
  }
  return out;
}

// The byte range of the first occurrence of the needle's lower-case form in the text,
// comparing lower-case forms character by character.
std::optional<std::pair<std::size_t, std::size_t>> find_ignoring_case(std::string_view text, std::string_view needle) {
  const std::string wanted = text_processing::to_lower(needle);
  // An empty needle would match before any character was consumed, and chars[i - 1] below would
  // then index before the start.
  if (wanted.empty()) return std::nullopt;
  const auto chars = lower_chars(text);
  for (std::size_t start = 0; start < chars.size(); ++start) {
    std::size_t matched = 0;
    std::size_t i = start;
    while (i < chars.size() && matched < wanted.size()) {
      const std::string& l = chars[i].lower;
      // Characters are consumed whole, so a match never begins or ends inside one. Looking for
      // "brb" in "Say BRB now" fails at the first four characters and then returns the bytes 4 to
      // 7.
      if (matched + l.size() > wanted.size() || wanted.compare(matched, l.size(), l) != 0) break;
      matched += l.size();
      ++i;
    }
    if (matched == wanted.size()) return std::pair{chars[start].begin, chars[i - 1].end};
  }
  return std::nullopt;
}

std::string format_local(std::chrono::system_clock::time_point when, const char* pattern) {
  const std::tm tm = platform::local_time(std::chrono::system_clock::to_time_t(when));
  char buf[32] = {};
  // strftime returns the length without the terminator, or 0 when the text does not fit, which
  // gives an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// `what` selects only the log line; the text itself comes from `format`.
void type_now(const core::SharedSlot<typing::StreamingTyper>& typer, platform::Keyboard& keyboard, std::string_view what,
              std::string (*format)(std::chrono::system_clock::time_point)) {
  const std::string text = format(core::clock().system_now());
  if (what == "date") {
    core::log_info(kCommandsTarget, "[COMMAND] Insert Date: {}", text);
  } else {
    core::log_info(kCommandsTarget, "[COMMAND] Insert Time: {}", text);
  }
  // The typer stays locked during the whole update, so other users of the slot cannot change its
  // state halfway.
  auto t = core::lock_or_recover(*typer, "typer");
  typing::update_text(*t, text, keyboard);
}

}  // namespace

std::string_view voice_trigger_name(VoiceTrigger t) {
  switch (t) {
    case VoiceTrigger::StartDictation:
      return "StartDictation";
    case VoiceTrigger::StopDictation:
      return "StopDictation";
    case VoiceTrigger::StartMeetingRecording:
      return "StartMeetingRecording";
    case VoiceTrigger::StopMeetingRecording:
      return "StopMeetingRecording";
    case VoiceTrigger::StartScratchpad:
      return "StartScratchpad";
  }
  return "";
}

// Lower-cases, filters, then trims: "  Start, Dictation! " becomes "start dictation". White space
// inside the text is kept as it is, so a double space stays double and does not match a phrase
// with a single one. Text with no word characters gives an empty string.
std::string normalize_command_text(std::string_view text) {
  const std::string lower = text_processing::to_lower(text);
  std::string kept;
  for (std::size_t i = 0; i < lower.size();) {
    const auto seq = core::utf8_sequence_at(lower, i);
    // Invalid bytes are dropped as well, so what is kept is valid UTF-8 and the backward scan
    // below can depend on it.
    if (seq.valid && (text_processing::is_word_char(seq.code_point) || text_processing::is_white_space(seq.code_point)))
      kept.append(lower, i, seq.length);
    i += seq.length;
  }
  // Trim white space at both ends (every character left is a word character or white space).
  std::size_t begin = 0;
  while (begin < kept.size()) {
    const auto seq = core::utf8_sequence_at(kept, begin);
    if (!text_processing::is_white_space(seq.code_point)) break;
    begin += seq.length;
  }
  std::size_t end = kept.size();
  while (end > begin) {
    // Steps back over continuation bytes (those of the form 10xxxxxx) to the first byte of the
    // last character, since white space may take several bytes.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) --start;
    const auto seq = core::utf8_sequence_at(kept, start);
    if (!text_processing::is_white_space(seq.code_point)) break;
    end = start;
  }
  return kept.substr(begin, end - begin);
}

// A wake-word list that parses and is not empty replaces the built-in phrases altogether; they
// apply only when the list is empty or unreadable. Either way a phrase may stand anywhere in the
// text, so "okay, start dictation now" triggers StartDictation with the built-in ones.
std::optional<VoiceTrigger> match_voice_command(std::string_view text, std::string_view wake_words_json) {
  const std::string n = normalize_command_text(text);
  auto list = json::from_text<std::vector<records::WakeWord>>(wake_words_json);
  if (list && !list->empty()) {
    for (const auto& w : *list) {
      const std::string trigger = normalize_command_text(w.trigger);
      // An empty string is found in every text, so a trigger that normalises to nothing would
      // otherwise match everything.
      if (trigger.empty()) continue;
      // The first trigger found decides, even when its action is unknown: the result is then
      // nothing and later entries are not tried.
      if (n.find(trigger) != std::string::npos) return trigger_of_action(w.action);
    }
    return std::nullopt;
  }
  for (const auto& p : kBuiltInPhrases)
    if (n.find(p.text) != std::string::npos) return p.trigger;
  return std::nullopt;
}

// Chooses between the user's list and the built-in table by the same rule as match_voice_command,
// so the phrase returned is one that it would look for. A user's trigger is returned as written,
// not normalised. From the table, StartDictation gives "start dictation" because the search runs
// from the end.
std::optional<std::string> phrase_for_trigger(VoiceTrigger trigger, std::string_view wake_words_json) {
  auto list = json::from_text<std::vector<records::WakeWord>>(wake_words_json);
  if (list && !list->empty()) {
    for (const auto& w : *list)
      if (!normalize_command_text(w.trigger).empty() && trigger_of_action(w.action) == trigger) return w.trigger;
    return std::nullopt;
  }
  // The short phrases follow the long ones in the table.
  for (auto p = kBuiltInPhrases.rbegin(); p != kBuiltInPhrases.rend(); ++p)
    if (p->trigger == trigger) return std::string(p->text);
  return std::nullopt;
}

// With the trigger "brb" and the expansion "be right back", the text "Brb!" becomes just the
// expansion, while "ok BRB then" becomes "ok be right back then". Without a match the text comes
// back unchanged.
std::string match_shortcut_trigger(std::string_view text, std::span<const records::Shortcut> shortcuts) {
  std::string result(text);
  if (shortcuts.empty()) return result;
  const std::string n = normalize_command_text(text);
  for (const auto& s : shortcuts) {
    if (s.trigger.empty()) continue;
    // Compared with the original text, not with `result`: a shortcut that equals the whole
    // utterance returns its expansion alone and discards replacements made by earlier entries.
    if (normalize_command_text(s.trigger) == n) return s.expansion;
    // Replaces only the first occurrence. Later shortcuts search the changed text, so they can
    // also match inside an earlier expansion, and their order matters.
    if (auto range = find_ignoring_case(result, s.trigger))
      result.replace(range->first, range->second - range->first, s.expansion);
  }
  return result;
}

// The whole segment must equal the command: "Command, copy text." matches, but the same words
// inside a longer sentence do not.
std::optional<SpokenCommand> match_spoken_command(std::string_view segment, std::string_view previous_segment) {
  const std::string n = normalize_command_text(segment);
  static constexpr std::array<std::pair<std::string_view, SpokenCommand>, 4> kCommands{{
      {"command start over", SpokenCommand::StartOver},
      {"command copy text", SpokenCommand::CopyText},
      {"command insert date", SpokenCommand::InsertDate},
      {"command insert time", SpokenCommand::InsertTime},
  }};
  for (const auto& [phrase, command] : kCommands)
    if (n == normalize_command_text(phrase)) return command;
  // Catches "command start over" when the recogniser split it, such as "Command start" followed by
  // "over". The separate result lets the caller know that the previous segment was part of the
  // command.
  if (!previous_segment.empty()) {
    const std::string joined = normalize_command_text(std::string(previous_segment) + " " + std::string(segment));
    if (joined == "command start over") return SpokenCommand::StartOverCombined;
  }
  return std::nullopt;
}

// A command is off only when its key holds an explicit false, as in {"copyText": false}.
// Unreadable JSON, a missing key or a value that is not a boolean leaves it on. Both forms of
// start over share one key.
bool spoken_command_enabled(SpokenCommand command, std::string_view voice_commands_json) {
  std::string_view key;
  switch (command) {
    case SpokenCommand::StartOver:
    case SpokenCommand::StartOverCombined:
      key = "startOver";
      break;
    case SpokenCommand::CopyText:
      key = "copyText";
      break;
    case SpokenCommand::InsertDate:
      key = "insertDate";
      break;
    case SpokenCommand::InsertTime:
      key = "insertTime";
      break;
  }
  // With exceptions turned off, a parse error gives a discarded value, which is not an object and
  // so takes the default below.
  const auto flags = nlohmann::json::parse(voice_commands_json, nullptr, false);
  if (!flags.is_object()) return true;
  const auto it = flags.find(key);
  return it == flags.end() || !it->is_boolean() || it->get<bool>();
}

// Month first with a two-digit year, in local time; the time below uses the 24-hour clock.
std::string local_date_text(std::chrono::system_clock::time_point when) { return format_local(when, "%m/%d/%y"); }
std::string local_time_text(std::chrono::system_clock::time_point when) { return format_local(when, "%H:%M:%S"); }

void start_over_action(const core::SharedSlot<typing::StreamingTyper>& typer) {
  core::log_info(kCommandsTarget, "[COMMAND] Start Over");
  typing::StreamingTyper::reset(typer);
}

void start_over_combined_action(const core::SharedSlot<typing::StreamingTyper>& typer) {
  core::log_info(kCommandsTarget, "[COMMAND] Start Over (Combined)");
  typing::StreamingTyper::reset(typer);
}

void insert_date_action(const core::SharedSlot<typing::StreamingTyper>& typer, platform::Keyboard& keyboard) {
  type_now(typer, keyboard, "date", local_date_text);
}

void insert_time_action(const core::SharedSlot<typing::StreamingTyper>& typer, platform::Keyboard& keyboard) {
  type_now(typer, keyboard, "time", local_time_text);
}

// Types nothing itself: it returns the work in the order in which it must run. InsertDate with a
// segment on screen gives two tasks, the erase and then the date; with an empty screen record it
// gives only the second. The tasks hold shared ownership of the typer and the keyboard, so they
// can outlive this call.
std::vector<std::move_only_function<void()>> spoken_command_tasks(SpokenCommand command, std::string& segment_screen,
                                                                  core::SharedSlot<typing::StreamingTyper> typer,
                                                                  std::shared_ptr<platform::Keyboard> keyboard) {
  std::vector<std::move_only_function<void()>> tasks;
  if (!segment_screen.empty()) {
    // Counted now and captured by value, because the record is cleared below before the task runs.
    const std::size_t shown = screen_record_chars(segment_screen);
    tasks.emplace_back([typer, keyboard, shown] {
      typing::run_type_edit({.text = "", .typer = typer, .separator = "", .backspaces = shown}, *keyboard);
    });
    // Marks the segment as erased, so that a later call with the same record does not send the
    // backspaces again.
    segment_screen.clear();
  }
  switch (command) {
    case SpokenCommand::StartOver:
      tasks.emplace_back([typer] { start_over_action(typer); });
      break;
    case SpokenCommand::StartOverCombined:
      tasks.emplace_back([typer] { start_over_combined_action(typer); });
      break;
    case SpokenCommand::CopyText:
      core::log_info(kCommandsTarget, "[COMMAND] Copy Text (Not fully implemented in global backend)");
      break;
    case SpokenCommand::InsertDate:
      tasks.emplace_back([typer, keyboard] { insert_date_action(typer, *keyboard); });
      break;
    case SpokenCommand::InsertTime:
      tasks.emplace_back([typer, keyboard] { insert_time_action(typer, *keyboard); });
      break;
  }
  return tasks;
}

}  // namespace kelvra::live
