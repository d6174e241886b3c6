#pragma once
// A fresh data folder, a fake credential store installed for the settings, and the log
// records of the test.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "state/persistence.hpp"
#include "support/capture_log.hpp"
#include "support/fake_credential_store.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::state {

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() : store_(std::make_shared<testing::FakeCredentialStore>()) {
    previous_ = install_credential_store(store_);
  }
  ~SettingsTest() override { install_credential_store(previous_); }

  std::filesystem::path path() const { return settings_path(); }
  testing::FakeCredentialStore& store() { return *store_; }
  // No log record holds the text.
  void expect_not_logged(const std::string& text) {
    for (const auto& r : log_.records()) EXPECT_EQ(r.message.find(text), std::string::npos) << r.message;
  }

  testing::TempDataRoot root_;
  testing::ScopedLogCapture log_;

 private:
  std::shared_ptr<testing::FakeCredentialStore> store_;
  std::shared_ptr<platform::CredentialStore> previous_;
};

}  // namespace kelvra::state
