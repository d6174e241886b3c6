// The desktop's settings with bodies of their own and the area's other desktop commands: the
// global shortcut and its getters, the wake words, the voice commands of this build, the
// softphone integration and its detection, opening an address, and the experimental access
// code.

#include <cctype>
#include <string>

#include "commands/settings_handlers.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "integrations/nuvrel.hpp"
#include "window-shell/hotkey_manager.hpp"
#include "window-shell/shortcut.hpp"

namespace kelvra::commands {

// The three getters here return a copy of the stored text, made while the lock is held, so the
// result stays valid after the section changes. The text is passed on as stored, without parsing
// it.
core::TextResult<std::string> get_shortcuts(const SettingsState& st) {
  auto g = core::lock_or_text(st.prefs.general);
  if (!g) return std::unexpected(std::move(g.error()));
  return (*g)->shortcuts;
}

core::TextResult<std::string> get_voice_commands(const SettingsState& st) {
  auto g = core::lock_or_text(st.prefs.general);
  if (!g) return std::unexpected(std::move(g.error()));
  return (*g)->voice_commands;
}

core::TextResult<std::string> get_wake_words(const SettingsState& st) {
  auto g = core::lock_or_text(st.prefs.general);
  if (!g) return std::unexpected(std::move(g.error()));
  return (*g)->wake_words;
}

// The caller must hold the lock of `manager` for the whole call, as h_set_global_shortcut does:
// the registered text is read at the start and replaced at the end.
core::TextResult<> update_global_shortcut(shell::HotkeyManager& manager, shell::GlobalShortcuts& shortcuts,
                                          std::string_view text) {
  auto wanted = shell::parse_shortcut(text);
  if (!wanted) return std::unexpected("Failed to parse shortcut: " + wanted.error());
  std::optional<shell::Shortcut> old;
  // Nothing is registered at first, and then there is no old combination to compare or release.
  if (manager.registered) {
    if (auto parsed = shell::parse_shortcut(*manager.registered)) old = *parsed;
  }
  // The parsed forms are compared, not the texts, so another spelling of the same combination
  // counts as unchanged and is not registered a second time.
  const bool same = old && old->to_string() == wanted->to_string();
  if (!same) {
    if (auto done = shortcuts.register_shortcut(*wanted); !done) return std::unexpected(done.error());
    // A failed release is ignored on purpose: the new combination is already registered, so the
    // switch itself has succeeded.
    if (old) (void)shortcuts.unregister_shortcut(*old);
  }
  // Reached only once the wanted combination is in place. The text is kept as given and is parsed
  // again at the next switch.
  manager.registered = std::string(text);
  return {};
}

// The value must match exactly, so "Enabled" is refused, and the check comes before the store, so
// a refused value leaves the earlier state.
core::TextResult<> set_nuvrel_integration(const SettingsState& st, const std::string& value) {
  if (value != "unknown" && value != "enabled" && value != "disabled") {
    return std::unexpected(
        fmt::format("Invalid nuvrel_integration value: '{}'. Must be unknown, enabled, or disabled.", value));
  }
  core::log_info(kSettingsTarget, "[Nuvrel] Setting nuvrel_integration = {}", value);
  if (auto r = settings_detail::strict_store(st.prefs.general,
                                             [&](state::GeneralPrefs& g) { g.nuvrel_integration = value; });
      !r)
    return r;
  return save_preferences(st);
}

core::TextResult<std::optional<std::string>> trigger_nuvrel_detection(const SettingsState& st) {
  // The state is copied out in a block of its own so that the section's lock is released before
  // the search for the folder, and other commands need not wait for it.
  std::string state;
  {
    auto general = core::lock_or_text(st.prefs.general);
    if (!general) return std::unexpected(std::move(general.error()));
    state = (*general)->nuvrel_integration;
  }
  if (state != "unknown") {
    core::log_info(kSettingsTarget, "[Nuvrel] Skipping detection (state={})", state);
    return std::optional<std::string>{};
  }
  core::log_info(kSettingsTarget, "[Nuvrel] Checking for Nuvrel installation (state=unknown)...");
  auto found = integrations::detect_nuvrel_directory();
  // Finding no folder is a normal outcome, answered with an empty optional and not with an error.
  if (!found) {
    core::log_info(kSettingsTarget, "[Nuvrel] Nuvrel not found on this system");
    return std::optional<std::string>{};
  }
  core::log_info(kSettingsTarget, "[Nuvrel] Found Nuvrel at: {}", found->string());
  // A folder name may hold bytes that are not valid UTF-8, while the answer goes to the page as
  // text, so it is made valid first.
  return std::optional<std::string>(core::to_valid_utf8(found->native()));
}

core::TextResult<> open_url(const UrlOpen& open, std::string_view url) {
  core::log_info(kSettingsTarget, "[SETTINGS] open_url: {}", url);
  const std::size_t colon = url.find(':');
  // The scheme is what stands before the first colon. Without a colon the length is 0, so the
  // scheme is empty and the address is refused below.
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  // Schemes ignore case, so "HTTPS" is accepted as "https". The cast to unsigned char is needed
  // because std::tolower is undefined for negative values other than EOF.
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return std::unexpected(std::string("Failed to open URL: only http, https and mailto addresses are opened"));
  }
  if (auto opened = open(url); !opened) return std::unexpected("Failed to open URL: " + opened.error());
  return {};
}

