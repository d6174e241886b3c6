#pragma once
// The operating system's protected store of the user's secrets: the Secret Service on
// Linux, the Credential Manager on Windows. Secrets are kept under a name of ours; nothing
// here logs them.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret stored under the name, nothing when there is none; the store's error text
  // when it cannot be asked (no service, locked and not unlocked, ...).
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view name) = 0;
  // Stores the secret under the name, replacing an earlier one.
  virtual std::expected<void, std::string> write(std::string_view name, std::string_view secret) = 0;
  // Removes the secret of the name; a name without one is success.
  virtual std::expected<void, std::string> remove(std::string_view name) = 0;
};

// The system's store for this program's secrets.
std::shared_ptr<CredentialStore> make_credential_store();

}  // namespace kelvra::platform
