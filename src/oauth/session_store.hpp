#pragma once
// Where the sign-in session lives between runs: the system's credential store, under its own
// entry. A store that cannot take it (no Secret Service) leaves the session in memory for
// this run only; nothing is written in a file. A session file of an earlier release is read
// once, moved into the store and deleted.
//
// The calls block (the store is a D-Bus service): tasks make them on the blocking pool.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/tasks.hpp"
#include "oauth/auth_error.hpp"
#include "oauth/flow.hpp"
#include "oauth/legacy_session_file.hpp"
#include "oauth/token_set.hpp"
#include "platform/credential_store.hpp"

namespace kelvra::oauth {

inline constexpr std::string_view kTokensTarget = "nuvrel_kelvra::oauth::tokens";
// The credential store's name for the session.
inline constexpr std::string_view kSessionCredential = "oauth_session";

class SessionStore {
 public:
  explicit SessionStore(std::shared_ptr<platform::CredentialStore> store,
                        LegacyCacheKey legacy_key = builtin_legacy_cache_key());

  // The stored set, nothing when none is stored; SessionCache when the store cannot be asked
  // or what it (or an earlier release's file) holds does not read as a token set.
  std::expected<std::optional<TokenSet>, AuthError> load();
  // Stores the set (and removes an earlier release's file). When the store cannot take it,
  // the set is kept for this run and that is logged; it still succeeds.
  std::expected<void, AuthError> save(const TokenSet& set);
  // Forgets the set everywhere. When the store could not remove it, this run forgets it all
  // the same, and the store's error comes back (SessionCache).
  std::expected<void, AuthError> remove();

 private:
  std::expected<std::optional<TokenSet>, AuthError> migrate_legacy_file();
  void keep_in_memory(std::optional<TokenSet> set);

  std::mutex mutex_;
  std::shared_ptr<platform::CredentialStore> store_;
  LegacyCacheKey legacy_key_;
  // Set when the store failed this run: what this run holds, in place of the store.
  bool in_memory_ = false;
  std::optional<TokenSet> memory_;
};

// What the sign-in commands share for the whole run.
struct SignIn {
  SignIn(SignInConfig config, std::shared_ptr<SessionStore> store) : config(std::move(config)), store(std::move(store)) {}

  SignInConfig config;
  std::shared_ptr<SessionStore> store;
  // Held around each refresh and the store of its result, and around a sign-in's store: one
  // refresh at a time, so that a refresh token the service has replaced is never written last.
  core::AsyncMutex refresh_lock;
};

}  // namespace kelvra::oauth
