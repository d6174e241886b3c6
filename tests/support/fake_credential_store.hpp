#pragma once
// A credential store in memory, for tests: it can be made unreachable, and counts what was
// asked of it.

#include <map>
#include <mutex>
#include <string>

#include "platform/credential_store.hpp"

namespace kelvra::testing {

class FakeCredentialStore final : public platform::CredentialStore {
 public:
  inline static const std::string kUnreachable = "no Secret Service is running";

  std::expected<std::optional<std::string>, std::string> read(std::string_view name) override {
    std::lock_guard lock(mutex_);
    ++reads;
    if (!reachable) return std::unexpected(kUnreachable);
    const auto it = items.find(std::string(name));
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> write(std::string_view name, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    ++writes;
    if (!reachable) return std::unexpected(kUnreachable);
    items[std::string(name)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view name) override {
    std::lock_guard lock(mutex_);
    ++removes;
    if (!reachable) return std::unexpected(kUnreachable);
    items.erase(std::string(name));
    return {};
  }

  // The reads so far, for a test that waits for a read made on another thread.
  int reads_so_far() {
    std::lock_guard lock(mutex_);
    return reads;
  }

  // Public for the tests to set and look at; the store's calls take the mutex.
  std::map<std::string, std::string> items;
  bool reachable = true;
  int reads = 0;
  int writes = 0;
  int removes = 0;

 private:
  std::mutex mutex_;
};

}  // namespace kelvra::testing