namespace settings_detail {

// The global dictation shortcut as stored.
void h_get_current_shortcut(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  // Unlike the strict getters, this read has no error path of its own. The lock is held only for
  // this statement, while the text is copied.
  const std::string shortcut = core::lock_or_recover((*owner)->prefs_general)->current_shortcut;
  answer_string(c.resolver, shortcut);
}

void h_set_global_shortcut(Call& c) {
  auto shortcut = arg<std::string>(c, "shortcut");
  if (!shortcut) return reject(c.resolver, shortcut.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  core::log_info(kSettingsTarget, "[SETTINGS] set_global_shortcut: {}", *shortcut);
  // The shortcut is switched only when the text can then be stored: a poisoned section
  // ends the call before anything changed.
  if (auto general = core::lock_or_text(view.st.prefs.general); !general) return reject(c.resolver, general.error());
  {
    // The manager's lock covers the whole switch, so two calls cannot interleave their
    // registrations. The block ends before the general section is locked again, so the two locks
    // are not held together.
    auto manager = core::lock_or_text((*owner)->hotkey_manager);
    if (!manager) return reject(c.resolver, manager.error());
    auto switched = update_global_shortcut(**manager, c.shell.shortcuts(), *shortcut);
    if (!switched) return reject(c.resolver, switched.error());
  }
  {
    // The guard of the earlier check was released at once, so the section is locked, and its state
    // checked, a second time.
    auto general = core::lock_or_text(view.st.prefs.general);
    if (!general) return reject(c.resolver, general.error());
    (*general)->current_shortcut = *shortcut;
  }
  // The save runs after both locks are released. If it fails, the new shortcut is still registered
  // and in memory.
  answer(c.resolver, save_preferences(view.st));
}

// The typed code against the installation's code: equal length and equal bytes, compared in
// time that does not depend on where they first differ. Neither text is logged.
void h_check_experimental_password(Call& c) {
  auto password = arg<std::string>(c, "password");
  if (!password) return reject(c.resolver, password.error());
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const std::string code = core::lock_or_recover((*owner)->prefs_general)->experimental_access_code;
  // A stored code that does not have the expected length matches nothing, whatever is typed. The
  // equal sizes also keep the index in the loop within both texts.
  bool equal = code.size() == records::kExperimentalCodeLength && password->size() == code.size();
  if (equal) {
    unsigned char diff = 0;
    // The loop has no early exit: each differing pair leaves bits set in diff, and later equal
    // pairs cannot clear them. For example 'a' against 'c' gives 0x61 ^ 0x63 = 0x02, so diff ends
    // non-zero.
    for (std::size_t i = 0; i < code.size(); ++i) {
      diff |= static_cast<unsigned char>((*password)[i] ^ code[i]);
    }
    equal = diff == 0;
  }
  answer(c.resolver, equal);
}

void h_set_nuvrel_integration(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  auto value = arg<std::string>(c, "value");
  if (!value) return reject(c.resolver, value.error());
  const SettingsView view(**owner);
  answer(c.resolver, set_nuvrel_integration(view.st, *value));
}

void h_trigger_nuvrel_detection(Call& c) {
  auto owner = app_state_of(c);
  if (!owner) return reject(c.resolver, owner.error());
  const SettingsView view(**owner);
  auto found = trigger_nuvrel_detection(view.st);
  if (!found) return reject(c.resolver, found.error());
  // The outer layer was the error; the inner one is empty when detection was skipped or found
  // nothing, and the page gets null for both.
  if (!*found) return answer_null(c.resolver);
  answer_string(c.resolver, **found);
}

// The parameters are taken by value so that they live in the coroutine's frame across the
// suspension; `open` refers to `app` there.
core::Task<void> h_open_url(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json args) {
  auto url = arg<std::string>(inv, args, "url");
  if (!url) co_return reject(inv.resolver, url.error());
  const UrlOpen open = [&app](std::string_view address) -> core::TextResult<> {
    if (auto opened = app->open(address); !opened) return std::unexpected(opened.error());
    return {};
  };
  core::TextResult<> done;
  // The opener runs through core::blocking, and the answer waits for it. The lambda's references
  // to done, open and url stay valid because the coroutine is suspended until it ends.
  co_await core::blocking([&] { done = open_url(open, *url); });
  answer(inv.resolver, done);
}

}  // namespace settings_detail

}  // namespace kelvra::commands
