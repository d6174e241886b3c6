// The credential store on the Secret Service (libsecret): one item per name in the default
// collection, found by the attributes service = com.nuvrel.kelvra and account = the name.

#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

namespace kelvra::platform {
namespace {

constexpr const char* kService = "com.nuvrel.kelvra";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.nuvrel.kelvra.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The error's text, and the error freed.
std::string take_message(GError* error) {
  std::string text = error->message != nullptr ? error->message : "unknown Secret Service error";
  g_error_free(error);
  return text;
}

// Whether the store holds an item under the account, asked without the encrypted session that
// reading a secret needs: opening one costs a key exchange on both ends of the bus, and most
// starts find nothing to read. A failure here says nothing: the full lookup then reports it.
bool may_hold(const std::string& account) {
  GHashTable* attributes = secret_attributes_build(schema(), "service", kService, "account", account.c_str(), nullptr);
  if (attributes == nullptr) return true;
  GError* error = nullptr;
  GList* items = secret_service_search_sync(nullptr, schema(), attributes, SECRET_SEARCH_NONE, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    g_error_free(error);
    return true;
  }
  const bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  return found;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view name) override {
    const std::string account(name);
    if (!may_hold(account)) return std::optional<std::string>();
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", kService, "account",
                                                account.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(take_message(error));
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> out(secret);
    secret_password_free(secret);
    return out;
  }

  std::expected<void, std::string> write(std::string_view name, std::string_view secret) override {
    const std::string account(name);
    const std::string value(secret);
    const std::string label = std::string("nuvrel-kelvra: ") + account;
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                                   "service", kService, "account", account.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(take_message(error));
    if (!stored) return std::unexpected(std::string("the Secret Service did not store the item"));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view name) override {
    const std::string account(name);
    GError* error = nullptr;
    (void)secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "account", account.c_str(),
                                     nullptr);
    if (error != nullptr) return std::unexpected(take_message(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace kelvra::platform
