// The sign-in commands end to end: the interactive sign-in through the loopback listener, the
// refreshes, sign-out and the start-up restore.

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "signin_fixture.hpp"
#include "support/fake_clock.hpp"

namespace kelvra::testing {
namespace {

using commands::oauth_get_access_token;
using commands::oauth_load_session;
using commands::oauth_login;
using records::AuthState;

const std::string kLoginAnswer = R"({"access_token":"AT-1","refresh_token":"RT-1","id_token":")" +
                                 id_token_for("a@b.c") + R"(","expires_in":3600,"token_type":"Bearer"})";

// The error_code overload turns a refused connection into false instead of an exception. A
// successful probe is a real connection to the listener that sends nothing, and the socket closes
// when the function returns.
bool port_accepts(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

int redirect_port(const std::string& authorize_url) {
  const auto redirect = authorize_query(authorize_url).at("redirect_uri");
  return std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
}

TEST_F(SignInTest, ABrowserThatAsksForTheIconFirstSignsInAndTheSetIsStored) {
  server_.answer(200, kLoginAnswer);
  // The {state} mark stands for the state of the attempt under way, which cannot be known when the
  // script is written.
  script({{"/favicon.ico"}, {"/callback?code=abc&state={state}"}});

  const auto state = run([this] { return oauth_login(ctx_); });

  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (AuthState{true, "a@b.c"}));
  // The icon request is answered but does not use up the attempt: the callback after it still gets
  // the signed-in page.
  const auto steps = browsed();
  EXPECT_EQ(steps[0].status, 200);
  EXPECT_EQ(steps[0].body, "ok");
  EXPECT_EQ(steps[1].status, 200);
  EXPECT_EQ(steps[1].body, oauth::signed_in_page());

  const auto url = opened().at(0);
  const auto query = authorize_query(url);
  const auto forms = server_.forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(TokenServer::field(forms[0], "grant_type"), "authorization_code");
  EXPECT_EQ(TokenServer::field(forms[0], "client_id"), "nuvrel-kelvra");
  EXPECT_EQ(TokenServer::field(forms[0], "code"), "abc");
  EXPECT_EQ(TokenServer::field(forms[0], "redirect_uri"), query.at("redirect_uri"));
  // This is the PKCE check a real server makes. The authorize URL carried only the challenge, and
  // the verifier first appears in the token request, so hashing the posted verifier has to give
  // the challenge again.
  EXPECT_EQ(oauth::code_challenge(TokenServer::field(forms[0], "code_verifier")), query.at("code_challenge"));

  // The stored item is the JSON form of the whole token set. Comparing it with the slot below
  // shows that memory and the credential store hold the same set after a sign-in.
  const auto kept = json::from_text<oauth::TokenSet>(store_->items.at(std::string(oauth::kSessionCredential)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->access_token, "AT-1");
  EXPECT_EQ(kept->refresh_token, "RT-1");
  EXPECT_EQ(slot_value(), *kept);
  // The payloads are JSON text, so the quotes belong to the value; a sign-out shows up as "null"
  // in the same list. One entry means the pages were told once.
  EXPECT_EQ(changed_payloads(), std::vector<std::string>{"\"a@b.c\""});
  EXPECT_FALSE(std::filesystem::exists(oauth::legacy_session_path()));

  // The logged address ends at /auth. Everything after it, the state and the challenge included,
  // is left out of the log.
  EXPECT_EQ(log_.matching("[oauth] authorize URL: ").at(0).message,
            "[oauth] authorize URL: " + server_.base_url() + "/auth");
  // The code is looked for as "=abc", the form it has in a query or a form body.
  expect_no_secrets_logged({"AT-1", "RT-1", query.at("state"), "=abc", query.at("code_challenge")});
}

TEST_F(SignInTest, ABrowserThatDoesNotOpenIsLoggedWithoutTheQueryAndTheSignInStillCompletes) {
  server_.answer(200, kLoginAnswer);
  // Only the opening reports a failure: the URL is still recorded for opened(), and the scripted
  // browser still makes its callback, as a user would who opens the URL by hand.
  open_fails_ = true;
  script({{"/callback?code=abc&state={state}"}});
  const auto state = run([this] { return oauth_login(ctx_); });
  ASSERT_TRUE(state) << state.error();
  // The opener's own error stands in the brackets, and the URL inside it is cut at the query as
  // well.
  EXPECT_EQ(log_.matching("[oauth] could not auto-open the browser").at(0).message,
            "[oauth] could not auto-open the browser (cannot open " + server_.base_url() +
                "/auth); open the URL above manually");
  expect_no_secrets_logged({authorize_query(opened().at(0)).at("state")});
}

// One scripted sign-in: the requests in the order they are sent, the HTTP status expected for each
// at the same index, and the exact error text of the command.
struct AttemptCase {
  const char* name;
  std::vector<BrowserStep> steps;
  std::vector<int> statuses;
  std::string failure;  // empty: signed in
};

TEST_F(SignInTest, ForgedAndDeniedCallbacks) {
  const AttemptCase cases[] = {
      {"a wrong state keeps waiting for the real callback",
       {{"/callback?code=evil&state=not-the-state"}, {"/callback?code=abc&state={state}"}},
       {400, 200},
       ""},
      {"a wrong state's error does not end the attempt either",
       {{"/callback?error=access_denied&state=x"}, {"/callback?code=abc&state={state}"}},
       {400, 200},
       ""},
      {"a trailing slash is not the callback path",
       {{"/callback/?code=abc&state={state}"}, {"/callback?code=abc&state={state}"}},
       {200, 200},
       ""},
      {"an error wins over the code", {{"/callback?code=abc&error=access_denied&state={state}"}}, {200},
       "Sign-in was denied: access_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The denied case gets a good token answer too, so its failure can come only from the callback
    // and not from the exchange.
    server_.answer(200, kLoginAnswer);
    script(c.steps);
    // All cases share one fixture. The store, the recorded events and the slot are emptied here,
    // or the set left by a signed-in case would break the checks that a denied sign-in leaves
    // nothing behind.
    store_->items.clear();
    events_->clear();
    *ctx_.session->acquire() = std::nullopt;

    auto h = core::spawn([this] { return oauth_login(ctx_); });
    auto result = h.wait_for(std::chrono::seconds(60));
    // There are three layers to unwrap: the wait ended in time, the task delivered a value, and
    // that value is the command's own success or error, read as **result.
    ASSERT_TRUE(result && *result);
    const auto steps = browsed();
    // In the trailing-slash case both statuses are 200, so the status alone does not tell the two
    // requests apart; the signed-in page on the last step does.
    for (std::size_t i = 0; i < c.statuses.size(); ++i) EXPECT_EQ(steps.at(i).status, c.statuses[i]) << i;
    if (c.failure.empty()) {
      ASSERT_TRUE(**result) << (**result).error();
      EXPECT_EQ(steps.back().body, oauth::signed_in_page());
      // back() reads the newest exchange. In the first case this shows that the code "evil", which
      // came with the wrong state, was not the one exchanged.
      EXPECT_EQ(TokenServer::field(server_.forms().back(), "code"), "abc");
    } else {
      EXPECT_EQ((**result).error(), c.failure);
      EXPECT_EQ(steps.back().body, oauth::sign_in_failed_page());
      EXPECT_TRUE(store_->items.empty());
      EXPECT_EQ(slot_value(), std::nullopt);
      EXPECT_TRUE(changed_payloads().empty());
    }
  }
}

TEST_F(SignInTest, ATokenEndpointErrorFailsTheSignInAndChangesNothing) {
  server_.answer(400, R"({"error":"invalid_grant"})");
  script({{"/callback?code=abc&state={state}"}});
  auto h = core::spawn([this] { return oauth_login(ctx_); });
  auto result = h.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(result && *result);
  // The command passes the status and the body of the token endpoint on unchanged.
  EXPECT_EQ((**result).error(), R"(HTTP 400: {"error":"invalid_grant"})");
  EXPECT_TRUE(store_->items.empty());
  EXPECT_EQ(slot_value(), std::nullopt);
  EXPECT_TRUE(changed_payloads().empty());
}

TEST_F(SignInTest, NoCallbackIn300SecondsTimesOutAndTheListenersStop) {
  ScopedFakeClock clock;
  auto h = core::spawn([this] { return oauth_login(ctx_); });
  // The clock may move only once the sign-in is waiting on it. Moved earlier, it would also shift
  // the deadline, and the 299 and 300 second checks would no longer meet the limit exactly.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  const int port = redirect_port(opened().at(0));
  EXPECT_TRUE(port_accepts(port));
  clock->advance(std::chrono::seconds(299));
  // This wait is in real time, while the fake clock stands at 299 s. The attempt must still be
  // open here; the one second added next makes 300 and ends it.
  EXPECT_FALSE(h.wait_for(std::chrono::milliseconds(50)));
  clock->advance(std::chrono::seconds(1));
  auto result = h.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((**result).error(), "Sign-in timed out \u2014 please try again");
  // Each listener sees the stop flag at its next poll and closes its socket.
  EXPECT_TRUE(eventually([&] { return !port_accepts(port); }, std::chrono::seconds(2)));
}

// ---- refreshes ----

class RefreshTest : public SignInTest {
 protected:
  // Fixing the wall clock makes the age of a token set exact. In these tests a set stamped kNow -
  // 3600 is due for a refresh and one stamped kNow - 100 is not.
  RefreshTest() { clock_->set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))); }
  static constexpr std::int64_t kNow = 1'700'000'000;
  // As a member of the derived class it is built after the SignInTest part and before the
  // constructor body, which already uses it.
  ScopedFakeClock clock_;
};

