// The setup step on the headless shell, with fakes for the subsystems it drives: the order of
// its steps on a first start, the settings dump, the one-time model clean-up, the sign-in
// session, always-on dictation, the start-up model load and the failures that stop it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "window-shell/hotkey_manager.hpp"
#include "app/dispatcher.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "automation/startup_states.hpp"
#include "models/model_services.hpp"
#include "models/registry.hpp"
#include "commands/windows.hpp"
#include "core/log.hpp"
#include "oauth/session_store.hpp"
#include "paths/app_paths.hpp"
#include "oauth/startup_session.hpp"
#include "records/sign_in.hpp"
#include "state/persistence.hpp"
#include "state/preferences.hpp"
#include "support/capture_log.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/fake_credential_store.hpp"
#include "support/files.hpp"
#include "support/shell_fixture.hpp"
#include "support/unavailable_job_runner.hpp"

namespace kelvra::app {
namespace {

using testing::eventually;
using Strings = std::vector<std::string>;

// Each fake call is a log line, so that it falls into one sequence with the step's own lines.
void called(std::string_view what) { core::log_info("test", "CALL {}", what); }

// Answers come from the public fields, which a test fills before the start. The migrations and the
// clean-up log a CALL line and so take a place in the sequence logged() returns; the lookups stay
// silent, so a model load does not add entries to it.
struct FakeModels final : models::ModelServices {
  models::ModelCleanupResult cleanup;
  std::vector<recognizers::ModelInfo> installed;
  bool downloaded = true;

  void migrate_legacy_models() override { called("migrate_legacy_models"); }
  models::ModelCleanupResult cleanup_non_canonical_models() override {
    called("cleanup_non_canonical_models");
    return cleanup;
  }
  std::optional<recognizers::ModelInfo> get_model_by_id(std::string_view id) override {
    for (auto& m : installed)
      if (m.id == id) return m;
    return std::nullopt;
  }
  std::optional<recognizers::ModelInfo> find_model_for_language(std::string_view language) override {
    for (auto& m : installed)
      if (m.language == language) return m;
    return std::nullopt;
  }
  bool is_downloaded(const recognizers::ModelInfo&) override { return downloaded; }
};

// An English streaming model installed in models/asr as "tolva-en-1", as the registry lists
// it: the model the real switch loads, on the scripted speech engine of the tests.
recognizers::ModelInfo install_english_model() {
  // The scripted engine is shared by the tests, so what an earlier test left in it is dropped
  // before the model files are written.
  testing::fake_engine::reset();
  const auto asr = paths::app_paths().asr_models_dir;
  testing::write_file(asr / "en-1.data", "model");
  testing::write_file(asr / "en-1.meta.json",
                      R"({"language":"en","model_id":"en-1","name":"tolva-en-1","streaming":true})");
  auto model = models::get_model_by_id("tolva-en-1");
  EXPECT_TRUE(model);
  // A failed lookup is already reported by the EXPECT above; the empty ModelInfo keeps the caller
  // running without reading an empty optional.
  return model.value_or(recognizers::ModelInfo{});
}

// The cache has three outcomes: an error, a successful read that found no session (the default),
// and a stored token set. A restore records the refresh token it was given and leaves the session
// state alone, so a test can compare the cached set unchanged afterwards.
struct FakeSession final : oauth::SessionStartup {
  std::expected<std::optional<oauth::TokenSet>, std::string> cache = std::nullopt;
  std::mutex mutex;
  Strings refreshed;
  std::expected<std::optional<oauth::TokenSet>, std::string> load_session_cache() override {
    called("load_session_cache");
    return cache;
  }
  // Guarded because the restore is a task and may run on another thread than the test. It logs no
  // CALL line, which keeps it out of the ordered sequence.
  core::Task<void> restore_session_at_startup(std::shared_ptr<shell::Shell>, std::string refresh_token) override {
    std::lock_guard lk(mutex);
    refreshed.push_back(refresh_token);
    co_return;
  }
};

struct FakeAutomation final : automation::AutomationStartup {
  std::shared_ptr<automation::AutomationStore> create_store() override {
    called("create_store");
    return std::make_shared<automation::AutomationStore>(paths::app_data_dir());
  }
  std::shared_ptr<automation::WatcherState> create_watcher_state(std::weak_ptr<shell::Shell>) override {
    called("create_watcher_state");
    return std::make_shared<automation::WatcherState>();
  }
  // A default-constructed expected<void> means success, so the watchers start unless a test stores
  // an error here.
  std::expected<void, std::string> watching;
  std::expected<void, std::string> start_folder_watchers(automation::WatcherState&) override {
    called("start_folder_watchers");
    return watching;
  }
  std::shared_ptr<automation::JobQueue> create_job_queue(std::weak_ptr<shell::Shell>,
                                                         std::shared_ptr<automation::AutomationStore> store) override {
    called("create_job_queue");
    return automation::new_job_queue({}, std::move(store), {}, kelvra::testing::unavailable_job_runner());
  }
};

class SetupTest : public testing::AppShellTest {
 protected:
  // The configured windows have to exist before the hook runs, since it looks up the toolbar by
  // its label. The services are filled with fakes that log their call and start nothing.
  SetupTest() {
    for (const auto& attributes : commands::configured_windows()) EXPECT_TRUE(shell->create_window(attributes));
    services.models = models;
    services.session = session;
    services.automation = std::make_shared<FakeAutomation>();
    services.migrate_legacy_data = [] { called("migrate_legacy_data"); };
    services.start_llm_idle = [](LlmIdleInputs) {
      called("start_llm_idle");
      // An empty std::thread is not joinable, so there is no background loop to stop at the end of
      // a test. The same holds for the speech thread below.
      return std::thread();
    };
    services.start_speech_idle = [](SpeechIdleInputs) {
      called("start_speech_idle");
      return std::thread();
    };
    services.start_cache_cleanup = [] { called("start_cache_cleanup"); };
    // Replaced by a function that does nothing, so that a shutdown path calling it cannot end the
    // test process.
    services.shutdown.terminate = [](int) {};
  }

