#pragma once
// The summary and chapters documents that language models write, made regular: almost-right
// JSON from a model (a missing comma, a trailing comma, a list given as one text, an object
// where a text belongs, times as minutes:seconds) becomes the documents the pages read. Pure
// text-to-text functions: they never fail, and input that cannot be made into the document
// comes back unchanged.
//
// Both documents are written indented (two spaces), keys sorted by bytes, no final newline.

#include <string>
#include <string_view>

namespace kelvra::automation {

// The summary object with `title`, `executive_summary` and `detailed_notes` as texts (or
// null), `topics`, `key_decisions` and `participants` as lists of texts, and `action_items` as
// objects {task, owner, deadline}. A text that does not parse is repaired once
// (repair_json_text) before it is given up; anything but an object comes back unchanged.
std::string normalise_summary_json(std::string_view text);

// The chapters array (from an array, or from an object's "chapters" member; an object
// without one gives []), each chapter's `title` and `description` as texts and its `time` as
// seconds ("01:30" is 90). Text that is neither an array nor an object comes back unchanged.
std::string normalise_chapters_json(std::string_view text);

// Puts in the commas missing before a string, list or object that follows a value, and drops
// commas before a closing bracket or brace; nothing else changes.
std::string repair_json_text(std::string_view text);

// A speaker-turns transcript without its speaker-statistics blocks, trimmed: a block runs from
// its heading ("=== SPEAKER SIMILARITY MATRIX ===" or "=== SPEAKER TRANSITIONS ===") to the
// first timestamped line (one beginning with "[") or the next "=== ... ===" heading, which stay.
std::string strip_speaker_stats(std::string_view text);

// The names the transcript readers know them by.
inline std::string render_summary_text(std::string_view text) { return normalise_summary_json(text); }
inline std::string render_chapters_text(std::string_view text) { return normalise_chapters_json(text); }

}  // namespace kelvra::automation
