/*
 * Signs the user in through the browser with OAuth and PKCE, and keeps the resulting token set in
 * two places: the credential store, which lasts between runs, and the session slot in memory,
 * which answers the pages. Apart from the start-up load, whatever changes the session does so
 * under the refresh lock, so a sign-in, a refresh and a sign-out cannot overwrite each other's
 * result. Calls that may block go to the blocking pool and the coroutine waits for them. The
 * adapters at the end build an AuthContext from the shell, run a body and turn its result into a
 * reply.
 */
#include "commands/auth.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "commands/command_routes.hpp"
#include "core/error.hpp"
#include "core/event_names.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "oauth/flow.hpp"
#include "oauth/listener.hpp"
#include "oauth/pkce.hpp"

// GCC 12 at -O2 inlines Asio's coroutine-frame allocator into these coroutines and then
// pairs the frame's `::operator new` with the frame type's own `operator delete`, which
// hands the memory back through Asio's recycling cache to `::operator delete`: a false
// -Wmismatched-new-delete, reported at the end of each coroutine body.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kelvra::commands {
namespace {

using oauth::AuthError;
using oauth::TokenSet;

void emit_changed(const AuthContext& ctx, const std::optional<std::string>& email) {
  // The event is a notice only: with no sink it is skipped, and a failed send is dropped, so
  // neither can undo a session change that has already happened.
  if (!ctx.events) return;
  (void)ctx.events->emit_all(events::kOauthChanged, email ? core::json_string(*email) : std::string("null"));
}

// An opener's error text may repeat the URL; what is logged of it stops before the query.
std::string redacted(std::string text, std::string_view url) {
  const std::string_view shown = oauth::without_query(url);
  // Equal sizes mean the URL has no query, so there is nothing to cut.
  if (shown.size() == url.size()) return text;
  // The search goes on behind the shortened URL, so a text that repeats the URL is cut at each
  // place. With a URL of 30 characters, 20 of them shown, a match at 5 becomes 20 characters long
  // and the next search starts at 25.
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + shown.size())) {
    text.replace(at, url.size(), shown);
  }
  return text;
}

core::TextResult<> open_url(const AuthContext& ctx, const std::string& url) {
  // Calling an empty std::function would throw; this makes it an ordinary error that the callers
  // log.
  if (!ctx.open_url) return std::unexpected(std::string("no URL opener"));
  return ctx.open_url(url);
}

bool due(const TokenSet& set) { return records::is_expired(set); }

records::AuthState signed_in(const TokenSet& set) { return {true, set.email}; }

// Stores a refreshed or new set; a failure is logged and the caller goes on.
void persist(const AuthContext& ctx, const TokenSet& set, std::string_view failure_line_prefix,
             std::string_view target = kAuthTarget) {
  // The store may block, so the callers run this inside core::blocking. It is used after a
  // refresh, where the new set still serves this run from memory even if it could not be saved.
  if (auto saved = ctx.sign_in->store->save(set); !saved) {
    core::log_warn(target, "{}{}", failure_line_prefix, saved.error().display());
  }
}

}  // namespace

core::TextResult<std::optional<TokenSet>> get_cached_session(const SessionSlot& slot) {
  auto guard = core::lock_or_text(*slot, "oauth_session");
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Returns a copy, so the slot's lock is released on return and is not held while a caller waits
  // for the network.
  return **guard;
}

core::TextResult<> set_cached_session(const SessionSlot& slot, std::optional<TokenSet> set) {
  auto guard = core::lock_or_text(*slot, "oauth_session");
  if (!guard) return std::unexpected(std::move(guard.error()));
  **guard = std::move(set);
  return {};
}