  // Builds the hook at the time of the call, so a test must change services before it calls this.
  // The wait in settle() comes before the result is returned, on failure too, so the checks that
  // follow see the work the start left behind.
  shell::ShellResult<void> setup() {
    shell->set_setup(make_setup_hook(shell, services));
    auto r = shell->run_setup();
    settle();
    return r;
  }
  // Keeps each CALL line and those lines equal to an entry of wanted, in the order they were
  // logged. Other messages are dropped, so unrelated log lines do not disturb the comparison; with
  // an empty list only the service calls remain.
  Strings logged(const Strings& wanted) {
    Strings out;
    for (const auto& r : log.records()) {
      if (r.message.starts_with("CALL ") || std::find(wanted.begin(), wanted.end(), r.message) != wanted.end())
        out.push_back(r.message);
    }
    return out;
  }
  // The temporary guard lives until the end of the full expression, so the change runs while the
  // preferences are locked. The two readers below return copies, which stay valid after their lock
  // is released.
  void general(const std::function<void(state::GeneralPrefs&)>& change) { change(*core::lock_or_recover(state->prefs_general)); }
  std::optional<std::string> active_model() { return core::lock_or_recover(state->prefs_models)->active_model_id; }
  std::optional<std::string> loaded_model() { return *core::lock_or_recover(state->current_model); }