TEST_F(RefreshTest, ARefreshAnswerWithoutARefreshTokenKeepsTheOldOne) {
  *ctx_.session->acquire() = stored_set("AT-old", "RT-old", kNow - 3600);
  // OAuth lets a server leave the refresh token out of a refresh answer, and the client then goes
  // on using the one it has. Here the merged set is AT-2 with RT-old, stamped kNow.
  server_.answer(200, R"({"access_token":"AT-2","expires_in":3600})");

  EXPECT_EQ(run([this] { return oauth_get_access_token(ctx_); }), "AT-2");

  const auto forms = server_.forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(TokenServer::field(forms[0], "grant_type"), "refresh_token");
  EXPECT_EQ(TokenServer::field(forms[0], "refresh_token"), "RT-old");
  const auto now = slot_value();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->access_token, "AT-2");
  EXPECT_EQ(now->refresh_token, "RT-old");
  EXPECT_EQ(now->obtained_at, kNow);
  EXPECT_EQ(json::from_text<oauth::TokenSet>(store_->items.at(std::string(oauth::kSessionCredential))), *now);
  // The account is still the same after a refresh, and the pages are not told of a change.
  EXPECT_TRUE(changed_payloads().empty());
  expect_no_secrets_logged({"AT-2", "RT-old"});
}

