/*
 * Keeps one sign-in session in the system's credential store as compact JSON, with process memory
 * standing in once the store has refused a write or a removal. Loading asks that memory first,
 * then an older encrypted file, then the store. Saving and removing go to the store first, and its
 * answer switches the memory copy on or off. The public operations hold the mutex for their whole
 * length, and the private helpers rely on that lock being held.
 */
#include "oauth/session_store.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/error.hpp"
#include "core/log.hpp"
#include "json/record.hpp"

namespace kelvra::oauth {
namespace fs = std::filesystem;

namespace {

std::expected<TokenSet, AuthError> read_set(std::string_view json_text) {
  auto set = json::from_text<TokenSet>(json_text);
  if (!set) return std::unexpected(AuthError::session_cache(set.error()));
  return std::move(*set);
}

// symlink_status looks at the entry itself, so a dangling link still counts as present and is
// deleted. A failed deletion is only logged; it does not change what the caller returns.
void remove_legacy_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  if (!fs::remove(path, ec) && ec) {
    core::log_warn(kTokensTarget, "[oauth] failed to delete session cache {}: {}", path.string(),
                   core::IoError::from_error_code(ec).display());
  }
}

}  // namespace

SessionStore::SessionStore(std::shared_ptr<platform::CredentialStore> store, LegacyCacheKey legacy_key)
    : store_(std::move(store)), legacy_key_(legacy_key) {}

// The caller holds mutex_. An empty set is a valid state as well: after a failed removal it makes
// load answer "no session" without asking the store.
void SessionStore::keep_in_memory(std::optional<TokenSet> set) {
  in_memory_ = true;
  memory_ = std::move(set);
}

std::expected<std::optional<TokenSet>, AuthError> SessionStore::migrate_legacy_file() {
  const fs::path path = legacy_session_path();
  // Cleared so that a code left by an earlier call is not reported as the reason for this open;
  // zero afterwards selects the generic text.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno;
    return std::unexpected(AuthError::session_cache(code != 0 ? core::IoError::from_errno(code).display()
                                                              : std::string("cannot be opened")));
  }
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::unexpected(AuthError::session_cache("read failed"));
  // Closed before remove_legacy_file below, since Windows does not delete a file that this stream
  // still holds open.
  in.close();
  // Left in place when it does not read: the next sign-in's save removes it.
  auto set = read_set(aes256_ofb(bytes, legacy_key_));
  if (!set) return std::unexpected(std::move(set.error()));
  // The store is written before the file is deleted, so a failed write still leaves the session on
  // disk.
  if (auto stored = store_->write(kSessionCredential, json::to_compact(*set)); !stored) {
    core::log_warn(kTokensTarget,
                   "[oauth] the session of {} could not be moved into the credential store ({}); it is used for "
                   "this run and the file stays",
                   kLegacySessionFile, stored.error());
    keep_in_memory(*set);
    return std::optional<TokenSet>(std::move(*set));
  }
  remove_legacy_file(path);
  core::log_info(kTokensTarget, "[oauth] moved the session of {} into the credential store", kLegacySessionFile);
  return std::optional<TokenSet>(std::move(*set));
}

std::expected<std::optional<TokenSet>, AuthError> SessionStore::load() {
  std::lock_guard lock(mutex_);
  if (in_memory_) return memory_;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(legacy_session_path(), ec))) return migrate_legacy_file();
  auto stored = store_->read(kSessionCredential);
  if (!stored) return std::unexpected(AuthError::session_cache(stored.error()));
  // Two levels: the outer result tells whether the store answered, the inner optional whether it
  // holds an entry.
  if (!*stored) return std::optional<TokenSet>();
  auto set = read_set(**stored);
  if (!set) return std::unexpected(std::move(set.error()));
  return std::optional<TokenSet>(std::move(*set));
}

std::expected<void, AuthError> SessionStore::save(const TokenSet& set) {
  std::lock_guard lock(mutex_);
  if (auto stored = store_->write(kSessionCredential, json::to_compact(set)); !stored) {
    core::log_warn(kTokensTarget,
                   "[oauth] the sign-in session could not be stored in the credential store ({}); it is kept for "
                   "this run only",
                   stored.error());
    keep_in_memory(set);
    return {};
  }
  // A store that works again takes over from the memory copy, so later loads read the store.
  in_memory_ = false;
  memory_.reset();
  remove_legacy_file(legacy_session_path());
  return {};
}

std::expected<void, AuthError> SessionStore::remove() {
  std::lock_guard lock(mutex_);
  std::expected<void, AuthError> out;
  if (auto removed = store_->remove(kSessionCredential); !removed) {
    core::log_warn(kTokensTarget, "[oauth] failed to remove the sign-in session from the credential store: {}",
                   removed.error());
    // What the store may still hold is not this run's session any more.
    keep_in_memory(std::nullopt);
    out = std::unexpected(
        AuthError::session_cache("failed to remove the sign-in session from the credential store: " + removed.error()));
  } else {
    in_memory_ = false;
    memory_.reset();
  }
  remove_legacy_file(legacy_session_path());
  return out;
}

}  // namespace kelvra::oauth