  testing::ScopedLogCapture log;
  // These point to the same fakes that services holds through their interfaces, so a clean-up
  // result or a cached session set here reaches the hook.
  std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  SetupServices services;
};

TEST_F(SetupTest, FirstStartRunsTheStepsInOrder) {
  ASSERT_TRUE(setup());
  // The lines picked out of the log to place the service calls between. A marker that is missing,
  // repeated or out of place fails the comparison below, as does a service call too many.
  const Strings markers{
      "[DEBUG-WIN] ========== SETUP HOOK STARTED ==========",
      "[DEBUG-WIN] App started, entering setup hook...",
      "[DEBUG-WIN] Found toolbar window: toolbar",
      "[DEBUG-WIN] Toolbar is_visible: false",
      "[DEBUG-WIN] Migrating models if needed...",
      "[DEBUG-WIN] Migrating storage paths if needed...",
      "[ModelCleanup] Running one-time non-canonical model cleanup",
      "========== LOADED SETTINGS DUMP ==========",
      "[MEMORY] post-startup — mi_collect",
      "DEBUG: Registering default shortcut: Ctrl+Shift+Space",
      "[DEBUG-WIN] Non-macOS: Checking toolbar visibility (first_run_completed=false)...",
      "[DEBUG-WIN] First run not completed - hiding toolbar until wizard finishes",
      "[DEBUG-WIN] Opening main window on startup",
      "[DEBUG-WIN] Updating tray menu initially...",
  };
  EXPECT_EQ(logged(markers), (Strings{
                                 "[DEBUG-WIN] ========== SETUP HOOK STARTED ==========",
                                 "[DEBUG-WIN] App started, entering setup hook...",
                                 "[DEBUG-WIN] Found toolbar window: toolbar",
                                 "[DEBUG-WIN] Toolbar is_visible: false",
                                 "[DEBUG-WIN] Migrating models if needed...",
                                 "CALL migrate_legacy_models",
                                 "[DEBUG-WIN] Migrating storage paths if needed...",
                                 "CALL migrate_legacy_data",
                                 "[ModelCleanup] Running one-time non-canonical model cleanup",
                                 "CALL cleanup_non_canonical_models",
                                 "CALL load_session_cache",
                                 "CALL create_store",
                                 "CALL create_watcher_state",
                                 "CALL start_folder_watchers",
                                 "CALL create_job_queue",
                                 "CALL start_llm_idle",
                                 "CALL start_speech_idle",
                                 "========== LOADED SETTINGS DUMP ==========",
                                 "[MEMORY] post-startup — mi_collect",
                                 "DEBUG: Registering default shortcut: Ctrl+Shift+Space",
                                 "[DEBUG-WIN] Non-macOS: Checking toolbar visibility (first_run_completed=false)...",
                                 "[DEBUG-WIN] First run not completed - hiding toolbar until wizard finishes",
                                 "[DEBUG-WIN] Opening main window on startup",
                                 "CALL start_cache_cleanup",
                                 "[DEBUG-WIN] Updating tray menu initially...",
                             }));

  // What lasts.
  EXPECT_TRUE(state::load_settings(state::settings_path()).models_canonical_cleanup_done);
  // The line above reads the flag back from the settings file; this one checks the copy in memory,
  // which the rest of the running program uses.
  EXPECT_TRUE(core::lock_or_recover(state->prefs_general)->models_canonical_cleanup_done);
  EXPECT_FALSE(shell->window("toolbar")->state().visible) << "hidden until the wizard is done";
  // Polled, because the main window may become visible later than the return of setup(). The
  // window is looked up anew on each try, as it may not be there yet.
  EXPECT_TRUE(eventually([&] { return shell->window("main") && shell->window("main")->state().visible; }));
  EXPECT_TRUE(shell->state().try_get<automation::AutomationStore>());
  EXPECT_TRUE(shell->state().try_get<automation::WatcherState>());
  EXPECT_TRUE(shell->state().try_get<automation::JobQueue>());
  EXPECT_TRUE(shell->registered_shortcuts().contains("Ctrl+Shift+Space"));
  EXPECT_EQ(core::lock_or_recover(state->hotkey_manager)->registered, "Ctrl+Shift+Space");
  ASSERT_TRUE(shell->tray_menu(kTrayId));
  EXPECT_NE(core::background_error_reporter(), nullptr);
  EXPECT_EQ(log.matching("[STARTUP] No active model ID in preferences - nothing to load").size(), 1U);
  EXPECT_TRUE(modes->seen().empty()) << "always-on is not restored on a first start";
}

TEST_F(SetupTest, SettingsDumpIsSevenLines) {
  {
    // Both guards are held in a block of their own, so they are released before setup() locks the
    // same preferences to print them.
    auto vad = core::lock_or_recover(state->prefs_vad);
    vad->vad_enabled = true;
    vad->vad_threshold_ms = 150;
    vad->vad_sensitivity = 0.75F;
    vad->vad_min_speech_duration = 0.3F;
    vad->vad_silence_padding_ms = 250;
    vad->snr_enabled = true;
    vad->snr_threshold_db = -40.5F;
    auto m = core::lock_or_recover(state->prefs_models);
    m->turn_detection_enabled = true;
    m->decoding_method = "greedy_search";
    m->enable_endpoint = false;
    m->rule1_min_trailing_silence = 2.4F;
    m->rule2_min_trailing_silence = 1.0F;
    m->rule3_min_utterance_length = 20.0F;
    m->max_active_paths = 6;
  }
  ASSERT_TRUE(setup());
  Strings lines;
  const auto records = log.records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The search stops at the heading, and the inner loop starts on that same record, so the
    // heading is the first of the seven lines.
    if (records[i].message != "========== LOADED SETTINGS DUMP ==========") continue;
    // Lines of other targets, such as the CALL lines logged under "test", are passed over. The
    // limit of seven keeps later root messages of the start out of the result.
    for (std::size_t j = i; j < records.size() && lines.size() < 7; ++j)
      if (records[j].target == core::kRootTarget) lines.push_back(records[j].message);
  }
  // The numbers are printed in their shortest form: 0.3F gives 0.3 and not a longer expansion,
  // while 1.0F and 20.0F lose their fraction and give 1 and 20. force_endpoint_reset is not set
  // above and shows its default.
  EXPECT_EQ(lines, (Strings{
                       "========== LOADED SETTINGS DUMP ==========",
                       "VAD: enabled=true, threshold_ms=150, sensitivity=0.75, min_speech_duration=0.3, silence_padding_ms=250",
                       "SNR: enabled=true, threshold_db=-40.5",
                       "Models: turn_detection=true, force_endpoint_reset=false",
                       "Sherpa: decoding_method=greedy_search, enable_endpoint=false",
                       "Sherpa Rules: rule1=2.4, rule2=1, rule3=20, max_paths=6",
                       "===========================================",
                   }));
}

TEST_F(SetupTest, CleanupResetsADeletedActiveModel) {
  struct Case {
    std::optional<std::string> active;
    Strings deleted, remaining;
    std::optional<std::string> after;
    std::string line;  // empty: no reset logged
  };
  // With m1 active and deleted, the first remaining model takes over, so m2 is chosen before m3.
  // With nothing remaining the preference is cleared. In the last case m9 is in neither list and
  // stays: being absent from the remaining models is no reason for a reset, only being deleted is.
  const Case cases[] = {
      {"m1", {"m1"}, {"m2", "m3"}, "m2", R"([ModelCleanup] Active model deleted; resetting active_model_id Some("m1") -> Some("m2"))"},
      {"m1", {"m1", "x"}, {}, std::nullopt, R"([ModelCleanup] Active model deleted; resetting active_model_id Some("m1") -> None)"},
      {"m9", {"m1"}, {"m2"}, "m9", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active.value_or("-"));
    core::lock_or_recover(state->prefs_models)->active_model_id = c.active;
    // The previous case left the flag set, and with it set the one-time clean-up would be skipped
    // and this case would test nothing.
    general([](state::GeneralPrefs& g) { g.models_canonical_cleanup_done = false; });
    models->cleanup = {c.deleted, c.remaining};
    log.sink().clear();
    // A start of its own for each case: the step registers its states once per shell.
    auto fresh = shell::headless::HeadlessShell::create();
    // The new shell manages the fixture's own state, so the preferences set above are what the
    // hook reads, and active_model() sees what it wrote.
    fresh->state().manage(state);
    for (const auto& attributes : commands::configured_windows()) ASSERT_TRUE(fresh->create_window(attributes));
    fresh->set_setup(make_setup_hook(fresh, services));
    ASSERT_TRUE(fresh->run_setup());
    settle();
    EXPECT_EQ(active_model(), c.after);
    const auto lines = log.matching("[ModelCleanup] Active model deleted");
    // Exactly one reset line when the active model was deleted, none otherwise. It is fatal so
    // that lines[0] is not read from an empty list.
    ASSERT_EQ(lines.size(), c.line.empty() ? 0U : 1U);
    if (!c.line.empty()) {
      EXPECT_EQ(lines[0].message, c.line);
    }
    EXPECT_TRUE(core::lock_or_recover(state->prefs_general)->models_canonical_cleanup_done);
  }
}

// The same over the real registry: the clean-up removes the active model from models/asr and
// the step points the preference at the streaming model that remains.
TEST_F(SetupTest, TheRegistryCleanupRepairsTheActiveModel) {
  const auto asr = paths::app_paths().asr_models_dir;
  auto model = [&](const std::string& stem, const std::string& name) {
    testing::write_file(asr / (stem + ".data"), "m");
    testing::write_file(asr / (stem + ".meta.json"),
                        R"({"language":"en","model_id":")" + stem + R"(","name":")" + name + R"(","streaming":true})");
  };
  model("s16", "tolva-en-16-streaming-1");
  model("s64", "tolva-en-64-streaming-1");
  // The id is the model_id from the metadata with "tolva-" in front, not the name: the file stem
  // s16 gives tolva-s16, although the model is called tolva-en-16-streaming-1.
  core::lock_or_recover(state->prefs_models)->active_model_id = "tolva-s16";
  general([](state::GeneralPrefs& g) { g.models_canonical_cleanup_done = false; });
  // Takes the place of the fake, so that files are really deleted and the list of remaining models
  // comes from the folder. It has to be set before setup() builds the hook.
  services.models = std::make_shared<models::InstalledModels>();
  ASSERT_TRUE(setup());
  EXPECT_EQ(active_model(), "tolva-s64");
  EXPECT_EQ(log.matching(R"([ModelCleanup] Active model deleted; resetting active_model_id Some("tolva-s16") -> )"
                         R"(Some("tolva-s64"))")
                .size(),
            1U);
  EXPECT_FALSE(std::filesystem::exists(asr / "s16.data"));
  EXPECT_TRUE(std::filesystem::exists(asr / "s64.data"));
  EXPECT_TRUE(state::load_settings(state::settings_path()).models_canonical_cleanup_done);
}

TEST(SessionRefresh, ExpiresWithinAMinuteAndCanBeRefreshed) {
  constexpr std::int64_t now = 1'700'000'000;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t obtained_at;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> refresh;
    bool refreshes;
  };
  // The end is obtained_at + expires_in: now - 3600 + 3660 is now + 60 and is due, one second more
  // is not. Without a lifetime nothing is due, and a session that ended an hour ago is not either
  // when it has no refresh token. Of the extreme values, max + max must count as far ahead and min
  // + min as long past, while max + min is -1, which fits and is long past.
  const Case cases[] = {
      {now - 3600, 3660, "r", true},   // ends exactly 60 s ahead
      {now - 3600, 3661, "r", false},  // 61 s ahead
      {now, std::nullopt, "r", false},
      {now - 7200, 3600, std::nullopt, false},
      {max, max, "r", false},  // damaged cache: the sum overflows a signed 64-bit number
      {min, min, "r", true},
      {max, min, "r", true},
  };
  for (const Case& c : cases) {
    records::TokenSet set;
    set.access_token = "a";
    set.obtained_at = c.obtained_at;
    set.expires_in = c.expires_in;
    set.refresh_token = c.refresh;
    EXPECT_EQ(session_needs_refresh(set, now), c.refreshes) << c.obtained_at << " + " << c.expires_in.value_or(0);
  }
}

