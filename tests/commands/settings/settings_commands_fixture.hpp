/*
 * Lets tests see what a settings command stores, logs, saves and passes on, without a real
 * recogniser. A setter works on a SettingsState, whose probe lends its FakeRecognizer to a
 * callback when it is loaded and not busy; the recogniser turns the call into text for the test to
 * compare. SettingsCommandsTest owns these parts and installs its own credential store for as long
 * as it lives. ReadOnlyFolder makes saves fail on demand, by permission bits or, for root, by a
 * Linux file flag.
 */
#pragma once
// The settings commands over default preferences, a fake recogniser behind the transcriber
// slot, a fake credential store and a fresh data folder.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/settings.hpp"
#include "recognizers/speech_recognizer.hpp"
#include "state/persistence.hpp"
#include "support/capture_log.hpp"
#include "support/poisoned_slot.hpp"
#include "support/fake_credential_store.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::commands {

// A recogniser that does nothing but record what the setters pass on, one text per call
// ("set_silence_threshold_ms 800").
class FakeRecognizer final : public recognizers::SpeechRecognizer {
 public:
  // The streaming methods give fixed answers and add nothing to calls, so a comparison of calls
  // sees setting changes only.
  std::expected<void, std::string> start_stream() override { return {}; }
  std::expected<recognizers::AcceptResult, std::string> accept_waveform(std::uint32_t, std::span<const float>) override {
    return recognizers::AcceptResult{};
  }
  std::expected<std::string, std::string> current_text() override { return std::string(); }
  std::string result_json() override { return {}; }
  std::expected<void, std::string> reset_stream() override { return {}; }
  void stop_stream() override {}
  std::optional<recognizers::FlushResult> flush_with_result() override { return std::nullopt; }
  bool is_streaming() const override { return true; }
  void set_transcript_label(std::string) override {}
  std::optional<std::pair<bool, float>> check_turn(const std::string&) override { return std::nullopt; }
  // Stays false even after set_vad_endpointing(true), as the setters below record the call and
  // keep no state.
  bool vad_endpointing() const override { return false; }
  recognizers::SharedFlag voice_activity_flag() override { return flag_; }

  void set_vad_endpointing(bool v) override { calls.push_back(fmt::format("set_vad_endpointing {}", v)); }
  void set_silence_threshold_ms(std::uint32_t v) override { calls.push_back(fmt::format("set_silence_threshold_ms {}", v)); }
  void set_min_speech_duration(float v) override {
    calls.push_back(fmt::format("set_min_speech_duration {}", display_f32(v)));
  }
  void set_silence_padding_ms(std::uint32_t v) override { calls.push_back(fmt::format("set_silence_padding_ms {}", v)); }
  void set_turn_detection(bool v) override { calls.push_back(fmt::format("set_turn_detection {}", v)); }
  void set_forced_reset(bool v) override { calls.push_back(fmt::format("set_forced_reset {}", v)); }
  // In call order, and never emptied here; a test that makes several calls clears it between them.
  std::vector<std::string> calls;

 private:
  recognizers::SharedFlag flag_ = std::make_shared<std::atomic<bool>>(false);
};

// A transcriber slot that is loaded or not, and free or held by someone else.
class FakeProbe final : public TranscriberProbe {
 public:
  // Busy and empty look the same to the caller: false, with fn not run. Otherwise fn has finished
  // when this returns.
  bool try_with_recognizer(const std::function<void(recognizers::SpeechRecognizer&)>& fn) override {
    if (busy || !loaded) return false;
    fn(recognizer);
    return true;
  }
  bool transcriber_active() override { return !busy && loaded; }
  bool loaded = true;
  bool busy = false;
  FakeRecognizer recognizer;
};

// A folder nothing can write into, root included (root ignores the permission bits, so the
// immutable flag is used then). Undone on destruction.
class ReadOnlyFolder {
 public:
  // The folder is created first so that there is something to lock. If root can't set the flag,
  // how_ stays None, so callers must check active().
  explicit ReadOnlyFolder(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    if (geteuid() != 0) {
      // Read and execute stay, so files inside can still be looked up; only writing is lost.
      std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      how_ = How::Mode;
    } else if (set_immutable(true)) {
      how_ = How::Immutable;
    }
  }
  // Must run before the folder is removed, which a set flag would prevent. The mode becomes
  // owner_all, not what it was before.
  ~ReadOnlyFolder() {
    if (how_ == How::Mode) std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    if (how_ == How::Immutable) (void)set_immutable(false);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool active() const { return how_ != How::None; }

 private:
  // Changes one bit of the flags already present and keeps the others.
  bool set_immutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Skipped when the read failed, since flags would then not hold the folder's real ones.
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  enum class How { None, Mode, Immutable };
  std::filesystem::path path_;
  How how_ = How::None;
};

class SettingsCommandsTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so st_ comes last, after the preferences,
  // model slot and probe it is made from.
  SettingsCommandsTest()
      : store_(std::make_shared<testing::FakeCredentialStore>()),
        previous_(state::install_credential_store(store_)),
        prefs_(state::make_preferences(state::preferences_from_defaults())),
        current_model_("current_model"),
        st_{prefs_, current_model_, probe_} {}
  // Puts the earlier store back, so that the next test doesn't meet this one's.
  ~SettingsCommandsTest() override { state::install_credential_store(previous_); }

  std::filesystem::path settings_file() const { return state::settings_path(); }
  // The file as the sections would be saved now.
  std::string expected_file() const {
    return *records::serialize_settings(state::build_persistent_settings(prefs_));
  }
  template <class T>
  static void poison(const core::SharedSlot<T>& slot) { testing::poison(slot); }

  testing::TempDataRoot root_;
  testing::ScopedLogCapture log_;
  std::shared_ptr<testing::FakeCredentialStore> store_;
  std::shared_ptr<platform::CredentialStore> previous_;
  state::Preferences prefs_;
  core::Slot<std::optional<std::string>> current_model_;
  FakeProbe probe_;
  SettingsState st_;
};

}  // namespace kelvra::commands