// The context is taken by value because the coroutine's frame must own it: the config reference
// below points into the sign-in service, which ctx.sign_in keeps alive across each wait.
core::Task<core::TextResult<records::AuthState>> oauth_login(AuthContext ctx) {
  const oauth::SignInConfig& config = ctx.sign_in->config;
  auto pkce = oauth::generate_pkce_pair();
  auto state = oauth::generate_state();
  if (!pkce || !state) {
    // Takes the error from whichever of the two failed, the pair's first, since error() may not be
    // called on a result that holds a value.
    co_return core::TextResult<records::AuthState>(std::unexpect, "failed to read the system's random source: " + (pkce ? state.error() : pkce.error()));
  }
  // Bound before the URL is built, because the redirect address comes from the listeners, and
  // before the browser opens, so that the callback finds someone listening.
  auto listeners = oauth::LoopbackListeners::bind();
  if (!listeners) co_return core::TextResult<records::AuthState>(std::unexpect, listeners.error().display());
  // Kept as a string of its own: the listeners are moved away later, and the code exchange must
  // repeat the same redirect address that the authorize URL carried.
  const std::string redirect_uri = listeners->redirect_uri();
  const std::string url = oauth::authorization_url(config, redirect_uri, *state, pkce->challenge);
  // The query holds the state and the challenge, and log lines reach the pages.
  core::log_info(oauth::kFlowTarget, "[oauth] authorize URL: {}", oauth::without_query(url));
  std::fprintf(stderr, "\n[Nuvrel Kelvra] If your browser didn't open automatically, paste this URL:\n  %s\n\n",
               url.c_str());

  core::TextResult<> opened;
  co_await core::blocking([&] { opened = open_url(ctx, url); });
  // A browser that did not open does not end the sign-in; the wait below still runs, as the user
  // can open the address by hand.
  if (!opened) {
    core::log_warn(oauth::kFlowTarget, "[oauth] could not auto-open the browser ({}); open the URL above manually",
                   redacted(opened.error(), url));
  }
  // The window waits with the user: it says the browser is open, or gives the address to open
  // by hand. Only the pages get the address; the log keeps stopping before its query.
  if (ctx.events) {
    (void)ctx.events->emit_all(events::kOauthBrowser, fmt::format(R"({{"opened":{},"url":{}}})",
                                                                  opened ? "true" : "false", core::json_string(url)));
  }

  std::expected<std::string, AuthError> code = std::unexpected(AuthError::timeout());
  std::string join_error;
  try {
    // The job owns the listeners and its own copy of the state. It is mutable because both are
    // moved out of the captures into the wait.
    auto wait = [l = std::move(*listeners), s = *state, limit = config.callback_wait]() mutable {
      return oauth::wait_for_oauth_callback(std::move(l), std::move(s), limit);
    };
    code = co_await core::blocking(std::move(wait));
  } catch (const std::exception& e) {
    join_error = e.what();
  }
  // Looked at before the code: when the job throws, code still holds its initial timeout error,
  // which would hide the real reason.
  if (!join_error.empty()) co_return core::TextResult<records::AuthState>(std::unexpect, AuthError::network("listener join error: " + join_error).display());
  if (!code) co_return core::TextResult<records::AuthState>(std::unexpect, code.error().display());

  std::expected<TokenSet, AuthError> set = std::unexpected(AuthError::timeout());
  // The verifier is the secret half of the PKCE pair; the service checks it against the challenge
  // sent in the authorize URL, so both must come from the same pair.
  co_await core::blocking([&] { set = oauth::exchange_code(config, *code, redirect_uri, pkce->verifier); });
  if (!set) co_return core::TextResult<records::AuthState>(std::unexpect, set.error().display());

  // Taken only now, not while the user is in the browser, where it would hold up each token
  // refresh for the whole wait. From here on, a refresh of the earlier session can no longer store
  // its set over the new one.
  auto guard = co_await ctx.sign_in->refresh_lock.lock();
  std::expected<void, AuthError> saved;
  co_await core::blocking([&] { saved = ctx.sign_in->store->save(*set); });
  // Stricter than after a refresh: a new session that cannot be stored fails the sign-in, and the
  // slot keeps what it held before.
  if (!saved) co_return core::TextResult<records::AuthState>(std::unexpect, saved.error().display());
  if (auto put = set_cached_session(ctx.session, *set); !put) co_return core::TextResult<records::AuthState>(std::unexpect, put.error());
  // Released before the event goes out, so that a command the event sets off does not have to wait
  // for this one.
  guard.unlock();
  emit_changed(ctx, set->email);
  co_return signed_in(*set);
}