TEST_F(SetupTest, CachedSessionIsKeptAndRefreshedWhenDue) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  clock->set_system_time(now);
  records::TokenSet set;
  set.access_token = "a";
  set.refresh_token = "refresh-me";
  // Obtained 100 s ago and valid for 160 s, the session ends 60 s from the time set on the clock,
  // which is just inside the limit for a refresh.
  set.obtained_at = 1'700'000'000 - 100;
  set.expires_in = 160;
  session->cache = std::optional(set);
  ASSERT_TRUE(setup());
  // The cached session is put in place whether or not a refresh is due; the fake restore does not
  // replace it, so the set must be equal in every field.
  EXPECT_EQ(*core::lock_or_recover(*state->oauth_session), std::optional(set));
  EXPECT_EQ(session->refreshed, Strings{"refresh-me"});
}

TEST_F(SetupTest, UnreadableSessionIsLoggedAndLeftAbsent) {
  session->cache = std::unexpected(std::string("Session cache is corrupted"));
  // A cache that cannot be read does not stop the start: the step succeeds, warns once with the
  // reason and leaves the user without a session.
  ASSERT_TRUE(setup());
  auto lines = log.matching("[oauth] startup session load failed: Session cache is corrupted");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, core::LogLevel::Warn);
  EXPECT_FALSE(core::lock_or_recover(*state->oauth_session)->has_value());
}

