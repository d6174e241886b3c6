// Watched folders over real folders and the system's file watching, with the fake clock
// driving the stability sweeps (one sweep per second of fake time).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "automation/watcher.hpp"
#include "core/event_names.hpp"
#include "json/record.hpp"
#include "platform/path_text.hpp"
#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"
#include "support/unavailable_job_runner.hpp"

namespace kelvra::automation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::Job;
using records::JobStatus;
using records::WatchConfig;

WatchConfig config_for(std::string id, const fs::path& folder, std::optional<std::string> pipeline = std::nullopt) {
  WatchConfig c;
  c.id = std::move(id);
  c.name = "Folder " + c.id;
  c.path = platform::path_bytes(folder);
  c.enabled = true;
  c.model_id = "model-a";
  c.pipeline_id = std::move(pipeline);
  return c;
}

void append(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = new_automation_store();
    ASSERT_TRUE(made.has_value());
    store = *made;
  }

  void TearDown() override { stop(); }

  // Saves the configurations, builds the queue from jobs.json and starts watching, as the
  // program's start does.
  void start(const std::vector<WatchConfig>& configs) {
    ASSERT_TRUE(save_watchers(*store, configs).has_value());
    queue = new_job_queue(sink, store, {}, kelvra::testing::unavailable_job_runner());
    auto host = std::make_shared<WatcherHost>(sink, std::make_shared<AutomationStore>(store->data_dir()),
                                              [this]() -> std::shared_ptr<JobQueue> {
                                                return queue_registered.load() ? queue : nullptr;
                                              });
    state = new_watcher_state(std::move(host));
    ASSERT_TRUE(start_folder_watchers(*state).has_value());
  }

  // Ends the watching as the program's end would, pending files and all.
  void stop() {
    if (!state) return;
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done.load()) {
        clock->advance(1s);
        std::this_thread::sleep_for(2ms);
      }
    });
    stop_folder_watchers(*state);
    done = true;
    ticker.join();
    state.reset();
  }

  // One second of fake time and the stability sweep it brings.
  void sweep(int times = 1) {
    for (int i = 0; i < times; ++i) {
      const auto before = state->sweeps->load();
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(1s);
      ASSERT_TRUE(wait_until([&] { return state->sweeps->load() > before; }));
    }
  }

  std::optional<PendingFile> pending(const fs::path& file) {
    auto files = core::lock_or_recover(*state->pending_files);
    auto it = files->find(file);
    if (it == files->end()) return std::nullopt;
    return it->second;
  }

  // Waits until the file's latest report has reached the pending map, then a little longer
  // for the reports of the same write that follow it.
  void reported(const fs::path& file) {
    const auto now = clock->now();
    ASSERT_TRUE(wait_until([&] {
      auto entry = pending(file);
      return entry && entry->first_seen == now;
    })) << file;
    std::this_thread::sleep_for(300ms);
  }

  std::vector<Job> saved() { return load_jobs(*store); }
  std::vector<Job> saved_for(const fs::path& file) {
    std::vector<Job> out;
    for (auto& j : saved())
      if (j.file_path == platform::path_bytes(file)) out.push_back(j);
    return out;
  }
  std::size_t waiting_for(const fs::path& file) {
    std::size_t n = 0;
    for (auto& j : list_pending_jobs(*queue))
      if (j.file_path == platform::path_bytes(file)) ++n;
    return n;
  }

  kelvra::testing::TempDataRoot root;
  kelvra::testing::TempDir scratch;
  kelvra::testing::ScopedFakeClock clock;
  kelvra::testing::ScopedLogCapture logs;
  std::shared_ptr<kelvra::testing::RecordingEventSink> sink = std::make_shared<kelvra::testing::RecordingEventSink>();
  std::shared_ptr<AutomationStore> store;
  std::shared_ptr<JobQueue> queue;
  std::atomic<bool> queue_registered{true};
  std::shared_ptr<WatcherState> state;
};

