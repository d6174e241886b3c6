/*
 * Takes text that a language model wrote, parses it, reshapes the parsed value in place and writes
 * it out indented. A summary that fails to parse gets one more try on repaired text; chapters get
 * no second try. The list normalisers bring texts and arrays into a regular form and leave a value
 * of another kind, such as null or a number, as it is, so the result can still hold one. Removing
 * speaker statistics from a transcript is a separate pass over lines that involves no JSON.
 */
#include "automation/summary_documents.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ascii_text.hpp"
#include "core/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kelvra::automation {

namespace {

using nlohmann::json;

bool is_text_or_null(const json& v) { return v.is_string() || v.is_null(); }

std::string compact(const json& v) { return kelvra::json::write_compact(v); }

// A comma-separated text as a list of its trimmed, non-empty pieces.
json split_list(const std::string& text) {
  json out = json::array();
  std::string_view rest = text;
  // The last piece has no comma after it, so the loop ends in its middle: "a, ,b," gives
  // ["a","b"], and an empty text gives an empty list.
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = core::ascii_trim(rest.substr(0, comma));
    if (!piece.empty()) out.push_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// A value that is neither text nor null becomes its compact JSON text, so 12 turns into "12" and a
// list keeps its content in readable form. A missing key is not added.
void texts_to_compact(json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = object.find(key);
    if (it != object.end() && !is_text_or_null(*it)) *it = compact(*it);
  }
}

// topics and key_decisions.
void normalise_text_list(json& value) {
  if (value.is_string()) {
    value = split_list(value.get<std::string>());
    return;
  }
  if (!value.is_array()) return;
  // The order decides: the first of these keys that is present is taken, even when its value is no
  // text. {"name":null,"topic":"Budget"} therefore becomes the compact text of the whole object,
  // not "Budget".
  static constexpr std::array<const char*, 6> kNameKeys = {"name", "topic", "decision", "title", "text", "value"};
  for (auto& element : value) {
    if (element.is_string()) continue;
    if (element.is_object()) {
      const json* first = nullptr;
      for (const char* key : kNameKeys) {
        if (const auto it = element.find(key); it != element.end()) {
          first = &*it;
          break;
        }
      }
      if (first != nullptr && first->is_string()) {
        // The text is copied out before element is overwritten, because first points into the
        // object that the assignment destroys.
        element = json(first->get<std::string>());
        continue;
      }
    }
    element = compact(element);
  }
}

// A participant object becomes one text: {"name":"Ada","role":"Chair"} gives "Ada (Chair)".
// Without a text under name it is "Unknown", and a role that is missing, empty or no text is left
// off.
void normalise_participants(json& value) {
  if (value.is_string()) {
    value = split_list(value.get<std::string>());
    return;
  }
  if (!value.is_array()) return;
  for (auto& element : value) {
    if (element.is_string()) continue;
    if (!element.is_object()) {
      element = compact(element);
      continue;
    }
    const auto name_it = element.find("name");
    std::string name = name_it != element.end() && name_it->is_string() ? name_it->get<std::string>() : "Unknown";
    const auto role_it = element.find("role");
    if (role_it != element.end() && role_it->is_string() && !role_it->get_ref<const std::string&>().empty()) {
      name += " (" + role_it->get<std::string>() + ")";
    }
    element = std::move(name);
  }
}

json unassigned_task(const std::string& task) { return json{{"task", task}, {"owner", "Unassigned"}, {"deadline", nullptr}}; }

// A plain text is one task as a whole, where the other lists split at commas. Objects get no
// missing keys filled in, and elements that are neither text nor object stay as they are.
void normalise_action_items(json& value) {
  if (value.is_string()) {
    value = json::array({unassigned_task(value.get<std::string>())});
    return;
  }
  if (!value.is_array()) return;
  for (auto& element : value) {
    if (element.is_string()) {
      element = unassigned_task(element.get<std::string>());
    } else if (element.is_object()) {
      texts_to_compact(element, {"owner", "task", "deadline"});
    }
  }
}

// Rust's reading of a decimal floating-point text: an optional sign, digits with an optional
// point and exponent, or inf, infinity and nan in any case.
std::optional<double> read_decimal(std::string_view s) {
  // from_chars accepts a minus but no plus, so the plus is removed here; the second test keeps
  // "+-5" from then being read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Characters left over make the whole text unreadable: "12s" gives nothing, not 12.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range: infinite (or zero for an underflow, which from_chars reports too).
    const bool negative = s.starts_with('-');
    const auto e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && s.substr(e + 1).starts_with('-');
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

// A number passes unchanged, and a value that is neither number nor text becomes 0. "01:30" splits
// at the colon into 1 * 60 + 30 = 90. A part that cannot be read counts as 0, so "x:30" is 30.
json chapter_time(const json& time) {
  if (time.is_number()) return time;
  if (!time.is_string()) return 0;
  const std::string_view text = time.get_ref<const std::string&>();
  double seconds = 0;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view rest = text.substr(colon + 1);
    const std::string_view second = rest.substr(0, rest.find(':'));
    seconds = read_decimal(text.substr(0, colon)).value_or(0) * 60 + read_decimal(second).value_or(0);
  } else {
    seconds = read_decimal(text).value_or(0);
  }
  // JSON has no form for infinity or NaN, which read_decimal can return for "inf" or "1e999", so
  // such a time becomes null.
  if (!std::isfinite(seconds)) return nullptr;
  return seconds;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Copies the text while tracking whether it is inside a string and which kind of token came last
// outside one; the commas follow from those two. In {"a":1 "b":2} the quote before b comes after a
// scalar, which gives {"a":1 ,"b":2}.
std::string repair_json_text(std::string_view text) {
  enum class Last { none, quote, close, scalar, separator, open };
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  bool escaped = false;
  Last last = Last::none;
  for (std::size_t i = 0; i < text.size();) {
    const auto seq = core::utf8_sequence_at(text, i);
    const std::string_view ch = text.substr(i, seq.length);
    i += seq.length;
    const char c = ch.size() == 1 ? ch[0] : '\0';
    if (in_string) {
      out += ch;
      if (!escaped && c == '"') {
        in_string = false;
        last = Last::quote;
      } else if (!escaped && c == '\\') {
        escaped = true;
      } else {
        escaped = false;
      }
      continue;
    }
    // Blank space leaves last alone, so a value and the string after it still count as neighbours
    // across a line break.
    if (seq.valid && is_unicode_space(seq.code_point)) {
      out += ch;
      continue;
    }
    switch (c) {
      case '"':
      case '[':
      case '{':
        if (last == Last::quote || last == Last::close || last == Last::scalar) out.push_back(',');
        out.push_back(c);
        if (c == '"') {
          in_string = true;
          escaped = false;
        } else {
          last = Last::open;
        }
        break;
      case ',':
      case ':':
        out.push_back(c);
        last = Last::separator;
        break;
      case ']':
      case '}': {
        const std::string_view kept = core::ascii_trim_end(out);
        // The cut also removes the space after the comma: [1, ] becomes [1].
        if (kept.ends_with(',')) out.resize(kept.size() - 1);
        out.push_back(c);
        last = Last::close;
        break;
      }
      default:
        // Numbers, true, false and null pass here one character at a time, so two scalars in a row
        // get no comma: 1 2 stays as it is.
        out += ch;
        last = Last::scalar;
    }
  }
  return out;
}

// When both parses fail, the caller gets its own text back, not the repaired one. Missing keys are
// not added, and keys not named here are written with their values unchanged.
std::string normalise_summary_json(std::string_view text) {
  auto parsed = kelvra::json::parse(text);
  if (!parsed) parsed = kelvra::json::parse(repair_json_text(text));
  if (!parsed || !parsed->is_object()) return std::string(text);
  json& doc = *parsed;
  texts_to_compact(doc, {"title", "executive_summary", "detailed_notes"});
  for (const char* key : {"topics", "key_decisions"}) {
    if (const auto it = doc.find(key); it != doc.end()) normalise_text_list(*it);
  }
  if (const auto it = doc.find("participants"); it != doc.end()) normalise_participants(*it);
  if (const auto it = doc.find("action_items"); it != doc.end()) normalise_action_items(*it);
  return kelvra::json::write_pretty(doc);
}

// List elements that are not objects are kept untouched. A null title or description is turned
// into text here, whereas a summary keeps its nulls.
std::string normalise_chapters_json(std::string_view text) {
  auto parsed = kelvra::json::parse(text);
  if (!parsed) return std::string(text);
  json chapters;
  if (parsed->is_array()) {
    chapters = std::move(*parsed);
  } else if (parsed->is_object()) {
    const auto it = parsed->find("chapters");
    chapters = it != parsed->end() && it->is_array() ? std::move(*it) : json::array();
  } else {
    return std::string(text);
  }
  for (auto& chapter : chapters) {
    if (!chapter.is_object()) continue;
    for (const char* key : {"title", "description"}) {
      if (const auto it = chapter.find(key); it != chapter.end() && !it->is_string()) *it = compact(*it);
    }
    if (const auto it = chapter.find("time"); it != chapter.end()) *it = chapter_time(*it);
  }
  return kelvra::json::write_pretty(chapters);
}

// in_block tells whether lines are being dropped. The two headings are tested first, so one of
// them inside a block starts the next block instead of ending the dropping. Kept lines lose their
// carriage return but keep their indentation.
std::string strip_speaker_stats(std::string_view text) {
  std::string out;
  bool in_block = false;
  bool first = true;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view t = core::ascii_trim(line);
    bool keep = true;
    if (t == "=== SPEAKER SIMILARITY MATRIX ===" || t == "=== SPEAKER TRANSITIONS ===") {
      keep = false;
      in_block = true;
    } else if (in_block) {
      keep = t.starts_with('[') || (t.size() > 3 && t.starts_with("=== ") && t.ends_with(" ==="));
      if (keep) in_block = false;
    }
    if (keep) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::string(core::ascii_trim(out));
}

}  // namespace kelvra::automation
