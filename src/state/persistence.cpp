#include "state/persistence.hpp"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "json/reader.hpp"
#include "paths/app_paths.hpp"
#include "state/atomic_write.hpp"
#include "platform/time_limited_credential_store.hpp"
#include "state/preferences.hpp"

namespace kelvra::state {
namespace fs = std::filesystem;

namespace {

// The store the settings use, and what it is known to hold: the key it last gave or took
// ("" for none), or nothing while it has not answered. A key that equals what the store is
// known to hold is not written again, and an empty key never removes a credential the store
// could not be asked about (the record then holds "" only because the key was not read).
// Calls from the main thread (start-up, the pages' settings commands) wait at most 2 s: a
// keyring that asks to be unlocked must not hold up the program.
struct CredentialState {
  std::mutex mutex;
  std::shared_ptr<platform::CredentialStore> store;  // as installed
  std::shared_ptr<platform::TimeLimitedCredentialStore> limited;
  std::optional<std::string> known;
  // The key a save could not store, already reported to that save's caller: later saves of
  // the same key try the store again but do not report the same refusal once more, since
  // their own changes were written.
  std::optional<std::string> refused;

  platform::TimeLimitedCredentialStore& get() {
    if (!store) store = platform::make_credential_store();
    if (!limited) limited = platform::limit_on_main_thread(store);
    return *limited;
  }
};

CredentialState& credentials() {
  static CredentialState state;
  return state;
}

// Saves of the settings file one after the other, so that the credential store and the file
// end in the state of the same save.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

enum class ReadOutcome { Text, NotFound, Unreadable };

struct FileRead {
  ReadOutcome outcome = ReadOutcome::NotFound;
  std::string text;
  std::string reason;
};

FileRead read_settings_text(const fs::path& path) {
  FileRead r;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return r;
  r.outcome = ReadOutcome::Unreadable;
  if (ec) {
    r.reason = core::IoError::from_error_code(ec).display();
    return r;
  }
  if (!fs::is_regular_file(status)) {
    r.reason = "not a regular file";
    return r;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno;
    r.reason = code != 0 ? core::IoError::from_errno(code).display() : std::string("cannot be opened");
    return r;
  }
  r.text.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    r.reason = "read failed";
    return r;
  }
  if (!core::is_valid_utf8(r.text)) {
    r.reason = "stream did not contain valid UTF-8";
    return r;
  }
  r.outcome = ReadOutcome::Text;
  return r;
}

void quarantine_or_log(const fs::path& path) {
  if (auto moved = quarantine_corrupted(path); !moved) {
    core::log_error(kPersistenceTarget, "[Persistence] Quarantine also failed: {}", moved.error().display());
  }
}

enum class Refusal : std::uint8_t { Report, ReportOnce };

// Brings the store in line with the record's key; the error text when it could not be (with
// ReportOnce, only the first time a key is refused).
core::TextResult<> sync_credential(const std::string& key, Refusal refusal = Refusal::Report) {
  auto& c = credentials();
  std::lock_guard lock(c.mutex);
  if (c.known && *c.known == key) return {};
  if (key != c.refused) c.refused.reset();
  if (key.empty()) {
    if (!c.known) return {};
    if (auto removed = c.get().remove(kCloudApiKeyCredential); !removed) {
      core::log_error(kPersistenceTarget, "[Persistence] Failed to remove the cloud API key from the credential store: {}",
                      removed.error());
      return std::unexpected("Failed to remove the cloud API key from the credential store: " + removed.error());
    }
    c.known = std::string();
    return {};
  }
  if (auto stored = c.get().write(kCloudApiKeyCredential, key); !stored) {
    if (refusal == Refusal::ReportOnce && c.refused) return {};
    if (refusal == Refusal::ReportOnce) c.refused = key;
    core::log_error(kPersistenceTarget,
                    "[Persistence] Failed to store the cloud API key in the credential store: {}. The key is kept in "
                    "memory for this run only.",
                    stored.error());
    return std::unexpected("Failed to store the cloud API key: " + stored.error() +
                           ". The key is kept for this run only.");
  }
  c.known = key;
  c.refused.reset();
  return {};
}

// The key the store holds ("" when none), or nothing when it cannot be asked.
std::optional<std::string> read_credential() {
  auto& c = credentials();
  std::lock_guard lock(c.mutex);
  auto read = c.get().read(kCloudApiKeyCredential);
  if (!read) {
    core::log_error(kPersistenceTarget,
                    "[Persistence] Failed to read the cloud API key from the credential store: {}. Going on without it.",
                    read.error());
    return std::nullopt;
  }
  c.known = read->value_or(std::string());
  return c.known;
}

// The string values of every "cloud_api_key" in a text that may not parse as a whole: where
// each literal stands, and the first non-empty key.
struct PlainKeys {
  std::vector<std::pair<std::size_t, std::size_t>> literals;  // offset and length, quotes included
  std::string key;
};

PlainKeys find_plain_keys(std::string_view text) {
  static constexpr std::string_view kName = "\"cloud_api_key\"";
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  PlainKeys found;
  for (std::size_t at = text.find(kName); at != std::string_view::npos; at = text.find(kName, at + 1)) {
    std::size_t i = at + kName.size();
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) continue;
    const std::string_view literal = text.substr(i, end + 1 - i);
    auto value = json::parse(literal);
    if (!value || !value->is_string()) continue;
    found.literals.emplace_back(i, literal.size());
    if (found.key.empty()) found.key = value->get<std::string>();
  }
  return found;
}