TEST_F(RefreshTest, TwoConcurrentRefreshesMakeOneRequest) {
  *ctx_.session->acquire() = stored_set("AT-old", "RT-old", kNow - 3600);
  server_.answer(200, R"({"access_token":"AT-2","refresh_token":"RT-2","expires_in":3600})");
  // While held, the server records a request but keeps its answer back, so the first refresh stays
  // under way until release().
  server_.hold();
  auto first = core::spawn([this] { return oauth_get_access_token(ctx_); });
  // The second call may start only once the first is at the server; otherwise the two could simply
  // run one after the other and the test would show nothing.
  ASSERT_TRUE(eventually([&] { return server_.forms().size() == 1; }));
  auto second = core::spawn([this] { return oauth_get_access_token(ctx_); });
  // Without one refresh at a time the second would reach the server meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server_.forms().size(), 1u);
  server_.release();
  auto a = first.wait_for(std::chrono::seconds(30));
  auto b = second.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(**a, "AT-2");
  EXPECT_EQ(**b, "AT-2");
  // The second caller waited, found the new set and took AT-2 from it. A request of its own would
  // have raised the count to 2.
  EXPECT_EQ(server_.forms().size(), 1u);
  EXPECT_EQ(slot_value()->refresh_token, "RT-2");
}

// A sign-out while a refresh is under way waits for it, so the refreshed set cannot bring
// the session back afterwards.
TEST_F(RefreshTest, ASignOutDuringARefreshStays) {
  *ctx_.session->acquire() = stored_set("AT-old", "RT-old", kNow - 3600);
  // The session is put in the store as well as in the slot, so the sign-out has to clear both.
  store_session(stored_set("AT-old", "RT-old", kNow - 3600));
  server_.answer(200, R"({"access_token":"AT-2","refresh_token":"RT-2","expires_in":3600})");
  server_.hold();
  auto refresh = core::spawn([this] { return oauth_get_access_token(ctx_); });
  // The refresh must have reached the server before the sign-out starts. If the sign-out came
  // first, the refresh would find no session and make no request.
  ASSERT_TRUE(eventually([&] { return server_.forms().size() == 1; }));
  auto logout = core::spawn([this] { return commands::oauth_logout(ctx_); });
  // Gives the sign-out time to start and run into the refresh before the answer is let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server_.release();
  ASSERT_TRUE(refresh.wait_for(std::chrono::seconds(30)));
  auto out = logout.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(slot_value(), std::nullopt);
  EXPECT_TRUE(store_->items.empty());
  EXPECT_EQ(commands::oauth_get_status(ctx_), AuthState{});
  // Whoever asks next is signed out; no second refresh is made.
  EXPECT_EQ(run([this] { return oauth_get_access_token(ctx_); }).error(), "Not signed in");
  EXPECT_EQ(server_.forms().size(), 1u);
}