// The program's own services read the session the sign-in stored in the credential store; a
// store that cannot be asked answers with its reason (which the step logs).
TEST_F(SetupTest, TheStoredSessionIsLoadedThroughTheSignInService) {
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "reachable" : "unreachable");
    auto credentials = std::make_shared<testing::FakeCredentialStore>();
    auto store = std::make_shared<oauth::SessionStore>(credentials);
    records::TokenSet set;
    set.access_token = "stored";
    set.obtained_at = records::unix_seconds_now();
    set.expires_in = 3600;
    ASSERT_TRUE(store->save(set));
    // Switched after the save, because the session has to be stored first in both rounds. The
    // unreachable round then asks the service directly and does not run the setup step.
    credentials->reachable = reachable;
    auto sign_in = std::make_shared<oauth::SignIn>(oauth::SignInConfig{}, store);
    // This local hides the fixture's fake of the same name, so the assignment to services below
    // installs the program's own loader. The stored set has an hour left, so no refresh is due.
    auto session = default_setup_services(sign_in).session;
    ASSERT_TRUE(session);
    if (!reachable) {
      auto loaded = session->load_session_cache();
      ASSERT_FALSE(loaded.has_value());
      EXPECT_NE(loaded.error().find(testing::FakeCredentialStore::kUnreachable), std::string::npos) << loaded.error();
      continue;
    }
    services.session = session;
    ASSERT_TRUE(setup());
    EXPECT_EQ(*core::lock_or_recover(*state->oauth_session), std::optional(set));
  }
}

