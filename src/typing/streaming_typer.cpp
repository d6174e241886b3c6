#include "typing/streaming_typer.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace kelvra::typing {

namespace {

using namespace std::chrono_literals;

constexpr auto kAfterBackspace = 2ms;
constexpr auto kAfterChar = 5ms;
constexpr auto kAfterCharFresh = 2ms;
constexpr auto kAfterFailedAttempt = 5ms;
constexpr int kAttempts = 3;

// The text cut into characters (an ill-formed byte run counts as one character).
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto seq = core::utf8_sequence_at(s, i);
    out.push_back(s.substr(i, seq.length));
    i += seq.length;
  }
  return out;
}

// Types each character with up to three attempts; a character that fails all three is logged
// and skipped (and noted in the shortfall, when the typing keeps one).
void type_chars(platform::KeyboardSession& session, std::string_view text, std::chrono::milliseconds after_char,
                Shortfall* shortfall) {
  for (std::string_view ch : characters(text)) {
    bool typed = false;
    for (int attempt = 0; attempt < kAttempts && !typed; ++attempt) {
      typed = session.type_char(ch).has_value();
      core::sleep_thread(typed ? after_char : kAfterFailedAttempt);
    }
    if (shortfall != nullptr) shortfall->typed(typed);
    if (!typed) {
      core::log_info(kTyperTarget, "ERROR: Failed to type char '{}' after retries", ch);
      core::sleep_thread(after_char);
    }
  }
}

// Erases the last n characters meant to be on screen: fewer clicks where some never got there.
void click_backspaces(platform::KeyboardSession& session, std::size_t n, Shortfall* shortfall) {
  if (shortfall != nullptr) n = shortfall->clicks_to_erase(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = session.click_backspace(); !r) core::log_info(kTyperTarget, "ERROR: Failed to press Backspace: {}", r.error());
    core::sleep_thread(kAfterBackspace);
  }
}

void log_no_session(const std::string& error) {
  core::log_info(kTyperTarget, "ERROR: Failed to create the keyboard-input session: {}", error);
}

void edit(platform::Keyboard& keyboard, std::size_t backspaces, std::string_view text, Shortfall* shortfall) {
  if (backspaces == 0 && text.empty()) return;
  auto session = keyboard.open_session();
  if (!session) {
    log_no_session(session.error());
    return;
  }
  click_backspaces(**session, backspaces, shortfall);
  type_chars(**session, text, kAfterChar, shortfall);
}

}  // namespace

void Shortfall::typed(bool reached_the_screen) {
  if (!reached_the_screen) missing.push_back(meant);
  ++meant;
}

std::size_t Shortfall::clicks_to_erase(std::size_t n) {
  const std::size_t from = n < meant ? meant - n : 0;
  const auto reached = std::erase_if(missing, [from](std::size_t at) { return at >= from; });
  meant = from;
  return n - std::min<std::size_t>(n, reached);
}

void StreamingTyper::reset(const core::SharedSlot<StreamingTyper>& typer) {
  auto t = core::lock_or_recover(*typer, "typer");
  t->typed.clear();
  t->counter = 0;
}

void update_text(StreamingTyper& typer, std::string_view new_text, platform::Keyboard& keyboard) {
  if (new_text == typer.typed) return;
  if (new_text.empty()) {
    core::log_info(kTyperTarget, "DEBUG: Skipping empty transcript to prevent mass deletion");
    return;
  }
  const auto old_chars = characters(typer.typed);
  const auto new_chars = characters(new_text);
  core::log_info(kTyperTarget, "DEBUG [TYPER]: update_text called");
  core::log_info(kTyperTarget, "DEBUG [TYPER]:   old_text='{}' (len={})", typer.typed, old_chars.size());
  core::log_info(kTyperTarget, "DEBUG [TYPER]:   new_text='{}' (len={})", new_text, new_chars.size());

  std::size_t prefix = 0;
  std::size_t prefix_bytes = 0;
  while (prefix < old_chars.size() && prefix < new_chars.size() && old_chars[prefix] == new_chars[prefix]) {
    prefix_bytes += new_chars[prefix].size();
    ++prefix;
  }
  const std::size_t backspaces = old_chars.size() - prefix;

  if (prefix == 0 && !typer.typed.empty()) {
    // The screen no longer matches the record (the user typed or moved the caret): erasing
    // would hit text that is not ours, so the new text is typed after what is there.
    core::log_info(kTyperTarget,
                   "DEBUG: No common prefix (lcp=0) with {} chars to delete - state mismatch! Resetting and typing fresh.",
                   backspaces);
    auto session = keyboard.open_session();
    // Nothing typed: the record stays, so that the next change types the text again.
    if (!session) return;
    typer.typed = std::string(new_text);
    type_chars(**session, new_text, kAfterCharFresh, &typer.shortfall);
    return;
  }

  const std::string_view to_append = new_text.substr(prefix_bytes);
  core::log_info(kTyperTarget, "DEBUG [TYPER]:   lcp_len={}, common_prefix='{}'", prefix, new_text.substr(0, prefix_bytes));
  core::log_info(kTyperTarget, "DEBUG [TYPER]:   to_delete='{}' (backspaces={})",
                 std::string_view(typer.typed).substr(prefix_bytes), backspaces);
  core::log_info(kTyperTarget, "DEBUG [TYPER]:   to_append='{}'", to_append);

  auto session = keyboard.open_session();
  if (!session) {
    log_no_session(session.error());
    // Nothing reached the screen; recording the new text as typed would make the next
    // update erase characters that were never typed.
    return;
  }
  if (backspaces > 0) {
    core::log_info(kTyperTarget, "DEBUG: Executing {} backspaces", backspaces);
    click_backspaces(**session, backspaces, &typer.shortfall);
  }
  if (!to_append.empty()) {
    core::log_info(kTyperTarget, "DEBUG: Typing text: '{}'", to_append);
    type_chars(**session, to_append, kAfterChar, &typer.shortfall);
  }
  typer.typed = std::string(new_text);
}

void type_edit(platform::Keyboard& keyboard, std::size_t backspaces, std::string_view text) {
  edit(keyboard, backspaces, text, nullptr);
}

void run_type_edit(TypeEditTask task, platform::Keyboard& keyboard) {
  auto held = core::lock_or_recover(*task.typer, "typer");
  if (!task.separator.empty()) edit(keyboard, 0, task.separator, &held->shortfall);
  edit(keyboard, task.backspaces, task.text, &held->shortfall);
}

}  // namespace kelvra::typing
