// Where the session lives: the credential store, this run's memory when the store cannot take
// it, and an earlier release's oauth_session.bin moved into the store once.

#include "oauth/session_store.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "support/capture_log.hpp"
#include "support/fake_credential_store.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::oauth {
namespace {

// The fixture keeps its own pointer to the credential store that store_ uses, so a test can plant
// an item, cut the service off or read the raw text behind the back of store_. Member order
// matters: credentials_ must exist before store_ is built from it.
class SessionStoreTest : public ::testing::Test {
 protected:
  testing::TempDataRoot root_;
  testing::ScopedLogCapture log_;
  std::shared_ptr<testing::FakeCredentialStore> credentials_ = std::make_shared<testing::FakeCredentialStore>();
  SessionStore store_{credentials_};
  const TokenSet set_{"AT-secret", "RT-secret", "h.p.s", "a@b.c", 1700000000, 3600};

  // Reads the item directly instead of through load(), so a session that is held just in memory
  // shows up here as absent.
  std::optional<std::string> stored() {
    const auto it = credentials_->items.find(std::string(kSessionCredential));
    if (it == credentials_->items.end()) return std::nullopt;
    return it->second;
  }
  // load() has two layers: an error, or a success that may hold no session. A failed load is
  // reported here as a test failure, so a nullopt in a passing test means that nothing is stored.
  std::optional<TokenSet> load_ok() {
    auto r = store_.load();
    EXPECT_TRUE(r) << (r ? std::string() : r.error().display());
    return r ? *r : std::nullopt;
  }
  void expect_no_token_logged() {
    for (const auto& r : log_.records()) {
      EXPECT_EQ(r.message.find("AT-secret"), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("RT-secret"), std::string::npos) << r.message;
    }
  }
};

TEST_F(SessionStoreTest, SavesLoadsAndRemovesThroughTheCredentialStore) {
  EXPECT_EQ(load_ok(), std::nullopt);
  ASSERT_TRUE(store_.save(set_));
  EXPECT_EQ(stored(), json::to_compact(set_));
  EXPECT_EQ(load_ok(), set_);
  store_.remove();
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(load_ok(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(legacy_session_path()));
}

TEST_F(SessionStoreTest, WhatTheStoreHoldsMustReadAsATokenSet) {
  // An item that exists but is empty is an error, unlike an absent item, which loads as no
  // session.
  credentials_->items[std::string(kSessionCredential)] = "";
  auto empty = store_.load();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), AuthError::Kind::SessionCache);
  // The error text names the missing field, obtained_at.
  credentials_->items[std::string(kSessionCredential)] = R"({"access_token":"x"})";
  auto partial = store_.load();
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().display().find("obtained_at"), std::string::npos) << partial.error().display();
}

TEST_F(SessionStoreTest, WithoutAServiceTheSessionIsKeptForThisRunOnly) {
  credentials_->reachable = false;
  auto before = store_.load();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().display(), "Session cache error: " + testing::FakeCredentialStore::kUnreachable);

  // The save reports success although the service is unreachable, because the set is kept in
  // memory; the log is what tells the two cases apart.
  ASSERT_TRUE(store_.save(set_));
  EXPECT_EQ(load_ok(), set_);
  EXPECT_EQ(log_.matching("could not be stored in the credential store").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(legacy_session_path()));
  store_.remove();
  EXPECT_EQ(load_ok(), std::nullopt);

  // A second SessionStore on the same credentials plays the next start of the program: the first
  // one's memory is not shared, so the load fails again.
  SessionStore next_run(credentials_);
  EXPECT_FALSE(next_run.load());
  expect_no_token_logged();
}

TEST_F(SessionStoreTest, AnEarlierReleasesFileIsMovedIntoTheStoreAndDeleted) {
  const auto path = legacy_session_path();
  // The old file format is the compact JSON under AES-256-OFB with the built-in key, written here
  // with the same function that reads it, since OFB is its own inverse.
  testing::write_file(path, aes256_ofb(json::to_compact(set_), builtin_legacy_cache_key()));

  EXPECT_EQ(load_ok(), set_);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(stored(), json::to_compact(set_));
  // The file is gone by now, so this second load has to come from the credential store.
  EXPECT_EQ(load_ok(), set_);
  expect_no_token_logged();
}

TEST_F(SessionStoreTest, AnUnreadableLegacyFileStaysUntilTheNextSave) {
  const auto path = legacy_session_path();
  LegacyCacheKey other = builtin_legacy_cache_key();
  // One flipped key bit changes the keystream. OFB has no integrity check, so decryption itself
  // still yields bytes, and the failure shows when they do not read as a token set.
  other.key[0] ^= 1;
  testing::write_file(path, aes256_ofb(json::to_compact(set_), other));
  auto loaded = store_.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), AuthError::Kind::SessionCache);
  EXPECT_TRUE(std::filesystem::exists(path));

  // A successful save supersedes whatever the old file held, so it is deleted even though it could
  // not be read.
  ASSERT_TRUE(store_.save(set_));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(load_ok(), set_);
}

TEST_F(SessionStoreTest, ALegacyFileTheStoreCannotTakeIsUsedAndKept) {
  const auto path = legacy_session_path();
  testing::write_file(path, aes256_ofb(json::to_compact(set_), builtin_legacy_cache_key()));
  credentials_->reachable = false;
  EXPECT_EQ(load_ok(), set_);
  // The file is the one lasting copy while the store is unreachable; deleting it now would lose
  // the session at the end of the run.
  EXPECT_TRUE(std::filesystem::exists(path));
  expect_no_token_logged();
}

}  // namespace
}  // namespace kelvra::oauth