TEST_F(SignInTest, ASignOutThatTheStoreCannotCompleteSaysSo) {
  *ctx_.session->acquire() = stored_set("AT-1", "RT-1", 0);
  store_session(stored_set("AT-1", "RT-1", 0));
  // The store goes away only after the session was saved, so it is the removal that fails.
  store_->reachable = false;
  auto out = core::spawn([this] { return commands::oauth_logout(ctx_); }).wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(out && *out);
  ASSERT_FALSE(**out);
  EXPECT_EQ((*out)->error(), "Session cache error: failed to remove the sign-in session from the credential store: " +
                                 FakeCredentialStore::kUnreachable);
  // This run has forgotten the session all the same.
  EXPECT_EQ(commands::oauth_get_status(ctx_), AuthState{});
  EXPECT_EQ(changed_payloads(), std::vector<std::string>{"null"});
}

TEST_F(RefreshTest, TheAccessTokenWithoutAUsableSession) {
  // Three sessions are tried in turn: none at all, an expired one without a refresh token, and one
  // without an expiry. Each is settled without a request, which the last check confirms.
  EXPECT_EQ(run([this] { return oauth_get_access_token(ctx_); }).error(), "Not signed in");
  *ctx_.session->acquire() = stored_set("AT-old", std::nullopt, kNow - 3600);
  EXPECT_EQ(run([this] { return oauth_get_access_token(ctx_); }).error(), "Session expired; please sign in again");
  // An expired session that cannot be refreshed gives an error but stays in the slot; only the
  // caller is told to sign in again.
  EXPECT_TRUE(slot_value());
  *ctx_.session->acquire() = stored_set("AT-forever", "RT", kNow - 1'000'000, std::nullopt);
  // Without a lifetime the set never falls due: it is 1,000,000 s old, more than eleven days, and
  // its token is still handed out.
  EXPECT_EQ(run([this] { return oauth_get_access_token(ctx_); }), "AT-forever");
  EXPECT_TRUE(server_.forms().empty());
}

TEST_F(RefreshTest, LoadingOfflineKeepsTheSession) {
  ctx_.sign_in->config.base_url = "http://127.0.0.1:1";  // nothing listens there
  store_session(stored_set("AT-old", "RT-old", kNow - 3600));

  // The slot is empty at this point, so the session can come only from the store.
  const auto state = run([this] { return oauth_load_session(ctx_); });

  EXPECT_EQ(state, (AuthState{true, "a@b.c"}));
  // The expired token is kept because a server that cannot be reached has not refused the session;
  // a later call can try the refresh again.
  EXPECT_EQ(slot_value()->access_token, "AT-old");
  EXPECT_TRUE(store_->items.contains(std::string(oauth::kSessionCredential)));
  EXPECT_EQ(log_.matching("[oauth] refresh offline; keeping cached session").size(), 1u);
  EXPECT_TRUE(changed_payloads().empty());
}

TEST_F(RefreshTest, ARefusedRefreshOnLoadSignsOutAndTellsThePages) {
  *ctx_.session->acquire() = stored_set("AT-old", "RT-old", kNow - 3600);
  store_session(stored_set("AT-old", "RT-old", kNow - 3600));
  // An answer with an error status is a refusal, unlike a failed connection. It clears the slot
  // and the store, yet the load itself returns the signed-out state and not an error.
  server_.answer(400, R"({"error":"invalid_grant"})");

  const auto state = run([this] { return oauth_load_session(ctx_); });

  EXPECT_EQ(state, AuthState{});
  EXPECT_EQ(slot_value(), std::nullopt);
  EXPECT_TRUE(store_->items.empty());
  EXPECT_EQ(changed_payloads(), std::vector<std::string>{"null"});
  EXPECT_EQ(log_.matching("[oauth] silent refresh failed: ").at(0).message,
            R"([oauth] silent refresh failed: Session refresh failed: HTTP 400: {"error":"invalid_grant"})");
  expect_no_secrets_logged({"AT-old", "RT-old"});
}