TEST(WatcherFiles, WhichNamesAreAudio) {
  struct Case {
    std::string name;
    bool audio;
  };
  const Case cases[] = {
      {"TALK.WAV", true},  {"a.b.Flac", true},  {"x.webm", true},   {"clip.mov", true}, {"voice.Opus", true},
      {".mp3", false},
      {"notes.txt", false}, {"x.wav.txt", false}, {"noextension", false}, {"trailing.", false},
      {std::string("bad.\xff\xfe"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_audio_file(fs::path("/w") / c.name), c.audio) << c.name;
}

TEST(WatcherFiles, FolderContainsComparesWholeParts) {
  EXPECT_TRUE(folder_contains("/w/one", "/w/one/a.wav"));
  EXPECT_TRUE(folder_contains("/w/one/", "/w/one/sub/a.wav"));
  EXPECT_FALSE(folder_contains("/w/one", "/w/onetwo/a.wav"));
  EXPECT_FALSE(folder_contains("/w/one/sub", "/w/one/a.wav"));
  EXPECT_FALSE(folder_contains("", "/w/one/a.wav"));
}

// The stability thread sleeps until the first quiet time ends, a sweep's period at most; files
// due already, found by a scan or waiting far longer leave the period as it is.
TEST(WatcherFiles, TheNextSweepComesWhenTheFirstQuietTimeEnds) {
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto entry = [&](std::optional<std::uint64_t> delay, std::chrono::milliseconds ago, bool scanned = false) {
    WatchConfig config;
    config.stabilization_delay = delay;
    return PendingFile{now - ago, config, scanned};
  };
  struct Case {
    std::string name;
    std::vector<PendingFile> files;
    std::chrono::nanoseconds wait;
  };
  const std::vector<Case> cases = {
      {"nothing pending", {}, 1s},
      {"due in 300 ms", {entry(2, 1700ms)}, 300ms},
      {"the default 30 s, due in 250 ms", {entry(std::nullopt, 29750ms)}, 250ms},
      {"the first of two", {entry(5, 4200ms), entry(3, 2900ms)}, 100ms},
      {"due already (not open yet)", {entry(1, 4s)}, 1s},
      {"due exactly now", {entry(2, 2s)}, 1s},
      {"further than a period", {entry(30, 5s)}, 1s},
      {"a delay too long to count", {entry(std::numeric_limits<std::uint64_t>::max(), 0ms)}, 1s},
      {"found by a scan", {entry(2, 1900ms, true)}, 1s},
      {"reported after now", {entry(1, -200ms)}, 1s},
  };
  for (const auto& c : cases) {
    PendingFiles files;
    int n = 0;
    for (const auto& f : c.files) files.emplace("/w/" + std::to_string(n++) + ".wav", f);
    EXPECT_EQ(next_sweep_wait(files, now), c.wait) << c.name;
  }
}

// Only creations and changes of audio files count; the first folder in list order that holds
// the file takes it, enabled or not; a new report replaces the entry.
TEST_F(Watcher, EventsGoToTheFirstFolderThatHoldsTheFile) {
  auto watchers = core::make_shared_slot<std::vector<WatchConfig>>("watchers");
  auto files = core::make_shared_slot<PendingFiles>("pending_files");
  WatchConfig off = config_for("off", "/w/one/sub", "p-off");
  off.enabled = false;
  *core::lock_or_recover(watchers) = {config_for("other", "/w/onetwo"), off, config_for("one", "/w/one", "p-one")};
  using platform::FolderChange;
  handle_watch_event({FolderChange::created, {"/w/one/sub/a.wav", "/w/one/b.MP3", "/w/one/c.txt"}}, watchers, files);
  handle_watch_event({FolderChange::removed, {"/w/one/d.wav"}}, watchers, files);
  handle_watch_event({FolderChange::other, {"/w/one/e.wav"}}, watchers, files);
  handle_watch_event({FolderChange::created, {"/elsewhere/f.wav"}}, watchers, files);
  {
    auto map = core::lock_or_recover(files);
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("/w/one/sub/a.wav").config.id, "off");
    EXPECT_EQ(map->at("/w/one/b.MP3").config.id, "one");
  }
  clock->advance(5s);
  handle_watch_event({FolderChange::modified, {"/w/one/b.MP3"}}, watchers, files);
  EXPECT_EQ(core::lock_or_recover(files)->at("/w/one/b.MP3").first_seen, clock->now());
}

// A WAV written in pieces is pending all along and becomes one job 30 seconds after its
// last change, with the folder's settings; later sweeps make no second one.
TEST_F(Watcher, AWavCopiedInPiecesBecomesOneJobOnceStable) {
  start({config_for("w1", scratch.path(), "builtin-transcribe-diarize")});
  const fs::path wav = scratch.path() / "talk.wav";
  const fs::path text = scratch.path() / "talk.txt";
  const fs::path bare = scratch.path() / ".mp3";
  kelvra::testing::write_file(text, "not audio");
  kelvra::testing::write_file(bare, "hidden");
  append(wav, "RIFF....WAVE");
  reported(wav);
  for (int piece = 0; piece < 3; ++piece) {
    sweep(20);
    EXPECT_TRUE(saved().empty()) << "piece " << piece;
    append(wav, std::string(4096, static_cast<char>('a' + piece)));
    reported(wav);
  }
  const auto last_change = pending(wav)->first_seen;
  int sweeps = 0;
  while (saved().empty() && sweeps < 40) {
    sweep();
    ++sweeps;
    if (saved().empty()) {
      ASSERT_LT(clock->now() - last_change, 31s);
    }
  }
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_GE(clock->now() - last_change, 30s);
  EXPECT_LE(clock->now() - last_change, 31s);
  sweep(5);

  const auto jobs = saved();
  ASSERT_EQ(jobs.size(), 1u);
  const Job& job = jobs[0];
  EXPECT_EQ(job.file_path, platform::path_bytes(wav));
  EXPECT_EQ(job.source_type, records::SourceType::watcher);
  EXPECT_EQ(job.source_id, "w1");
  EXPECT_EQ(job.pipeline_id, "builtin-transcribe-diarize");
  EXPECT_EQ(job.model_id, "model-a");
  EXPECT_EQ(job.status, JobStatus::queued);
  EXPECT_EQ(job.id.size(), 36u);
  EXPECT_EQ(waiting_for(wav), 1u);
  EXPECT_FALSE(pending(wav).has_value());
  EXPECT_FALSE(pending(text).has_value());
  EXPECT_FALSE(pending(bare).has_value());
  const auto updates = sink->named(std::string(kelvra::events::kJobUpdate));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].payload, kelvra::json::to_compact(job));
  EXPECT_EQ(logs.sink().matching("[WATCHER] Stability check passed for " + platform::path_bytes(wav) + ". Creating job.")
                .size(),
            1u);
}