// Starts from the credential store, not the slot, and leaves the slot matching its answer: a
// usable set, a due set kept while offline, or nothing.
core::Task<core::TextResult<records::AuthState>> oauth_load_session(AuthContext ctx) {
  // The whole load under the refresh lock: a refresh already under way ends first, and this
  // load then finds its result instead of spending the same refresh token again.
  auto guard = co_await ctx.sign_in->refresh_lock.lock();
  std::expected<std::optional<TokenSet>, AuthError> loaded;
  co_await core::blocking([&] { loaded = ctx.sign_in->store->load(); });
  // Clears only the slot. Whether the stored set goes too is decided by each caller, since an
  // unreadable store is left as it is.
  auto signed_out = [&]() -> core::TextResult<records::AuthState> {
    if (auto put = set_cached_session(ctx.session, std::nullopt); !put) return core::TextResult<records::AuthState>(std::unexpect, put.error());
    return records::AuthState{};
  };
  if (!loaded) {
    core::log_warn(kAuthTarget, "[oauth] session cache unreadable: {}", loaded.error().display());
    co_return signed_out();
  }
  if (!*loaded) co_return signed_out();
  TokenSet set = std::move(**loaded);
  // A set that is not yet due is used as it stands, without any request.
  if (!due(set)) {
    if (auto put = set_cached_session(ctx.session, set); !put) co_return core::TextResult<records::AuthState>(std::unexpect, put.error());
    co_return signed_in(set);
  }
  // A due set without a refresh token cannot be renewed, so it is removed from the store and not
  // found again at the next load.
  if (!set.refresh_token) {
    co_await core::blocking([&] { ctx.sign_in->store->remove(); });
    co_return signed_out();
  }

  std::expected<TokenSet, AuthError> fresh = std::unexpected(AuthError::timeout());
  co_await core::blocking([&] { fresh = oauth::refresh_oauth_tokens(ctx.sign_in->config, *set.refresh_token); });
  if (fresh) {
    co_await core::blocking([&] { persist(ctx, *fresh, "[oauth] failed to persist refreshed token: "); });
    if (auto put = set_cached_session(ctx.session, *fresh); !put) co_return core::TextResult<records::AuthState>(std::unexpect, put.error());
    co_return signed_in(*fresh);
  }
  // Being offline says nothing about whether the refresh token is still good. The due set
  // therefore stays in both places, and the next request for an access token tries the refresh
  // again.
  if (fresh.error().kind() == AuthError::Kind::Network) {
    core::log_info(kAuthTarget, "[oauth] refresh offline; keeping cached session");
    if (auto put = set_cached_session(ctx.session, set); !put) co_return core::TextResult<records::AuthState>(std::unexpect, put.error());
    co_return signed_in(set);
  }
  // Any other failure ends the session: the stored set is removed and the slot cleared, and the
  // pages are told only if the slot could be cleared.
  core::log_warn(kAuthTarget, "[oauth] silent refresh failed: {}", fresh.error().display());
  co_await core::blocking([&] { ctx.sign_in->store->remove(); });
  auto out = signed_out();
  guard.unlock();
  if (out) emit_changed(ctx, std::nullopt);
  co_return out;
}