TEST_F(RefreshTest, LoadingANotDueSetOrNothing) {
  EXPECT_EQ(run([this] { return oauth_load_session(ctx_); }), AuthState{});
  store_session(stored_set("AT-1", "RT-1", kNow - 100));
  EXPECT_EQ(run([this] { return oauth_load_session(ctx_); }), (AuthState{true, "a@b.c"}));
  EXPECT_EQ(slot_value()->access_token, "AT-1");
  // The slot still holds AT-1 from the load before. An unreadable item must empty it, or the old
  // session would live on in memory.
  store_->items[std::string(oauth::kSessionCredential)] = "{not json";
  EXPECT_EQ(run([this] { return oauth_load_session(ctx_); }), AuthState{});
  EXPECT_EQ(slot_value(), std::nullopt);
  // Only the start of the message is matched, so the parser's own wording after it can change.
  EXPECT_EQ(log_.matching("[oauth] session cache unreadable: Session cache error: ").size(), 1u);
  EXPECT_TRUE(server_.forms().empty());
}

TEST_F(RefreshTest, AtStartUpOfflineStaysSignedInAndARefusalSignsOut) {
  store_session(stored_set("AT-old", "RT-old", kNow - 3600));
  ctx_.sign_in->config.base_url = "http://127.0.0.1:1";
  // Start-up has two steps: this one fills the slot from the store, and the restore that follows
  // tries the refresh.
  ASSERT_TRUE(commands::load_session_at_startup(ctx_));
  auto offline = core::spawn([this] { return commands::restore_session_at_startup(ctx_); });
  ASSERT_TRUE(offline.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(slot_value()->access_token, "AT-old");
  EXPECT_EQ(log_.matching("[oauth] startup refresh offline; keeping cached session").size(), 1u);
  EXPECT_TRUE(changed_payloads().empty());

  ctx_.sign_in->config.base_url = server_.base_url();
  // The body is not JSON, so the refusal is recognised without an OAuth error object in it.
  server_.answer(401, "no");
  auto refused = core::spawn([this] { return commands::restore_session_at_startup(ctx_); });
  ASSERT_TRUE(refused.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(slot_value(), std::nullopt);
  EXPECT_TRUE(store_->items.empty());
  EXPECT_EQ(changed_payloads(), std::vector<std::string>{"null"});
}

// ---- sign-out and status ----

// Signs out and expects success.
void sign_out_of(const commands::AuthContext& ctx) {
  auto out = core::spawn([ctx] { return commands::oauth_logout(ctx); }).wait_for(std::chrono::seconds(30));
  // ASSERT macros return from the function they stand in, which is why this helper is void. A
  // failure here ends the helper, while the calling test goes on.
  ASSERT_TRUE(out && *out);
  EXPECT_TRUE(**out) << (**out).error();
}

TEST_F(SignInTest, SignOutForgetsTheSessionAndOpensTheEndSessionPageWithTheHint) {
  *ctx_.session->acquire() = stored_set("AT-1", "RT-1", 0);
  store_session(stored_set("AT-1", "RT-1", 0));
  EXPECT_EQ(commands::oauth_get_status(ctx_), (AuthState{true, "a@b.c"}));

  sign_out_of(ctx_);

  EXPECT_EQ(commands::oauth_get_status(ctx_), AuthState{});
  EXPECT_TRUE(store_->items.empty());
  EXPECT_EQ(changed_payloads(), std::vector<std::string>{"null"});
  // The id token goes into the query as the hint, URL-encoded.
  EXPECT_EQ(opened().at(0), server_.base_url() + "/session/end?client_id=nuvrel-kelvra&id_token_hint=" +
                                oauth::url_encode(id_token_for("a@b.c")));
  // Signing out again with no session still succeeds and opens the page, now without the hint
  // because there is no id token left.
  sign_out_of(ctx_);
  EXPECT_EQ(opened().at(1), server_.base_url() + "/session/end?client_id=nuvrel-kelvra");
}

TEST_F(SignInTest, APoisonedSessionSlotFailsTheCommandsWithTheLockText) {
  auto slot = ctx_.session;
  // The exception leaves the scope while the guard is held, and that is what poisons the slot. It
  // is caught inside the thread, since an exception that escaped a std::thread would end the
  // program.
  std::thread([slot] {
    try {
      auto guard = slot->acquire();
      throw std::runtime_error("boom");
    } catch (...) {
    }
  }).join();
  EXPECT_EQ(commands::oauth_get_status(ctx_).error(), "Internal state lock poisoned: oauth_session");
  auto out = core::spawn([this] { return commands::oauth_logout(ctx_); }).wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->error(), "Internal state lock poisoned: oauth_session");
}

}  // namespace
}  // namespace kelvra::testing