// Files already there are found by the scan and queued at the first sweep, whatever the
// delay; files with a job that did not fail, files in sub-folders of a folder that does not
// ask for them, and disabled folders are left alone.
TEST_F(Watcher, TheScanAtStartFindsWhatIsThere) {
  const fs::path a = scratch.path() / "a.wav";
  const fs::path done = scratch.path() / "done.ogg";
  const fs::path failed = scratch.path() / "failed.m4a";
  const fs::path nested = scratch.path() / "sub" / "nested.wav";
  const fs::path off_folder = scratch.path() / "off";
  for (const auto& f : {a, done, failed, nested, off_folder / "off.wav"}) {
    fs::create_directories(f.parent_path());
    kelvra::testing::write_file(f, "audio");
  }
  Job completed;
  completed.id = "completed-job";
  completed.file_path = platform::path_bytes(done);
  completed.status = JobStatus::completed;
  Job failure = completed;
  failure.id = "failed-job";
  failure.file_path = platform::path_bytes(failed);
  failure.status = JobStatus::failed;
  ASSERT_TRUE(save_jobs(*store, {completed, failure}).has_value());

  WatchConfig main = config_for("main", scratch.path(), "builtin-full-meeting");
  main.stabilization_delay = 1'000'000'000'000ULL;
  WatchConfig off = config_for("off", off_folder);
  off.enabled = false;
  start({off, main});
  EXPECT_EQ(logs.sink().matching("[WATCHER] Checking watcher 'Folder main' (enabled: true, scan_existing: None)").size(),
            1u);
  EXPECT_EQ(logs.sink().matching("[WATCHER] Loaded 2 existing jobs for deduplication.").size(), 1u);
  EXPECT_EQ(logs.sink()
                .matching("[WATCHER] Adding to pending (initial scan - bypassing delay): " + platform::path_bytes(a))
                .size(),
            1u);
  sweep();

  EXPECT_EQ(saved_for(a).size(), 1u);
  EXPECT_EQ(saved_for(done).size(), 1u);  // the completed one only
  ASSERT_EQ(saved_for(failed).size(), 2u);
  EXPECT_EQ(saved_for(failed)[1].status, JobStatus::queued);
  EXPECT_EQ(saved_for(failed)[1].pipeline_id, "builtin-full-meeting");
  EXPECT_TRUE(saved_for(nested).empty());
  EXPECT_TRUE(saved_for(off_folder / "off.wav").empty());
  EXPECT_EQ(waiting_for(a), 1u);
  EXPECT_EQ(waiting_for(failed), 1u);
}

