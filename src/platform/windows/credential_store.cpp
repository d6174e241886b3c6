// The credential store on the Credential Manager: one generic credential of the current
// user per name, its target "com.nuvrel.kelvra/" followed by the name.

#include "platform/credential_store.hpp"

#include <windows.h>
#include <wincred.h>

#include <string>
#include <vector>

namespace kelvra::platform {
namespace {

// Each byte of the name becomes one wide character of the same value, with no UTF-8 decoding, so
// "é" in UTF-8 gives two characters. Reading, writing and removing all build their target here;
// changing the mapping would orphan credentials already stored.
std::wstring target_of(std::string_view name) {
  std::wstring out = L"com.nuvrel.kelvra/";
  for (unsigned char c : name) out.push_back(static_cast<wchar_t>(c));
  return out;
}

// Must run before any other Windows call can replace the thread's last error; the code is fetched
// first, ahead of the string building.
std::string last_error_text(const char* what) {
  const DWORD code = GetLastError();
  return std::string(what) + " failed (Windows error " + std::to_string(code) + ")";
}

class CredentialManagerStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view name) override {
    const std::wstring target = target_of(name);
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      // A missing credential is a successful read with an empty optional, distinct from a stored
      // empty secret.
      if (GetLastError() == ERROR_NOT_FOUND) return std::optional<std::string>();
      return std::unexpected(last_error_text("CredReadW"));
    }
    // The blob carries a length and no terminator, so zero bytes inside a secret survive. The copy
    // has to be made before CredFree releases the buffer.
    std::optional<std::string> out(std::string(reinterpret_cast<const char*>(cred->CredentialBlob),
                                               cred->CredentialBlobSize));
    CredFree(cred);
    return out;
  }

  std::expected<void, std::string> write(std::string_view name, std::string_view secret) override {
    std::wstring target = target_of(name);
    std::vector<BYTE> blob(secret.begin(), secret.end());
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool ok = CredWriteW(&cred, 0) != 0;
    // Wipes the temporary copy on success and failure alike, hence ahead of the check;
    // SecureZeroMemory is not optimised away as a plain memset could be.
    SecureZeroMemory(blob.data(), blob.size());
    if (!ok) return std::unexpected(last_error_text("CredWriteW"));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view name) override {
    const std::wstring target = target_of(name);
    // Removing a name that isn't stored counts as success, so callers may repeat it.
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND)
      return std::unexpected(last_error_text("CredDeleteW"));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_credential_store() { return std::make_shared<CredentialManagerStore>(); }

}  // namespace kelvra::platform
