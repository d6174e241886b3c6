#pragma once
// The sign-in commands' bodies: the interactive sign-in, loading the stored session, the
// access token for the pages, the status and sign-out, and the start-up load and restore.
// The asynchronous ones are tasks; their adapters (auth.cpp) turn the results into replies.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "oauth/session_store.hpp"
#include "oauth/token_set.hpp"
#include "records/sign_in.hpp"

namespace kelvra::commands {

inline constexpr std::string_view kAuthTarget = "nuvrel_kelvra::commands::auth";
inline constexpr std::string_view kNotSignedIn = "Not signed in";
inline constexpr std::string_view kSessionExpired = "Session expired; please sign in again";

using SessionSlot = core::SharedSlot<std::optional<oauth::TokenSet>>;
// Opens a URL with the desktop's handler (the window shell's shell-open); may block.
using UrlOpener = std::function<core::TextResult<>(std::string_view url)>;

// What the sign-in commands work with: the application state's `oauth_session` slot, the
// run's sign-in service, where "oauth-changed" goes (the window shell) and shell-open.
struct AuthContext {
  SessionSlot session;
  std::shared_ptr<oauth::SignIn> sign_in;
  std::shared_ptr<core::EventSink> events;
  UrlOpener open_url;
};

// Copies the set out of the slot / replaces it; strict lock ("Internal state lock poisoned:
// oauth_session").
core::TextResult<std::optional<oauth::TokenSet>> get_cached_session(const SessionSlot& slot);
core::TextResult<> set_cached_session(const SessionSlot& slot, std::optional<oauth::TokenSet> set);

core::Task<core::TextResult<records::AuthState>> oauth_login(AuthContext ctx);
core::Task<core::TextResult<records::AuthState>> oauth_load_session(AuthContext ctx);
core::Task<core::TextResult<std::string>> oauth_get_access_token(AuthContext ctx);
// Memory only; never refreshes.
core::TextResult<records::AuthState> oauth_get_status(const AuthContext& ctx);
// Forgets the session, tells the pages and opens the service's end-session page. Waits for
// a refresh under way (the refresh lock), so that its result cannot bring the session back;
// the credential store and shell-open are called on the blocking pool. A store that could
// not remove the session answers its error (the run has forgotten the session anyway).
core::Task<core::TextResult<>> oauth_logout(AuthContext ctx);

// The setup step's load (blocking): the stored set into the slot (lenient lock); a failure is
// logged and leaves the user signed out. True when the set is due and has a refresh token:
// then the setup step spawns restore_session_at_startup.
bool load_session_at_startup(const AuthContext& ctx);
core::Task<void> restore_session_at_startup(AuthContext ctx);

}  // namespace kelvra::commands