TEST_F(SetupTest, CompletedWizardShowsTheToolbarAndRestoresAlwaysOnAfterTwoSeconds) {
  general([](state::GeneralPrefs& g) {
    g.first_run_completed = true;
    g.always_on_enabled = true;
  });
  // Run without the helper, because the checks before the clock moves have to come between the
  // start and settle().
  shell->set_setup(make_setup_hook(shell, services));
  ASSERT_TRUE(shell->run_setup());
  EXPECT_TRUE(shell->window("toolbar")->state().visible);
  EXPECT_TRUE(shell->window("toolbar")->state().focused);
  // The restore must already be asleep on the test clock. If the clock were advanced first, the
  // two seconds would be counted from the later time and the task would not wake.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(modes->seen().empty());
  clock->advance(std::chrono::seconds(2));
  settle();
  EXPECT_EQ(modes->seen(), Strings{"toggle_always_on_dictation"});
  EXPECT_EQ(log.matching("[STARTUP] Always-On mode restored successfully").size(), 1U);
}

// A first start without any speech model lays out the built-in one before the load; a start
// that finds a streaming model (an offline one does not count) leaves the folder alone, and a
// lay-out that fails is logged and the load goes on.
TEST_F(SetupTest, TheBuiltInModelIsLaidOutOnlyWhenNoStreamingModelIsInstalled) {
  int laid = 0;
  std::optional<std::string> fails;
  const auto lay_out = [&]() -> core::TextResult<void> {
    // Counted before the failure check, so an attempt that fails counts as well.
    ++laid;
    if (fails) return std::unexpected(*fails);
    std::filesystem::create_directories(models::asr_dir());
    // This file is what makes the third start find a streaming model and skip the lay-out.
    std::ofstream(models::asr_dir() / "built-in.data") << "manifest";
    return {};
  };
  const auto start = [&] {
    log.sink().clear();
    // The pointers and lay_out are captured by value for the task. The copy of lay_out still
    // refers to laid and fails in the test, so the counter and the switch keep working from one
    // start to the next.
    run_task([app = shell, m = models, lay_out] { return prepare_model_at_startup(app, m, lay_out); });
  };
  const std::string laying = "[STARTUP] No speech model installed - laying out the built-in model";

  std::filesystem::create_directories(models::asr_dir());
  std::ofstream(models::asr_dir() / "notes-offline.data") << "offline";
  // The three starts build on each other: the first fails and leaves only the offline model (laid
  // is 1), the second finds the folder unchanged and succeeds (2), the third finds the built-in
  // model (still 2).
  fails = "the pocketsphinx en-us model is not installed";
  start();
  EXPECT_EQ(laid, 1) << "an offline model alone cannot dictate";
  EXPECT_EQ(log.matching("[STARTUP] Could not lay out the built-in model: the pocketsphinx en-us model is not installed").size(), 1U);
  EXPECT_EQ(log.matching("[STARTUP] Async model loading task started").size(), 1U) << "the load goes on";

  fails.reset();
  start();
  EXPECT_EQ(laid, 2);
  EXPECT_EQ(log.matching(laying).size(), 1U);
  EXPECT_TRUE(std::filesystem::exists(models::asr_dir() / "built-in.data"));

  start();
  EXPECT_EQ(laid, 2) << "a streaming model is there now";
  EXPECT_TRUE(log.matching(laying).empty());
}