// Answers from memory while the token is good and takes the refresh lock only when it is due. If
// two pages ask with a due set, the first refreshes it; the second waits, finds the new set at the
// second check and returns its token, so one request is made.
core::Task<core::TextResult<std::string>> oauth_get_access_token(AuthContext ctx) {
  auto current = get_cached_session(ctx.session);
  if (!current) co_return core::TextResult<std::string>(std::unexpect, current.error());
  if (!*current) co_return core::TextResult<std::string>(std::unexpect, kNotSignedIn);
  if (!due(**current)) co_return (*current)->access_token;

  // One refresh at a time; whoever waited finds the set the one before it stored.
  auto guard = co_await ctx.sign_in->refresh_lock.lock();
  // Read again, as the copy from before the wait may be stale: a sign-out meanwhile gives "Not
  // signed in".
  current = get_cached_session(ctx.session);
  if (!current) co_return core::TextResult<std::string>(std::unexpect, current.error());
  if (!*current) co_return core::TextResult<std::string>(std::unexpect, kNotSignedIn);
  const TokenSet set = **current;
  if (!due(set)) co_return set.access_token;
  if (!set.refresh_token) co_return core::TextResult<std::string>(std::unexpect, kSessionExpired);

  std::expected<TokenSet, AuthError> fresh = std::unexpected(AuthError::timeout());
  co_await core::blocking([&] { fresh = oauth::refresh_oauth_tokens(ctx.sign_in->config, *set.refresh_token); });
  // The caller gets the error, whatever its kind, and the session stays as it was; unlike
  // oauth_load_session, this does not sign the user out.
  if (!fresh) co_return core::TextResult<std::string>(std::unexpect, fresh.error().display());
  co_await core::blocking([&] { persist(ctx, *fresh, "[oauth] failed to persist refreshed token: "); });
  if (auto put = set_cached_session(ctx.session, *fresh); !put) co_return core::TextResult<std::string>(std::unexpect, put.error());
  co_return fresh->access_token;
}

// Does not take the refresh lock, so it can answer while a refresh is under way, from the set that
// is in the slot until then.
core::TextResult<records::AuthState> oauth_get_status(const AuthContext& ctx) {
  auto current = get_cached_session(ctx.session);
  if (!current) return std::unexpected(current.error());
  return records::auth_state(*current);
}

core::Task<core::TextResult<>> oauth_logout(AuthContext ctx) {
  auto guard = co_await ctx.sign_in->refresh_lock.lock();
  auto current = get_cached_session(ctx.session);
  if (!current) co_return core::TextResult<>(std::unexpect, current.error());
  // Copied before the slot is cleared, because the end-session URL is built from it afterwards.
  // Without a session it is empty, and the page is still opened.
  const std::optional<std::string> id_token = *current ? (*current)->id_token : std::nullopt;
  std::expected<void, AuthError> removed;
  // The result is only kept here and answered at the very end, so that a failing store does not
  // stop the slot, the pages and the browser from being dealt with.
  co_await core::blocking([&] { removed = ctx.sign_in->store->remove(); });
  if (auto put = set_cached_session(ctx.session, std::nullopt); !put) co_return core::TextResult<>(std::unexpect, put.error());
  guard.unlock();
  emit_changed(ctx, std::nullopt);
  const std::string url = oauth::end_session_url(ctx.sign_in->config, id_token);
  core::TextResult<> opened;
  co_await core::blocking([&] { opened = open_url(ctx, url); });
  if (!opened) {
    core::log_warn(kAuthTarget, "[oauth] failed to open end_session_endpoint: {}", redacted(opened.error(), url));
  }
  if (!removed) co_return core::TextResult<>(std::unexpect, removed.error().display());
  co_return core::TextResult<>();
}

bool load_session_at_startup(const AuthContext& ctx) {
  auto loaded = ctx.sign_in->store->load();
  if (!loaded) {
    core::log_warn(core::kRootTarget, "[oauth] startup session load failed: {}", loaded.error().display());
    return false;
  }
  if (!*loaded) return false;
  // Worked out before the set is moved into the slot. A due set without a refresh token goes into
  // the slot too but gives false; a later request for its access token answers kSessionExpired.
  const bool refresh = due(**loaded) && (*loaded)->refresh_token.has_value();
  *core::lock_or_recover(*ctx.session, "oauth_session") = std::move(*loaded);
  return refresh;
}