// A watched folder that is renamed or removed is no longer watched (the watcher's error is
// logged); a file that waited in a removed folder never becomes a job; at the next start the
// scan finds the folders gone.
TEST_F(Watcher, RenamedAndRemovedFolders) {
  const fs::path one = scratch.path() / "one";
  const fs::path two = scratch.path() / "two";
  fs::create_directories(one);
  fs::create_directories(two);
  start({config_for("one", one), config_for("two", two)});

  const fs::path renamed = scratch.path() / "one-renamed";
  fs::rename(one, renamed);
  ASSERT_TRUE(wait_until([&] {
    return !logs.sink().matching("Watch error: watched folder moved or renamed: " + platform::path_bytes(one)).empty();
  }));
  kelvra::testing::write_file(renamed / "after.wav", "audio");

  const fs::path waiting = two / "waiting.wav";
  kelvra::testing::write_file(waiting, "audio");
  reported(waiting);
  fs::remove_all(two);
  ASSERT_TRUE(wait_until(
      [&] { return !logs.sink().matching("Watch error: watched folder removed: " + platform::path_bytes(two)).empty(); }));
  sweep(35);
  EXPECT_TRUE(saved().empty());
  EXPECT_TRUE(pending(waiting).has_value());  // looked at again on every sweep
  EXPECT_FALSE(pending(renamed / "after.wav").has_value());

  stop();
  start({config_for("one", one), config_for("two", two)});
  EXPECT_EQ(logs.sink().matching("[WATCHER] Folder does not exist: " + platform::path_bytes(one)).size(), 1u);
  EXPECT_EQ(logs.sink().matching("[WATCHER] Folder does not exist: " + platform::path_bytes(two)).size(), 1u);
  sweep(2);
  EXPECT_TRUE(saved().empty());
}

// A watched folder removed and made again is watched again: a file that came with it and one
// written into it afterwards both become jobs once quiet.
TEST_F(Watcher, AFolderMadeAgainIsWatchedAgain) {
  const fs::path folder = scratch.path() / "calls";
  fs::create_directories(folder);
  start({config_for("c", folder)});
  fs::remove_all(folder);
  ASSERT_TRUE(wait_until([&] {
    return !logs.sink().matching("Watch error: watched folder removed: " + platform::path_bytes(folder)).empty();
  }));
  sweep();
  fs::create_directories(folder);
  const fs::path early = folder / "early.opus";
  kelvra::testing::write_file(early, "audio");
  sweep();
  EXPECT_TRUE(pending(early).has_value());
  const fs::path late = folder / "late.wav";
  kelvra::testing::write_file(late, "audio");
  reported(late);
  sweep(31);
  EXPECT_EQ(saved_for(early).size(), 1u);
  EXPECT_EQ(saved_for(late).size(), 1u);
}

