#pragma once
// What the start-up needs of the sign-in: the session cache read back, and the refresh of an
// expiring session in the background.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/tasks.hpp"
#include "oauth/token_set.hpp"

namespace kelvra::shell {
class Shell;
}

namespace kelvra::oauth {

class SessionStartup {
 public:
  virtual ~SessionStartup() = default;
  // No cache: nothing; a cache that cannot be read: the sign-in error's text.
  virtual core::TextResult<std::optional<TokenSet>> load_session_cache() = 0;
  // Refreshes the session with the refresh token; logs and reports its outcome itself.
  virtual core::Task<void> restore_session_at_startup(std::shared_ptr<shell::Shell> app,
                                                      std::string refresh_token) = 0;
};

// Without a sign-in service: there is never a cached session.
class NoSessionCache final : public SessionStartup {
 public:
  core::TextResult<std::optional<TokenSet>> load_session_cache() override { return std::nullopt; }
  core::Task<void> restore_session_at_startup(std::shared_ptr<shell::Shell>, std::string) override { co_return; }
};

}  // namespace kelvra::oauth
