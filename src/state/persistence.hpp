#pragma once
// settings.json: where it is, reading it (which never fails) and writing it, and the cloud
// provider's API key, which lives in the system's credential store and never in the file or
// in a log line.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/credential_store.hpp"
#include "records/settings_file.hpp"

namespace kelvra::state {

inline constexpr std::string_view kPersistenceTarget = "nuvrel_kelvra::state::persistence";

// The name the credential store keeps the API key under.
inline constexpr std::string_view kCloudApiKeyCredential = "cloud_api_key";

// The data folder joined with "settings.json"; touches nothing.
std::filesystem::path settings_path();

// Reads the settings. No file: the default record. A file that is there but cannot be read
// (no access, not UTF-8 text, not a file) or does not parse is moved aside under its
// quarantine name, so that no later save replaces it, and the defaults are used; a key it
// holds in the clear goes to the credential store first and is blanked in the copy. The API
// key comes from the credential store; a key still held in the file is moved into the store
// and the file is rewritten at once without it, from the migrated preference sections (the
// record returned is that migrated one).
records::PersistentSettings load_settings(const std::filesystem::path& path);

// Starts reading the API key from the credential store now, on a thread of its own; the next
// load_settings takes that answer instead of asking again. Start-up calls it before it builds
// the toolkit, so that the store's slow first answer comes in meanwhile.
void read_credential_ahead();

// Writes the record (the API key as an empty text) over the file, then brings the credential
// store in line with the record's key. A key the store could not take is kept in memory by
// the caller and reported here: "Failed to store the cloud API key: ..." after the file was
// written.
core::TextResult<> save_settings(const records::PersistentSettings& settings,
                                               const std::filesystem::path& path);

// The credential store the settings use, process-wide: the system's unless another was
// installed. Installing one (tests install a fake; nullptr goes back to the system's) also
// forgets what the previous store was known to hold. Returns the previous store.
std::shared_ptr<platform::CredentialStore> install_credential_store(std::shared_ptr<platform::CredentialStore> store);

}  // namespace kelvra::state