// Stopping while a file waits and starting again: the scan finds the waiting file, a file
// that became a job before is not queued again, and a third start adds nothing.
TEST_F(Watcher, ARestartLosesNoJobAndMakesNoneTwice) {
  const fs::path early = scratch.path() / "early.wav";
  const fs::path late = scratch.path() / "late.flac";
  start({config_for("w", scratch.path(), "builtin-translate")});
  kelvra::testing::write_file(early, "audio");
  reported(early);
  sweep(31);
  ASSERT_EQ(saved_for(early).size(), 1u);
  kelvra::testing::write_file(late, "audio");
  reported(late);
  sweep(3);
  ASSERT_TRUE(saved_for(late).empty());

  stop();
  start({config_for("w", scratch.path(), "builtin-translate")});
  EXPECT_EQ(waiting_for(early), 1u);  // from jobs.json
  sweep();
  ASSERT_EQ(saved_for(late).size(), 1u);
  EXPECT_EQ(saved_for(late)[0].pipeline_id, "builtin-translate");
  EXPECT_EQ(saved_for(early).size(), 1u);
  EXPECT_EQ(waiting_for(late), 1u);

  stop();
  start({config_for("w", scratch.path(), "builtin-translate")});
  sweep(3);
  EXPECT_EQ(saved().size(), 2u);
  EXPECT_EQ(waiting_for(early), 1u);
  EXPECT_EQ(waiting_for(late), 1u);
}

// A file handed to the queue once is not queued again at later starts, whatever became of its
// job (deleted, failed, discarded at the start prompt), until it changes; then once.
TEST_F(Watcher, AHandedFileIsQueuedAgainOnlyOnceItChanged) {
  const fs::path deleted = scratch.path() / "deleted.wav";
  const fs::path failed = scratch.path() / "failed.wav";
  const fs::path discarded = scratch.path() / "discarded.ogg";
  for (const auto& f : {deleted, failed, discarded}) kelvra::testing::write_file(f, "audio");
  const std::vector<WatchConfig> configs = {config_for("w", scratch.path())};
  start(configs);
  sweep();
  ASSERT_EQ(saved().size(), 3u);
  ASSERT_TRUE(update_jobs(*store, [&](std::vector<Job>& jobs) {
    std::erase_if(jobs, [&](const Job& j) { return j.file_path == platform::path_bytes(deleted); });
    for (Job& j : jobs)
      if (j.file_path == platform::path_bytes(failed)) j.status = JobStatus::failed;
    return true;
  }));
  stop();

  struct Start {
    bool change_failed;         // the failed job's file is written to before this start
    std::size_t failed_jobs;    // its jobs afterwards
  };
  const Start starts[] = {{false, 1}, {false, 1}, {false, 1}, {true, 2}, {false, 2}};
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    SCOPED_TRACE(i);
    if (starts[i].change_failed) append(failed, " and more");
    start(configs);
    clear_pending_jobs(*queue);  // "Discard them" at the start prompt, before the queue runs
    sweep();
    EXPECT_TRUE(saved_for(deleted).empty());
    EXPECT_EQ(saved_for(discarded).size(), 1u);
    EXPECT_EQ(saved_for(failed).size(), starts[i].failed_jobs);
    EXPECT_EQ(waiting_for(failed), starts[i].change_failed ? 1u : 0u);
    stop();
  }
}