core::Task<void> restore_session_at_startup(AuthContext ctx) {
  auto guard = co_await ctx.sign_in->refresh_lock.lock();
  // Copies the set out; the slot's lock lasts only for this statement, while the refresh lock is
  // held on through the request.
  std::optional<TokenSet> set = *core::lock_or_recover(*ctx.session, "oauth_session");
  // Something else (a sign-in, a sign-out, a page's refresh) got there first.
  if (!set || !due(*set) || !set->refresh_token) co_return;

  std::expected<TokenSet, AuthError> fresh = std::unexpected(AuthError::timeout());
  co_await core::blocking([&] { fresh = oauth::refresh_oauth_tokens(ctx.sign_in->config, *set->refresh_token); });
  if (fresh) {
    // Saved first, because the next statement moves the set out of fresh and into the slot.
    co_await core::blocking(
        [&] { persist(ctx, *fresh, "[oauth] failed to persist refreshed token on startup: ", core::kRootTarget); });
    *core::lock_or_recover(*ctx.session, "oauth_session") = std::move(*fresh);
    co_return;
  }
  // The slot and the store still hold the due set, so nothing has to be put back.
  if (fresh.error().kind() == AuthError::Kind::Network) {
    core::log_info(core::kRootTarget, "[oauth] startup refresh offline; keeping cached session");
    co_return;
  }
  core::log_warn(core::kRootTarget, "[oauth] startup refresh failed: {}", fresh.error().display());
  // The service refused the refresh, so the set is dropped from the store and the slot before the
  // pages hear of it.
  co_await core::blocking([&] { ctx.sign_in->store->remove(); });
  *core::lock_or_recover(*ctx.session, "oauth_session") = std::nullopt;
  guard.unlock();
  emit_changed(ctx, std::nullopt);
}

// ---- routes ----

namespace {

// The sign-in commands' view of the state: the state and the run's sign-in service must be
// registered.
core::TextResult<AuthContext> auth_context(shell::Shell& shell, std::shared_ptr<core::EventSink> events,
                                           std::string_view command) {
  auto st = app_state_of(shell, command);
  if (!st) return std::unexpected(std::move(st.error()));
  auto sign_in = managed_state<oauth::SignIn>(shell, command, "state", "SignIn");
  if (!sign_in) return std::unexpected(std::move(sign_in.error()));
  // Holds the shell by reference, so the context must not outlive it; the asynchronous adapters
  // ensure this with the shared pointer they keep.
  auto open = [&shell](std::string_view url) -> core::TextResult<> {
    if (auto opened = shell.open(url); !opened) return std::unexpected(opened.error());
    return {};
  };
  return AuthContext{(*st)->oauth_session, std::move(*sign_in), std::move(events), std::move(open)};
}

void h_oauth_get_status(Call& c) {
  auto ctx = auth_context(c.shell, c.owner, c.command);
  if (!ctx) return reject(c.resolver, ctx.error());
  answer(c.resolver, oauth_get_status(*ctx));
}

// The asynchronous ones keep the shell alive through their handle for as long as they run.
template <auto Body>
core::Task<void> h_signed_in_task(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  // The shell is passed twice, as the source of the managed state and as the sink for the events.
  auto ctx = auth_context(*app, app, inv.command);
  if (!ctx) co_return reject(inv.resolver, ctx.error());
  auto task = Body(std::move(*ctx));
  auto result = co_await std::move(task);
  answer(inv.resolver, result);
}

// Separate from the template because a token is answered through answer_string, while the other
// bodies' results go through answer.
core::Task<void> h_oauth_get_access_token(std::shared_ptr<shell::Shell> app, shell::Invocation inv, nlohmann::json) {
  auto ctx = auth_context(*app, app, inv.command);
  if (!ctx) co_return reject(inv.resolver, ctx.error());
  auto task = oauth_get_access_token(std::move(*ctx));
  auto token = co_await std::move(task);
  if (!token) co_return reject(inv.resolver, token.error());
  answer_string(inv.resolver, *token);
}

// Only the status is Sync, as it reads nothing but memory; the others may wait for the refresh
// lock, the store or the network.
const Route kAuthRoutes[] = {
    {"oauth_get_status", CommandKind::Sync, &h_oauth_get_status},
    {"oauth_get_access_token", CommandKind::Async, &h_oauth_get_access_token},
    {"oauth_load_session", CommandKind::Async, &h_signed_in_task<&oauth_load_session>},
    {"oauth_login", CommandKind::Async, &h_signed_in_task<&oauth_login>},
    {"oauth_logout", CommandKind::Async, &h_signed_in_task<&oauth_logout>},
};

}  // namespace

// A view of the static table, valid for the whole run.
std::span<const Route> auth_routes() { return kAuthRoutes; }

}  // namespace kelvra::commands