TEST_F(SetupTest, ModelLoadResolvesLegacyLanguageCodesAndReportsMissingModels) {
  models->installed = {install_english_model()};
  // Resets the loaded model and the log before each load, so that a result or a line from the
  // previous one cannot satisfy the checks.
  auto load = [&](std::optional<std::string> active) {
    core::lock_or_recover(state->prefs_models)->active_model_id = std::move(active);
    *core::lock_or_recover(state->current_model) = std::nullopt;
    log.sink().clear();
    run_task([app = shell, m = models] { return load_model_at_startup(app, m); });
  };

  // "en" is no model id, so the lookup by id finds nothing and the lookup by language yields
  // tolva-en-1. That id, not the code, ends up as the loaded model.
  load("en");
  EXPECT_EQ(loaded_model(), "tolva-en-1");
  EXPECT_EQ(log.matching("[STARTUP] Found model 'tolva-en-1' for language 'en' - will fix stored preference").size(), 1U);
  EXPECT_EQ(log.matching("[STARTUP] Model loaded successfully: tolva-en-1").size(), 1U);

  struct Ending {
    std::optional<std::string> active;
    std::string line;
  };
  // No preference, an empty string and an unknown name each end with a line of their own and leave
  // no model loaded.
  for (const Ending& e : {Ending{std::nullopt, "[STARTUP] No active model ID in preferences - nothing to load"},
                          Ending{"", "[STARTUP] Model ID is empty string - no model to load"},
                          Ending{"fr", "[STARTUP] No model found for ID or language 'fr' - no model to load"}}) {
    load(e.active);
    EXPECT_EQ(log.matching(e.line).size(), 1U) << e.line;
    EXPECT_EQ(loaded_model(), std::nullopt) << e.line;
  }

  // The model is still listed and found by its id, but its files count as absent, which leads to
  // the dialog instead of the load.
  models->downloaded = false;
  load("tolva-en-1");
  EXPECT_EQ(loaded_model(), std::nullopt) << "a missing model is not selected";
  const auto messages = shell->messages();
  // Messages are not cleared between the loads, so a count of one also shows that the earlier
  // ones, including the unknown "fr", raised no dialog.
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].title, "Speech Model Missing");
  EXPECT_EQ(messages[0].kind, shell::MessageKind::Warning);
  EXPECT_EQ(messages[0].buttons, shell::MessageButtons::Ok);
  EXPECT_EQ(messages[0].message,
            "The previously configured speech model 'tolva-en-1' was not found.\n\nIt may have been deleted or moved. "
            "Please go to Settings → Audio Configuration to re-download or select a different model.");
}

