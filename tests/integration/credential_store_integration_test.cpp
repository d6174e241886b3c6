// The credential store on the Secret Service: run by tests/env/with_secret_service.sh with a
// private bus and keyring (SecretService.*), and with no bus at all (NoSecretService.*).

#include "platform/credential_store.hpp"

#include <gtest/gtest.h>

#include "state/persistence.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::platform {
namespace {

// Exercises the platform's credential store directly and then through the settings, which move a
// key found in the settings file into that store. The tests work on real entries under fixed
// names, so they depend on what an earlier run left there. The last test expects reads, writes and
// removals to fail when no service can be reached.
constexpr std::string_view kName = "kelvra_integration_key";

TEST(SecretService, StoresReadsReplacesAndRemovesASecret) {
  auto store = make_credential_store();
  // Clears what an interrupted run may have left, so the read below starts from an absent entry.
  ASSERT_TRUE(store->remove(kName));
  auto none = store->read(kName);
  ASSERT_TRUE(none) << none.error();
  // The outer result says whether the store answered, the inner one whether it holds a value; an
  // absent secret is a success with nothing in it.
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store->write(kName, "first secret é"));
  auto read = store->read(kName);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "first secret é");

  // A second write under the same name replaces the value instead of failing or adding another
  // entry.
  ASSERT_TRUE(store->write(kName, "second"));
  EXPECT_EQ(*store->read(kName), "second");

  ASSERT_TRUE(store->remove(kName));
  EXPECT_FALSE(*store->read(kName));
  EXPECT_TRUE(store->remove(kName));  // nothing left to remove
}

TEST(SecretService, TheSettingsKeepTheApiKeyThere) {
  testing::TempDataRoot root;
  testing::ScopedLogCapture log;
  (void)state::install_credential_store(nullptr);  // the system's store
  const auto path = state::settings_path();
  testing::write_file(path, R"({"cloud_api_key": "sk-integration-1"})");

  const auto loaded = state::load_settings(path);
  EXPECT_EQ(loaded.cloud_api_key, "sk-integration-1");
  // Loading has a side effect: the plain-text key is taken out of the file on disk, while the
  // returned settings still carry it.
  EXPECT_EQ(testing::read_file(path).find("sk-integration-1"), std::string::npos);
  // Read through a newly made store, so the key must have reached the service itself.
  EXPECT_EQ(*make_credential_store()->read(state::kCloudApiKeyCredential), "sk-integration-1");
  for (const auto& r : log.records()) EXPECT_EQ(r.message.find("sk-integration-1"), std::string::npos) << r.message;

  (void)state::install_credential_store(nullptr);  // a new run: nothing known about the store
  auto again = state::load_settings(path);
  EXPECT_EQ(again.cloud_api_key, "sk-integration-1");
  // Saving an empty key must delete the stored entry too; otherwise the next load would bring the
  // old key back.
  again.cloud_api_key.clear();
  ASSERT_TRUE(state::save_settings(again, path));
  EXPECT_FALSE(*make_credential_store()->read(state::kCloudApiKeyCredential));
}

TEST(NoSecretService, EveryCallFailsAtOnceWithTheStoresText) {
  auto store = make_credential_store();
  auto read = store->read(kName);
  // The outer result fails here, so an unreachable store is not mistaken for a missing secret.
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().empty());
  EXPECT_FALSE(store->write(kName, "x"));
  EXPECT_FALSE(store->remove(kName));
}

}  // namespace
}  // namespace kelvra::platform