// Files that wait when their folder's configuration is changed or removed still become jobs,
// once each, under the settings they were found with; afterwards the removed folder yields
// nothing and the changed one its new settings.
TEST_F(Watcher, ARemovedOrChangedWatcherKeepsItsWaitingFiles) {
  const fs::path one = scratch.path() / "one";
  const fs::path two = scratch.path() / "two";
  fs::create_directories(one);
  fs::create_directories(two);
  start({config_for("one", one, "p1"), config_for("two", two, "p2")});
  kelvra::testing::write_file(one / "a.wav", "audio");
  kelvra::testing::write_file(two / "b.wav", "audio");
  reported(one / "a.wav");
  reported(two / "b.wav");

  update_watcher(*state, *store, config_for("one", one, "p3"));
  remove_watcher(*state, *store, "two");
  update_watcher(*state, *store, config_for("nobody", two, "p9"));  // unknown: nothing changes
  const auto stored = load_watchers(*store);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].pipeline_id, "p3");

  sweep(31);
  ASSERT_EQ(saved_for(one / "a.wav").size(), 1u);
  EXPECT_EQ(saved_for(one / "a.wav")[0].pipeline_id, "p1");
  ASSERT_EQ(saved_for(two / "b.wav").size(), 1u);
  EXPECT_EQ(saved_for(two / "b.wav")[0].pipeline_id, "p2");

  kelvra::testing::write_file(two / "late.wav", "audio");
  kelvra::testing::write_file(one / "new.wav", "audio");
  reported(one / "new.wav");
  sweep(31);
  EXPECT_TRUE(saved_for(two / "late.wav").empty());
  ASSERT_EQ(saved_for(one / "new.wav").size(), 1u);
  EXPECT_EQ(saved_for(one / "new.wav")[0].pipeline_id, "p3");
  EXPECT_EQ(saved().size(), 3u);
}

// A folder added with three audio files queues them at the next sweep; it is stored enabled.
TEST_F(Watcher, AnAddedFolderQueuesWhatItHolds) {
  start({});
  const fs::path added = scratch.path() / "added";
  fs::create_directories(added);
  for (const char* name : {"1.wav", "2.MP3", "3.webm", "notes.txt"}) kelvra::testing::write_file(added / name, "x");
  WatchConfig config = config_for("added", added, "builtin-transcription-only");
  config.enabled = false;
  add_watch_folder(*state, config);
  ASSERT_EQ(load_watchers(*store).size(), 1u);
  EXPECT_TRUE(load_watchers(*store)[0].enabled);
  sweep();
  EXPECT_EQ(saved().size(), 3u);
  EXPECT_EQ(list_pending_jobs(*queue).size(), 3u);

  kelvra::testing::write_file(added / "4.ogg", "x");  // watched from now on
  reported(added / "4.ogg");
}

// A job made while no queue is registered is saved at once and reaches the queue when one
// is, once.
TEST_F(Watcher, AJobMadeBeforeTheQueueIsRegisteredReachesItLater) {
  kelvra::testing::write_file(scratch.path() / "early.wav", "audio");
  queue_registered = false;
  start({config_for("w", scratch.path())});
  sweep();
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(logs.sink().matching("[WATCHER] JobQueue state not found, job " + saved()[0].id +
                                 " will be saved but not processed until restart.")
                .size(),
            1u);
  EXPECT_TRUE(list_pending_jobs(*queue).empty());
  queue_registered = true;
  sweep(3);
  ASSERT_EQ(list_pending_jobs(*queue).size(), 1u);
  EXPECT_EQ(list_pending_jobs(*queue)[0].id, saved()[0].id);
  EXPECT_EQ(saved().size(), 1u);
}

// With no descriptor left for the file-system watcher, the program's start-up gets the error
// that stops it (its automation start passes it on), and nothing runs; a later start makes the
// watcher and watches the folder.
TEST_F(Watcher, AWatcherThatCannotBeMadeIsTheStartsError) {
  ASSERT_TRUE(save_watchers(*store, {config_for("w", scratch.path())}).has_value());
  state = new_watcher_state(std::make_shared<WatcherHost>(std::weak_ptr<core::EventSink>{},
                                                          std::make_shared<AutomationStore>(store->data_dir()),
                                                          []() -> std::shared_ptr<JobQueue> { return nullptr; }));
  ASSERT_TRUE(state);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none_left = saved;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  const auto started = start_folder_watchers(*state);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Failed to create watcher");
  EXPECT_FALSE(state->running->load());
  EXPECT_FALSE(state->event_thread.joinable());
  EXPECT_FALSE(*core::lock_or_recover(*state->fs_watcher));
  const auto lines = logs.sink().matching("Failed to create watcher: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::LogLevel::Error);

  ASSERT_TRUE(start_folder_watchers(*state).has_value());
  const fs::path wav = scratch.path() / "later.wav";
  kelvra::testing::write_file(wav, "audio");
  reported(wav);
}

}  // namespace
}  // namespace kelvra::automation