// The onboarding stores the language's code; the first dictation after it needs the model
// that code names loaded, not only at the next start.
TEST_F(SetupTest, FinishingTheOnboardingLoadsTheModelOfItsLanguage) {
  models->installed = {install_english_model()};
  // The setup step does not run in this test, so the service the command needs is registered by
  // hand, under the interface type it is looked up by.
  shell->state().manage<models::ModelServices>(models);
  shell->set_invoke_handler(make_invoke_handler(shell, {}));
  auto reply = shell->invoke("main", "complete_onboarding", R"({"initialLanguage": "EN"})").get();
  // The reply alone does not show that the model is loaded, so the test waits for the remaining
  // work before it checks. The code was sent as "EN" and appears in lower case in the log line
  // below.
  settle();
  EXPECT_TRUE(reply.ok) << reply.json;
  // The onboarding stored the language's code; the switch then stores the model it found.
  EXPECT_EQ(log.matching("[STARTUP] Found model 'tolva-en-1' for language 'en' - will fix stored preference").size(), 1U);
  EXPECT_EQ(active_model(), "tolva-en-1");
  EXPECT_EQ(loaded_model(), "tolva-en-1");
  EXPECT_EQ(log.matching("[Model] SELECTING: ").size(), 1U);
  EXPECT_EQ(log.matching("[SETTINGS] Loading the speech model chosen during onboarding").size(), 1U);
  EXPECT_EQ(log.matching("[STARTUP] Model loaded successfully: tolva-en-1").size(), 1U);

  // A model already loaded is kept.
  *core::lock_or_recover(state->current_model) = "tolva-en-1";
  reply = shell->invoke("main", "complete_onboarding", "{}").get();
  settle();
  EXPECT_TRUE(reply.ok) << reply.json;
  // The log was not cleared since the first call, so a count that is still one means that the
  // second call switched no model.
  EXPECT_EQ(log.matching("[Model] SELECTING: ").size(), 1U);
}

TEST_F(SetupTest, OnlyTheTrayAndTheThreadsStopTheStart) {
  general([](state::GeneralPrefs& g) { g.current_shortcut = "Ctrl+Nonsense"; });
  services.start_llm_idle = [](LlmIdleInputs) -> std::thread {
    // Thrown the way std::thread reports that no thread can be created. The step has to turn it
    // into an error result instead of letting it leave run_setup().
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto r = setup();
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the text of a system_error differs between platforms.
  EXPECT_TRUE(r.error().starts_with("spawn llm-idle-timeout thread: ")) << r.error();
}

// Without a file-system watcher the start stops there: no job queue is registered and none
// of the later steps runs.
TEST_F(SetupTest, AWatcherThatCannotBeMadeStopsTheStart) {
  auto automation = std::make_shared<FakeAutomation>();
  // Set on a separate fake, as the fixture keeps no typed pointer to the automation service it
  // installed.
  automation->watching = std::unexpected(std::string(automation::kCreateWatcherFailed));
  services.automation = automation;
  auto r = setup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create watcher");
  EXPECT_FALSE(shell->state().try_get<automation::JobQueue>());
  // The full list of calls up to the failure: the store and the watcher state are made before the
  // watchers start, and neither the queue nor the idle threads follow.
  EXPECT_EQ(logged({}), (Strings{"CALL migrate_legacy_models", "CALL migrate_legacy_data",
                                 "CALL cleanup_non_canonical_models", "CALL load_session_cache", "CALL create_store",
                                 "CALL create_watcher_state", "CALL start_folder_watchers"}));
}

TEST_F(SetupTest, AnUnparsableShortcutIsLoggedAndATrayFailureIsFatal) {
  general([](state::GeneralPrefs& g) { g.current_shortcut = "Ctrl+Nonsense"; });
  // The failure is tied to the tray's id and the create_tray call, so the window requests of the
  // same start still work.
  shell->fail(std::string(kTrayId), "create_tray", "no tray here");
  auto r = setup();
  ASSERT_FALSE(r);
  // The shell's own text comes back unchanged as the result of the start.
  EXPECT_EQ(r.error(), "no tray here");
  auto lines = log.matching("Failed to register default shortcut: ");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, core::LogLevel::Error);
  // No shortcut may be recorded as registered after the parse failed. That failure is logged as an
  // error, and the start goes on until the tray ends it.
  EXPECT_FALSE(core::lock_or_recover(state->hotkey_manager)->registered);
  EXPECT_EQ(log.matching("[DEBUG-WIN] Updating tray menu initially...").size(), 1U) << "the steps before the tray ran";
}

}  // namespace
}  // namespace kelvra::app
