// The sign-in session on a real Secret Service (run with the credential store's integration
// test, tests/env/with_secret_service.sh).

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "oauth/session_store.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::oauth {
namespace {

// Saves a token set through one SessionStore, reads it back through a second, then removes it,
// checking the raw credential after the load and after the removal.
TEST(SecretService, KeepsTheSignInSessionAcrossRunsAndForgetsItOnSignOut) {
  testing::TempDataRoot root;
  const TokenSet set{"at-integration", "rt-integration", "h.p.s", "a@b.c", 1700000000, 3600};
  {
    SessionStore store(platform::make_credential_store());
    // Clears any earlier entry, so the load below can only find what this test saved.
    store.remove();
    ASSERT_TRUE(store.save(set));
  }
  SessionStore next_run(platform::make_credential_store());
  auto loaded = next_run.load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, std::optional<TokenSet>(set));
  EXPECT_EQ(*platform::make_credential_store()->read(kSessionCredential), json::to_compact(set));

  next_run.remove();
  EXPECT_FALSE(*platform::make_credential_store()->read(kSessionCredential));
  auto gone = SessionStore(platform::make_credential_store()).load();
  // Signed out is not an error: the load succeeds and the optional inside it is empty.
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace kelvra::oauth