// A file that is set aside may still hold a key in the clear: the key moves into the store
// and the file is rewritten with empty texts in its place before it is moved, so that the
// quarantined copy never keeps a secret the store already has. The key is returned when the
// store could not take it (the copy then stays as it was: there is no other copy of the key).
std::string move_plain_key_before_quarantine(const fs::path& path, const std::string& text) {
  PlainKeys plain = find_plain_keys(text);
  if (plain.key.empty()) return {};
  if (auto moved = sync_credential(plain.key); !moved) return std::move(plain.key);
  core::log_info(kPersistenceTarget, "[Persistence] Moved the cloud API key from {} into the credential store",
                 path.string());
  std::string blanked = text;
  for (auto it = plain.literals.rbegin(); it != plain.literals.rend(); ++it) blanked.replace(it->first, it->second, "\"\"");
  if (auto written = atomic_write(path, blanked); !written) {
    core::log_error(kPersistenceTarget, "[Persistence] Failed to remove the cloud API key from {} before quarantine: {}",
                    path.string(), written.error().display());
  }
  return {};
}

}  // namespace

fs::path settings_path() { return paths::app_data_dir() / "settings.json"; }

std::shared_ptr<platform::CredentialStore> install_credential_store(std::shared_ptr<platform::CredentialStore> store) {
  auto& c = credentials();
  std::lock_guard lock(c.mutex);
  c.known.reset();
  c.refused.reset();
  c.limited.reset();
  return std::exchange(c.store, std::move(store));
}

void read_credential_ahead() {
  auto& c = credentials();
  std::lock_guard lock(c.mutex);
  c.get().read_ahead(kCloudApiKeyCredential);
}

records::PersistentSettings load_settings(const fs::path& path) {
  records::PersistentSettings settings = records::default_persistent_settings();
  const FileRead file = read_settings_text(path);
  switch (file.outcome) {
    case ReadOutcome::NotFound:
      core::log_info(kPersistenceTarget, "[Persistence] No settings file at {}. Using defaults.", path.string());
      break;
    case ReadOutcome::Unreadable:
      // Not absent: the user's settings may still be in it. Moved aside before any save can
      // replace it.
      core::log_error(kPersistenceTarget,
                      "[Persistence] Failed to read settings file at {}: {}. Quarantining and using defaults.",
                      path.string(), file.reason);
      quarantine_or_log(path);
      break;
    case ReadOutcome::Text: {
      std::vector<std::string> out_of_range;
      auto parsed = records::parse_settings(file.text, &out_of_range);
      if (parsed) {
        core::log_info(kPersistenceTarget, "[Persistence] Loaded settings from {} ({} bytes)", path.string(),
                       file.text.size());
        for (const auto& key : out_of_range) {
          core::log_warn(kPersistenceTarget,
                         "[Persistence] Setting {} holds a number beyond the 32-bit float range. Using its default.",
                         key);
        }
        settings = std::move(*parsed);
      } else {
        core::log_error(kPersistenceTarget,
                        "[Persistence] Failed to parse settings ({} bytes): {}. Quarantining and using defaults.",
                        file.text.size(), parsed.error());
        std::string kept = move_plain_key_before_quarantine(path, file.text);
        quarantine_or_log(path);
        if (!kept.empty()) {
          // The store did not answer: the key stays in memory for this run.
          settings.cloud_api_key = std::move(kept);
          return settings;
        }
      }
      break;
    }
  }

  if (settings.cloud_api_key.empty()) {
    if (auto key = read_credential()) settings.cloud_api_key = std::move(*key);
    return settings;
  }
  // An older file holds the key in the clear: the key moves into the store and the file is
  // written again without it. When the store cannot take it, the key stays in memory for
  // this run and the file is left as it is.
  if (auto moved = sync_credential(settings.cloud_api_key); !moved) return settings;
  core::log_info(kPersistenceTarget, "[Persistence] Moved the cloud API key from {} into the credential store",
                 path.string());
  // Rewritten from the migrated sections: the older keys that the writer leaves out
  // (llm_gpu_layers, check_for_nuvrel) would otherwise vanish from the file unmigrated.
  records::PersistentSettings migrated =
      build_persistent_settings(make_preferences(preferences_from_settings(settings)));
  if (auto saved = save_settings(migrated, path); !saved) {
    core::log_error(kPersistenceTarget, "[Persistence] Failed to rewrite {} without the cloud API key: {}",
                    path.string(), saved.error());
  }
  return migrated;
}

core::TextResult<> save_settings(const records::PersistentSettings& settings, const fs::path& path) {
  std::lock_guard lock(save_mutex());
  const auto credential = sync_credential(settings.cloud_api_key, Refusal::ReportOnce);

  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create settings directory: " + core::IoError::from_error_code(ec).display());
  }
  auto text = records::serialize_settings(settings);
  if (!text) return std::unexpected("Failed to serialize settings: " + text.error());
  if (auto written = atomic_write(path, *text); !written) {
    return std::unexpected("Failed to write settings file: " + written.error().display());
  }
  core::log_info(kPersistenceTarget, "[Persistence] Saved settings to {} ({} bytes)", path.string(), text->size());
  return credential;
}

}  // namespace kelvra::state
