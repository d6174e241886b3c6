#pragma once
// The sign-in commands against a loopback token server (cpp-httplib on 127.0.0.1) and a
// browser played by a thread that the URL opener starts.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/auth.hpp"
#include "core/slot.hpp"
#include "core/tasks.hpp"
#include "oauth/callback.hpp"
#include "oauth/pkce.hpp"
#include "oauth/session_store.hpp"
#include "support/capture_log.hpp"
#include "support/fake_credential_store.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::testing {

// Waits in real time, polling, until the condition holds or the limit passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The token endpoint: answers every POST /token with the scripted status and body, and keeps
// the forms it was sent. Held, it keeps each request waiting until released.
class TokenServer {
 public:
  TokenServer() {
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lk(mutex_);
      forms_.push_back(req.params);
      cv_.notify_all();
      cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !held_; });
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost, and the join would wait for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TokenServer() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body) {
    std::lock_guard lk(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  void hold() {
    std::lock_guard lk(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lk(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  std::vector<httplib::Params> forms() const {
    std::lock_guard lk(mutex_);
    return forms_;
  }
  static std::string field(const httplib::Params& form, const std::string& key) {
    auto it = form.find(key);
    return it == form.end() ? std::string("<absent>") : it->second;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<httplib::Params> forms_;
  int status_ = 200;
  std::string body_ = "{}";
  bool held_ = false;
};

// One request of the scripted browser and what it got.
struct BrowserStep {
  BrowserStep(const char* t) : target(t) {}  // NOLINT: steps are written as their targets
  std::string target;  // "{state}" is replaced by the attempt's state
  int status = 0;
  std::string body;
};

// The query of the authorize URL the sign-in opened (its state, redirect URI, challenge).
inline std::map<std::string, std::string> authorize_query(const std::string& url) {
  return oauth::parse_query(url.substr(url.find('?') + 1));
}

inline std::string id_token_for(std::string_view email) {
  return "eyJhbGciOiJSUzI1NiJ9." + oauth::base64url_encode(R"({"sub":"u1","email":")" + std::string(email) + R"("})") +
         ".c2ln";
}

class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    ctx_.session = core::make_shared_slot<std::optional<oauth::TokenSet>>("oauth_session");
    oauth::SignInConfig config;
    config.base_url = server_.base_url();
    ctx_.sign_in = std::make_shared<oauth::SignIn>(config, std::make_shared<oauth::SessionStore>(store_));
    ctx_.events = events_;
    ctx_.open_url = [this](std::string_view url) -> std::expected<void, std::string> {
      std::lock_guard lk(mutex_);
      opened_.emplace_back(url);
      if (!script_.empty() && !browser_.joinable()) browser_ = std::thread([this, u = std::string(url)] { browse(u); });
      if (open_fails_) return std::unexpected("cannot open " + std::string(url));
      return {};
    };
  }
  ~SignInTest() override {
    if (browser_.joinable()) browser_.join();
  }

  // The requests the browser makes once the sign-in opens the authorize URL.
  void script(std::vector<BrowserStep> steps) { script_ = std::move(steps); }
  std::vector<BrowserStep> browsed() {
    if (browser_.joinable()) browser_.join();
    return script_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lk(mutex_);
    return opened_;
  }

  template <class F>
  auto run(F body) {
    auto h = core::spawn(std::move(body));
    auto r = h.wait_for(std::chrono::seconds(60));
    EXPECT_TRUE(r.has_value()) << "the command did not end";
    EXPECT_TRUE(r && r->has_value()) << (r && !r->has_value() ? r->error().display() : std::string());
    return std::move(**r);
  }

  oauth::TokenSet stored_set(std::string access, std::optional<std::string> refresh, std::int64_t obtained_at,
                             std::optional<std::int64_t> expires_in = 3600) {
    return {std::move(access), std::move(refresh), id_token_for("a@b.c"), std::string("a@b.c"), obtained_at,
            expires_in};
  }
  void store_session(const oauth::TokenSet& set) { store_->items[std::string(oauth::kSessionCredential)] = json::to_compact(set); }
  std::optional<oauth::TokenSet> slot_value() { return *ctx_.session->acquire(); }
  std::vector<std::string> changed_payloads() {
    std::vector<std::string> out;
    for (const auto& e : events_->named("oauth-changed")) out.push_back(e.payload);
    return out;
  }
  // No log line may show a token, the state or the code.
  void expect_no_secrets_logged(const std::vector<std::string>& secrets) {
    for (const auto& r : log_.records()) {
      for (const auto& s : secrets) EXPECT_EQ(r.message.find(s), std::string::npos) << r.message;
    }
  }

  // The opener reports failure (the user then opens the URL by hand: the browser still runs).
  bool open_fails_ = false;
  TempDataRoot root_;
  ScopedLogCapture log_;
  TokenServer server_;
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  commands::AuthContext ctx_;

 private:
  void browse(const std::string& url) {
    const auto query = authorize_query(url);
    const std::string redirect = query.at("redirect_uri");
    const int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    for (auto& step : script_) {
      std::string target = step.target;
      if (auto at = target.find("{state}"); at != std::string::npos) target.replace(at, 7, query.at("state"));
      if (auto res = client.Get(target.c_str())) {
        step.status = res->status;
        step.body = res->body;
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<BrowserStep> script_;
  std::thread browser_;
};

}  // namespace kelvra::testing
