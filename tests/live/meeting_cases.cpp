// Meetings over scripted capture devices, the scripted speech engine, a scripted diarizer
// and the headless shell's event record.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state/app_state.hpp"
#include "app_state/mode_arbiter.hpp"
#include "audio/audio_file.hpp"
#include "audio/audio_host.hpp"
#include "audio/recording_service.hpp"
#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "commands/meetings.hpp"
#include "core/tasks.hpp"
#include "diarization/diarization_stream.hpp"
#include "json/json.hpp"
#include "files/file_fixtures.hpp"
#include "live/meeting.hpp"
#include "live/replay.hpp"
#include "live/replay_running.hpp"
#include "live/subtitles.hpp"
#include "llm/llm_engine.hpp"
#include "live/meeting_finalize.hpp"
#include "live/uts.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "paths/artifact_paths.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/capture_helpers.hpp"
#include "support/capture_log.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_model_services.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/temp_data_root.hpp"
#include "support/unavailable_job_runner.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace fe = kelvra::testing::fake_engine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kelvra;

namespace {

using kelvra::testing::eventually;

// Copies the bytes unchanged in binary mode. A file that cannot be opened gives an empty string
// rather than an error, so a failed find on the result can also mean that the file was not
// written.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The report lines of one speaker label, joined.
std::string lines_of(const std::string& report, const std::string& label) {
  std::string out;
  std::size_t at = 0;
  // The bracket before the label and the colon after it are both part of the match, so looking for
  // SPEAKER_1 does not pick up the lines of SPEAKER_10, nor the label inside spoken text.
  while ((at = report.find("] " + label + ": ", at)) != std::string::npos) {
    const auto end = report.find('\n', at);
    // The piece runs from the bracket to just before the newline: a line ending in "] YOU: hello"
    // adds "] YOU: hello ". For a last line without a newline, end is npos, substr takes the rest,
    // and the next find from npos ends the loop.
    out += report.substr(at, end - at) + " ";
    at = end;
  }
  return out;
}

// A 440 Hz sine whose peak is the amplitude, at 16000 samples a second, so n = 16000 is one
// second. The phase starts at zero on each call; blocks of 1600 samples hold exactly 44 cycles, so
// fed one after another they join without a jump.
std::vector<float> meeting_tone(std::size_t n, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amplitude * std::sin(2.0F * 3.14159265F * 440.0F * static_cast<float>(i) / 16000.0F);
  return out;
}

// One segment of the given speaker over the first `seconds` of every chunk.
struct ScriptedDiarizer : diarization::Diarizer {
  // Speaker 1 is what turns up as SPEAKER_1 in the reports and SPK_1 in the debug listing, so
  // changing this default breaks the tests that look for those labels.
  std::uint64_t speaker = 1;
  float seconds = 30;
  // The samples are ignored: the far end's label comes from this script and not from the tone that
  // was fed.
  core::Result<std::vector<records::SpeakerSegment>> process_chunk(std::span<const float>, std::uint32_t) override {
    return std::vector<records::SpeakerSegment>{{0.0F, seconds, speaker}};
  }
  std::vector<diarization::SpeakerSimilarityPair> speaker_similarity_pairs() const override { return {}; }
};

// Holds every block until it is let go: a replay diarized through it runs until then.
struct ReplayGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // The predicate makes the order of the two calls irrelevant: a wait after the release returns at
  // once, and a spurious wake goes back to sleep.
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
      // notification before it sleeps. A second release changes nothing, which lets a test release
      // the gate and its scope guard do so again.
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};
struct ReplayGatedDiarizer : diarization::Diarizer {
  explicit ReplayGatedDiarizer(std::shared_ptr<ReplayGate> g) : gate(std::move(g)) {}
  // Shared with the test, so the gate stays alive for whichever of the test and the diarizer lets
  // go of it last.
  std::shared_ptr<ReplayGate> gate;
  core::Result<std::vector<records::SpeakerSegment>> process_chunk(std::span<const float>, std::uint32_t) override {
    // Blocks the thread that handles the chunk until the test opens the gate; after that each
    // chunk yields no segments at once.
    gate->wait();
    return std::vector<records::SpeakerSegment>{};
  }
  std::vector<diarization::SpeakerSimilarityPair> speaker_similarity_pairs() const override { return {}; }
};

// A loaded engine that notes its release.
struct NotedEngine : llm::LlmEngine {
  explicit NotedEngine(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
  // Runs when the last shared pointer to the engine goes, so a true flag proves that nothing still
  // holds the engine, not merely that its slot was emptied.
  ~NotedEngine() override { released->store(true); }
  // Shared with the test because the flag is read after the engine is gone.
  std::shared_ptr<std::atomic<bool>> released;
};

// A stream that already stopped, holding an earlier meeting's segments.
struct StoppedStream : diarization::DiarizationStream {
  // Speaker 3 occurs nowhere else among the meeting's scripted speakers, so a SPEAKER_3 in a
  // report can be traced to this stream.
  std::vector<records::SpeakerSegment> segments() const override { return {{0, 100, 3}}; }
};

// Builds a recognised segment that lasts one second whatever its words say: a start of 5.0 ends at
// 6.0. An empty word list makes a segment without timings, which has to be placed by its own span.
records::TranscriptSegment seg(std::string text, double start, std::vector<records::WordPair> words,
                               records::TranscriptSource source = records::TranscriptSource::Remote) {
  records::TranscriptSegment s;
  s.text = std::move(text);
  s.start_time = start;
  s.end_time = start + 1;
  s.source = source;
  s.word_timestamps = std::move(words);
  return s;
}

// Sets up a meeting without real devices, downloads or models: the fake host supplies a microphone
// and a loopback, the scripted engine the words and the environment's hooks the diarizer. A test
// usually sets its script, cores and preferences, then calls start(), feeds audio, waits for
// transcripts and calls stop(). Tests of the reports alone hand a built capture to finalize() and
// need no audio.
class Meeting : public ::testing::Test {
 protected:
  Meeting() {
    // The engine's script is set through free functions and not through an object of this fixture,
    // so it is reset before each test.
    fe::reset();
    host = std::make_shared<kelvra::testing::FakeAudioHost>();
    // Both devices are mono at 16 kHz, the rate of meeting_tone, so the sample counts fed by the
    // tests can be read as durations: 8000 samples are half a second.
    host->add_input({.name = "Mic", .default_config = platform::AudioConfig{1, 16000}});
    host->add_output({.name = "Speakers", .default_config = platform::AudioConfig{1, 16000}});
    host->set_default_input("Mic");
    host->set_default_output("Speakers");
    audio::install_audio_host(host);

    const auto asr = paths::app_data_dir() / "models" / "asr";
    fs::create_directories(asr);
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    // Its name has to match the last field of the model below.
    std::ofstream(asr / "test-en.data") << "model";
    recognizers::ModelInfo model{"tolva-test-en", "Test", records::ModelType::StreamingTransducer, "en", "",
                                 "test-en.data"};
    shell->state().manage<models::ModelServices>(std::make_shared<kelvra::testing::OneModel>(model));
    *state->current_model.acquire() = model.id;
    // Voice detection, mixed mode and echo cancellation start off. The tests of mixed mode switch
    // it on themselves, and have to do so before start().
    state->prefs_vad->acquire()->vad_enabled = false;
    state->prefs_models->acquire()->mixed_mode_enabled = false;
    state->prefs_audio->acquire()->enable_software_aec_meetings = false;
    // Keeps the stored history inside the temporary data root, where the first test reads it back
    // as a file.
    state->history_store->acquire()->path = paths::app_data_dir() / "history.json";
    // The toggle and the subtitle calls receive just the shell, so the state has to be registered
    // with it.
    shell->state().manage(state);

    env = std::make_shared<live::MeetingEnvironment>();
    // Reads the member at the time of the call, so a test can change cores between two meetings of
    // the same fixture.
    env->available_parallelism = [this] { return cores; };
    // Hands back the folder it was given, so no runtime is downloaded. The next hook does the same
    // for the model.
    env->ensure_runtime = [](core::EventSink&, const fs::path& folder) -> core::Result<fs::path> { return folder; };
    env->ensure_model = [](core::EventSink&, const fs::path& p) -> core::Result<fs::path> { return p; };
    // Notes where the segment log is to go, then starts a diarization stream around the scripted
    // diarizer. Tests that need a failing or a blocked diarizer replace this hook before they
    // start anything.
    env->start_stream = [this](std::shared_ptr<core::EventSink> app, const fs::path&, const fs::path& output) {
      diarizer_output = output;
      return diarization::DiarizationStream::start_with(std::move(app), [] {
        return core::Result<std::unique_ptr<diarization::Diarizer>>(std::make_unique<ScriptedDiarizer>());
      }, output);
    };
    shell->state().manage(env);
  }
  // A test may end with a service still running. The mode flags go down first, then the service is
  // stopped and waited for, and the host is taken away last, because the service captures through
  // it.
  ~Meeting() override {
    *state->meeting_mode_active->acquire() = false;
    state->subtitles_active = false;
    (void)core::spawn([this]() { return live::stop_uts_thread(state); }).wait();
    audio::install_audio_host(nullptr);
  }

  // Call it before start() or finalize() when a job is expected; without a queue the stored item
  // is marked skipped. The job runner is an unavailable one, and the tests look at the jobs while
  // they are pending.
  void with_queue() {
    // The queue shares the state's own flags, so it sees a meeting begin and end without being
    // told.
    automation::QueueSignals signals{state->meeting_mode_active, state->queue_interrupt, {}};
    queue = automation::new_job_queue(shell, automation::new_automation_store().value(), signals, kelvra::testing::unavailable_job_runner());
    shell->state().manage(queue);
  }

  std::expected<std::string, std::string> start() {
    // Runs the start as a task and blocks until it is done. The outer value() unwraps the task;
    // the start's own refusal stays in the returned expected for the test to compare.
    return core::spawn([this]() { return live::start_meeting_recording(shell, state); }).wait().value();
  }
  std::expected<records::MeetingRecordingResult, std::string> stop() {
    return core::spawn([this]() { return live::stop_meeting_recording(shell, state); }).wait().value();
  }
  std::expected<void, std::string> toggle() {
    return core::spawn([this]() { return live::toggle_meeting_recording(shell); }).wait().value();
  }
  // Goes straight to the report step with a hand-built capture, so exact times and speakers can be
  // given. It runs on the calling thread.
  records::MeetingRecordingResult finalize(live::MeetingCapture c) { return live::finalize_meeting(*shell, *state, std::move(c)); }

  // Gives both sides the same number of samples, the loopback at a third of the microphone's
  // level. A failed ASSERT leaves just this helper, not the test that called it.
  void feed_both(std::size_t samples) {
    ASSERT_TRUE(eventually([&] { return running_streams() == 2; }));
    const auto streams = host->streams();
    // The list also holds released streams, for example those of an earlier service, and these are
    // passed over. The test before the decrement lets the unsigned index run down to 0 without
    // wrapping.
    for (std::size_t i = streams.size(); i-- > 0;)
      if (!streams[i].released) host->feed(i, meeting_tone(samples, streams[i].loopback ? 0.1F : 0.3F));
    // The wait covers the host's side of the feed. Transcripts appear later, so callers still have
    // to wait for them.
    ASSERT_TRUE(host->wait_until_fed());
  }
  // One side only: the microphone, or the loopback (the far end).
  void feed_side(bool loopback, std::vector<float> samples) {
    // Feeds one stream: the latest that is not released on the wanted side. It does not wait for
    // streams to start, so the caller has to see both running first.
    const auto streams = host->streams();
    for (std::size_t i = streams.size(); i-- > 0;) {
      if (!streams[i].released && streams[i].loopback == loopback) {
        host->feed(i, std::move(samples));
        break;
      }
    }
    ASSERT_TRUE(host->wait_until_fed());
  }
  std::size_t running_streams() const {
    const auto streams = host->streams();
    return static_cast<std::size_t>(
        std::count_if(streams.begin(), streams.end(), [](const auto& s) { return s.started && !s.released; }));
  }
  // Keeps the order in which the shell recorded the events and keeps repeats, so the result can be
  // used both for counting and for checking a sequence.
  std::vector<std::string> names(std::initializer_list<std::string_view> only) const {
    std::vector<std::string> out;
    for (const auto& e : shell->events())
      if (std::find(only.begin(), only.end(), e.event) != only.end()) out.push_back(e.event);
    return out;
  }
  // Index 0 is the newest item; the tests that read at(0) after a finalize depend on that.
  std::vector<records::HistoryItem> history() { return state::history_list_items(*state->history_store->acquire()); }
  // Without with_queue() there is no queue and the list is empty, which by itself does not show
  // that a job was refused.
  std::vector<records::Job> queued() { return queue ? automation::list_pending_jobs(*queue) : std::vector<records::Job>{}; }

  // Declared first, so the data root is in place before the shell and the state are created, and
  // goes away after the other members have been destroyed.
  kelvra::testing::TempDataRoot root;
  kelvra::testing::ScopedLogCapture log;
  std::shared_ptr<kelvra::testing::FakeAudioHost> host;
  std::shared_ptr<shell::headless::HeadlessShell> shell = shell::headless::HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
  std::shared_ptr<live::MeetingEnvironment> env;
  std::shared_ptr<automation::JobQueue> queue;
  // Six is the lowest count at which a diarizer runs: 5 is already too few, and an unknown count
  // is treated as 4.
  std::optional<unsigned> cores = 6;
  // Set by the start_stream hook, and therefore empty until a meeting has started its diarizer
  // through it.
  fs::path diarizer_output;
};

TEST_F(Meeting, StartThenStopWritesTheFilesBesideTheRecordingQueuesTheJobAndStoresTheItem) {
  // The queue has to be registered before the meeting stops, since the job is submitted while the
  // stop finalises the meeting.
  with_queue();
  // Both recognisers play the same script, so the same words are expected under YOU and under
  // SPEAKER_1. The two tokens carry times of their own, which makes two separately timed words in
  // the debug listing.
  fe::set_online_script({{12000, "hello there", true,
                          std::string(R"({"text":"hello there","tokens":[" hello"," there"],"timestamps":[0.2,0.5]})")}});
  ASSERT_EQ(start(), std::string(live::kMeetingStarted));
  EXPECT_TRUE(*state->meeting_mode_active->acquire());
  // The interrupt is up for as long as the meeting runs and is lowered by the stop, together with
  // the mode flag.
  EXPECT_TRUE(state->queue_interrupt->load());
  // The segment log lies under the data root.
  EXPECT_EQ(diarizer_output, paths::app_data_dir() / "logs" / "diarization_output.jsonl");
  feed_both(16000);
  // Recognition runs on another thread. Stopping before both sides have a segment would make the
  // labels below depend on timing.
  ASSERT_TRUE(eventually([&] {
    auto t = live::get_meeting_transcripts(*state);
    return t && !t->local_segments.empty() && !t->remote_segments.empty();
  }));
  // The files, the history item and the job are all there when the stop returns, so nothing below
  // has to wait.
  auto result = stop();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*state->meeting_mode_active->acquire());
  EXPECT_FALSE(state->queue_interrupt->load());
  EXPECT_FALSE(*state->diarizer->acquire()) << "the stopped stream leaves its slot";
  EXPECT_FALSE(state->processing_thread->acquire()->has_value());
  {
    // The block gives the pool's lock back before the test goes on.
    auto pool = state->pool->acquire();
    EXPECT_FALSE(pool->has_stream("meeting-local"));
    EXPECT_FALSE(pool->has_stream("meeting-remote"));
  }
  ASSERT_EQ(result->audio_paths.size(), 1U);
  const fs::path ogg = result->audio_paths[0];
  // The recording's path without its extension: recordings/meeting_x.ogg gives
  // recordings/meeting_x, and the reports differ just in the suffix appended to it.
  const fs::path base = ogg.parent_path() / ogg.stem();
  for (const char* suffix : {".debug-diarization.txt", ".speaker-turns.txt", ".diarized.json", ".word-timestamps.json"})
    EXPECT_TRUE(fs::exists(base.string() + suffix)) << suffix;
  EXPECT_EQ(result->speaker_turns_path, base.string() + ".speaker-turns.txt");
  EXPECT_FALSE(result->corrected_transcript_path.has_value());
  const std::string turns = read_file(base.string() + ".speaker-turns.txt");
  EXPECT_NE(turns.find("YOU: hello"), std::string::npos) << turns;
  EXPECT_NE(turns.find("SPEAKER_1: hello"), std::string::npos) << turns;
  const std::string debug = read_file(base.string() + ".debug-diarization.txt");
  // The listing ends each word with the reason for its speaker. Microphone words are the user's by
  // their source, while the far end's are matched against the diarizer's segments.
  EXPECT_NE(debug.find("[YOU] \"hello\" (local_mic)"), std::string::npos) << debug;
  EXPECT_NE(debug.find("[SPK_1] \"hello\" (sentence_overlap)"), std::string::npos) << debug;
  EXPECT_EQ(json::parse(read_file(base.string() + ".diarized.json")).value().at("audio_file"), ogg.string());

  const auto items = history();
  ASSERT_EQ(items.size(), 1U);
  const auto& item = items[0];
  EXPECT_EQ(item.type, "meeting");
  EXPECT_EQ(item.text, turns);
  EXPECT_EQ(item.preview, std::string(records::first_code_points(turns, 100)) + "...");
  EXPECT_TRUE(item.keep_audio);
  EXPECT_EQ(item.postprocessing_status, records::PostprocessingStatus::pending);
  EXPECT_EQ(item.audio_paths, std::vector<std::string>{ogg.string()});
  // The item lists the speaker turns and the diarized JSON. The debug listing and the word
  // timestamps are written beside them but are not named in the item.
  EXPECT_EQ(item.artifact_paths,
            (std::vector<std::string>{base.string() + ".speaker-turns.txt", base.string() + ".diarized.json"}));
  const auto jobs = queued();
  ASSERT_EQ(jobs.size(), 1U);
  // The job and the history item share one id, which is what ties the job's outcome to its item.
  EXPECT_EQ(jobs[0].id, item.id);
  EXPECT_EQ(jobs[0].source_type, records::SourceType::meeting);
  EXPECT_EQ(jobs[0].file_path, ogg.string());
  EXPECT_EQ(jobs[0].pipeline_id, "builtin-transcribe-diarize");
  // The stored file holds the item too.
  EXPECT_NE(read_file(paths::app_data_dir() / "history.json").find("\"postprocessing_status\": \"pending\""),
            std::string::npos);
  // The job is announced before the history update, and each is announced once.
  const auto order = names({"job-update", "history-updated"});
  EXPECT_EQ(order, (std::vector<std::string>{"job-update", "history-updated"}));
}

// The far end's last words, flushed at the stop without word timings, are kept under the
// far end's speaker, and so is a segment the recogniser gave no word timings at all.
TEST_F(Meeting, UntimedSegmentsKeepTheirTextUnderTheirSpeaker) {
  with_queue();
  // The first phrase is final and carries timings. The second is neither, so it is still open when
  // the meeting stops and comes out through the flush.
  fe::set_online_script({{8000, "hello there", true,
                          std::string(R"({"text":"hello there","tokens":[" hello"," there"],"timestamps":[0.2,0.5]})")},
                         {16000, "closing remark", false, std::nullopt}});
  ASSERT_EQ(start(), std::string(live::kMeetingStarted));
  feed_both(24000);
  // Waits for the first phrase on each side. The closing remark cannot be waited for here, because
  // it becomes a segment only through the stop.
  ASSERT_TRUE(eventually([&] {
    auto t = live::get_meeting_transcripts(*state);
    return t && !t->remote_segments.empty() && !t->local_segments.empty();
  }));
  auto result = stop();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->speaker_turns_path);
  const std::string turns = read_file(*result->speaker_turns_path);
  EXPECT_NE(lines_of(turns, "SPEAKER_1").find("closing remark"), std::string::npos) << turns;
  EXPECT_NE(lines_of(turns, "YOU").find("closing remark"), std::string::npos) << turns;
  ASSERT_EQ(history().size(), 1U);
  EXPECT_EQ(history()[0].text, turns);

  // Nothing timed on the aligned side: the texts go through the alignment all the same.
  live::MeetingCapture c;
  // Speaker 0 holds 0 to 3 s and speaker 1 holds 3 to 9 s. "We agree." spans 0.5 to 1.5 and so
  // belongs to speaker 0; "Not quite." spans 5.0 to 6.0 and belongs to speaker 1.
  c.segments = {{0.0F, 3.0F, 0}, {3.0F, 9.0F, 1}};
  c.remote_segments = {seg("We agree.", 0.5, {}), seg("Not quite.", 5.0, {})};
  // The test creates no recording at this path. It is given for the place and the base name that
  // the reports take from it.
  c.audio_paths = {(paths::app_data_dir() / "recordings" / "meeting_u.ogg").string()};
  auto untimed = finalize(std::move(c));
  ASSERT_TRUE(untimed.speaker_turns_path);
  const std::string text = read_file(*untimed.speaker_turns_path);
  EXPECT_NE(lines_of(text, "SPEAKER_0").find("We agree."), std::string::npos) << text;
  EXPECT_NE(lines_of(text, "SPEAKER_1").find("Not quite."), std::string::npos) << text;
}

TEST_F(Meeting, FinalisationDebugListingMatchesItsGoldenFile) {
  live::MeetingCapture c;
  // The speakers change at 2.0 s, between the two remote sentences: the words at 0.1 and 0.5 fall
  // to speaker 0, those at 2.2 and 2.6 to speaker 1.
  c.segments = {{0.0F, 2.0F, 0}, {2.0F, 4.0F, 1}};
  c.remote_segments = {seg("Good morning.", 0.1, {{"Good", 0.1}, {"morning.", 0.5}}),
                       seg("Hi there.", 2.2, {{"Hi", 2.2}, {"there.", 2.6}})};
  // One local segment has a timed word and the other has none, so the listing covers both ways of
  // showing the user's side.
  c.local_segments = {seg("yes", 1.5, {{"yes", 1.5}}, records::TranscriptSource::Local),
                      seg("okay", 3.0, {}, records::TranscriptSource::Local)};
  const fs::path ogg = paths::app_data_dir() / "recordings" / "meeting_x.ogg";
  c.audio_paths = {ogg.string()};
  auto result = finalize(std::move(c));
  // Compares the whole text, so a change to spacing, headings or order in the listing needs a
  // matching change to the golden file.
  EXPECT_EQ(read_file(ogg.parent_path() / "meeting_x.debug-diarization.txt"),
            read_file(fs::path(KELVRA_MEETING_GOLDEN_DIR) / "meeting_debug_diarization.txt"));
  EXPECT_EQ(result.speaker_turns_path, (ogg.parent_path() / "meeting_x.speaker-turns.txt").string());

  // A word without a speaker is shown with a question mark.
  const std::vector<records::SpeakerWord> merged{{"uh", 0.25F, std::nullopt, "none", std::nullopt}};
  EXPECT_NE(live::debug_diarization_listing({}, {}, true, merged, 0).find("  0.250s  [?] \"uh\" (none)\n"),
            std::string::npos);
  // Mixed mode: the local segments are aligned and there is no local section.
  live::MeetingCapture mixed;
  mixed.mixed_mode = true;
  mixed.segments = {{0.0F, 5.0F, 2}};
  // Three timed words inside the single segment of speaker 2, which is where the listing's "3
  // words" comes from.
  mixed.local_segments = {seg("all of us.", 0.5, {{"all", 0.5}, {"of", 0.8}, {"us.", 1.0}}, records::TranscriptSource::Local)};
  mixed.audio_paths = {(ogg.parent_path() / "meeting_m.ogg").string()};
  (void)finalize(std::move(mixed));
  const std::string listing = read_file(ogg.parent_path() / "meeting_m.debug-diarization.txt");
  EXPECT_EQ(listing.find("LOCAL WORD TIMESTAMPS"), std::string::npos);
  EXPECT_NE(listing.find("(3 words, mixed_mode=true)"), std::string::npos);
}

// The profile "off" wins over a preferred pipeline. With another profile the preferred pipeline is
// taken, and the full meeting pipeline if none is set. The comparison is case-sensitive: "Off"
// counts as another profile.
TEST_F(Meeting, PipelineChoice) {
  struct Case {
    std::string profile;
    std::optional<std::string> preferred;
    std::string pipeline;
  } cases[] = {
      {"off", "custom-1", "builtin-transcribe-diarize"},
      {"off", std::nullopt, "builtin-transcribe-diarize"},
      {"balanced", std::nullopt, "builtin-full-meeting"},
      {"balanced", "custom-1", "custom-1"},
      {"Off", std::nullopt, "builtin-full-meeting"},
  };
  for (const auto& c : cases) {
    {
      // The block ends the lock on the preferences before the pipeline is resolved, which has to
      // read the same preferences.
      auto general = state->prefs_general->acquire();
      general->performance_profile = c.profile;
      general->default_meeting_pipeline_id = c.preferred;
    }
    EXPECT_EQ(live::resolve_meeting_pipeline(*state), c.pipeline) << c.profile;
  }
}

TEST_F(Meeting, BelowSixCoresNoDiarizerAndTheTranscriptIsStillStored) {
  with_queue();
  // Covers a count just below the limit and a count the system does not know.
  for (std::optional<unsigned> n : {std::optional<unsigned>(5), std::optional<unsigned>()}) {
    cores = n;
    // Both rounds share one log, so it is emptied here for the count of exactly one line to hold
    // for each round.
    log.sink().clear();
    fe::set_online_script({{8000, "remote words", true, std::nullopt}});
    ASSERT_TRUE(start());
    // An unknown count is logged as the 4 it is treated as.
    const unsigned shown = n.value_or(4);
    EXPECT_EQ(log.matching("[MEETING] Skipping streaming diarizer (cpu_cores=" + std::to_string(shown) + ")").size(), 1U);
    EXPECT_FALSE(*state->diarizer->acquire());
    feed_both(12000);
    ASSERT_TRUE(eventually([&] {
      auto t = live::get_meeting_transcripts(*state);
      return t && !t->remote_segments.empty() && !t->local_segments.empty();
    }));
    auto result = stop();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->speaker_turns_path.has_value());
    const std::string text = read_file(*result->speaker_turns_path);
    EXPECT_NE(text.find("YOU: remote words"), std::string::npos) << text;
    // Without a diarizer the far end's words still get a speaker, and it is speaker 0 rather than
    // the scripted diarizer's speaker 1.
    EXPECT_NE(text.find("SPEAKER_0: remote words"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(paths::recording_base(result->audio_paths.at(0)).string() + ".diarized.json"));
  }
  const auto items = history();
  // One item and one job for each of the two rounds: a missing diarizer does not keep the meeting
  // out of the queue.
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].postprocessing_status, records::PostprocessingStatus::pending);
  EXPECT_EQ(queued().size(), 2U);
}

// Mixed mode runs the mix through the local recogniser only with a diarizer to tell the
// speakers apart; without one the far side gets its own stream and its own label.
TEST_F(Meeting, MixedModeWithoutADiarizerRunsTheSidesApart) {
  with_queue();
  state->prefs_models->acquire()->mixed_mode_enabled = true;
  struct Case {
    std::optional<unsigned> cores;
    bool remote_stream;
  } cases[] = {{4, true}, {6, false}};
  // With 4 cores there is no diarizer, so the sides run apart and the session says it is not
  // mixed. With 6 the diarizer runs, one stream hears the mix and no remote stream exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cores.value_or(0));
    cores = c.cores;
    fe::set_online_script({{8000, "remote words", true, std::nullopt}});
    // The search below takes the first session event it finds, which without this would be the
    // previous round's.
    shell->clear_events();
    ASSERT_TRUE(start());
    EXPECT_TRUE(state->pool->acquire()->has_stream("meeting-local"));
    EXPECT_EQ(state->pool->acquire()->has_stream("meeting-remote"), c.remote_stream);
    const auto started = shell->events();
    const auto session = std::find_if(started.begin(), started.end(),
                                      [](const auto& e) { return e.event == "recording-session-started"; });
    ASSERT_NE(session, started.end());
    EXPECT_EQ(json::parse(session->payload).value().at("mixed"), !c.remote_stream) << "the session says whether it mixes";
    // Only the round with separate sides is fed. The mixed round shows that a meeting stopped
    // without audio still ends without an error.
    if (c.remote_stream) {
      feed_both(12000);
      ASSERT_TRUE(eventually([&] {
        auto t = live::get_meeting_transcripts(*state);
        return t && !t->remote_segments.empty() && !t->local_segments.empty();
      }));
    }
    auto result = stop();
    ASSERT_TRUE(result) << result.error();
    if (c.remote_stream) {
      ASSERT_TRUE(result->speaker_turns_path);
      const std::string text = read_file(*result->speaker_turns_path);
      EXPECT_NE(lines_of(text, "YOU").find("remote words"), std::string::npos) << text;
      EXPECT_NE(lines_of(text, "SPEAKER_0").find("remote words"), std::string::npos) << text;
    }
  }
}

// A mixed meeting (a diarizer runs) has one stream, which hears both sides: its session says
// so, for the pages to label that stream's words as both sides' rather than the user's.
// Subtitles joining it get the far side's own stream for their bar, never the mix.
TEST_F(Meeting, AMixedMeetingSaysSoAndSubtitlesJoiningItGetTheFarSideAlone) {
  // Six cores are the fixture's default, so the diarizer runs and the preference really leads to a
  // mixed meeting.
  state->prefs_models->acquire()->mixed_mode_enabled = true;
  fe::set_online_script({{8000, "far words", true, std::nullopt}});
  ASSERT_TRUE(start());
  const auto started = shell->events();
  const auto session = std::find_if(started.begin(), started.end(),
                                    [](const auto& e) { return e.event == "recording-session-started"; });
  ASSERT_NE(session, started.end());
  EXPECT_EQ(json::parse(session->payload).value().at("mixed"), true);
  EXPECT_FALSE(state->pool->acquire()->has_stream("meeting-remote"));

  // The flag goes up before the call, so the service that is already running for the meeting is
  // extended with what subtitles need.
  state->subtitles_active = true;
  ASSERT_TRUE(core::spawn([this]() { return live::start_uts(shell, state); }).wait().value());
  EXPECT_TRUE(state->pool->acquire()->has_stream("meeting-remote"));
  EXPECT_EQ(log.matching("[UTS] Subtitles joined a mixed meeting: far side's stream added.").size(), 1U);
  feed_both(12000);
  ASSERT_TRUE(eventually([&] { return !names({"subtitle-remote-transcript"}).empty(); }));
  // The same feed reaches the mix and the added stream. The mix is reported as the meeting's local
  // transcript, the far side's stream as subtitles.
  ASSERT_TRUE(eventually([&] { return !names({"meeting-local-transcript"}).empty(); }));
  EXPECT_TRUE(names({"subtitle-local-transcript", "subtitle-local-partial"}).empty()) << "the mix is no subtitle";
  // The mix already contains the far side's words, so reporting the added stream to the meeting as
  // well would put them in the transcript twice.
  EXPECT_TRUE(names({"meeting-remote-transcript", "meeting-remote-partial"}).empty());
  // A second start finds the far side's stream there.
  ASSERT_TRUE(core::spawn([this]() { return live::start_uts(shell, state); }).wait().value());
  // The count stays at one: starting again while the stream is there adds nothing.
  EXPECT_EQ(log.matching("[UTS] Subtitles joined a mixed meeting: far side's stream added.").size(), 1U);
  auto result = stop();
  ASSERT_TRUE(result) << result.error();
}

// Subtitles' service has only the far side's stream and records the subtitles' file: a
// meeting started meanwhile gets a service with both streams and a recording of its own.
TEST_F(Meeting, AMeetingStartedDuringSubtitlesGetsTheMicrophoneAndItsOwnRecording) {
  fe::set_online_script({{8000, "words", true, std::nullopt}});
  state->subtitles_active = true;
  // With no meeting active this service gets the far side's stream alone, so the microphone stream
  // checked further down must come from the meeting's start.
  ASSERT_TRUE(core::spawn([this]() { return live::start_uts(shell, state); }).wait().value());
  EXPECT_FALSE(state->pool->acquire()->has_stream("meeting-local"));
  ASSERT_TRUE(start());
  EXPECT_TRUE(state->pool->acquire()->has_stream("meeting-local"));
  EXPECT_TRUE(state->pool->acquire()->has_stream("meeting-remote"));
  feed_both(12000);
  ASSERT_TRUE(eventually([&] {
    auto t = live::get_meeting_transcripts(*state);
    return t && !t->local_segments.empty() && !t->remote_segments.empty();
  }));
  auto result = stop();
  ASSERT_TRUE(result) << result.error();
  // One path, and it bears the meeting's prefix: the subtitles' file is not handed to the
  // meeting's result.
  ASSERT_EQ(result->audio_paths.size(), 1U);
  EXPECT_TRUE(fs::path(result->audio_paths[0]).filename().string().starts_with("meeting_")) << result->audio_paths[0];
  ASSERT_TRUE(result->speaker_turns_path);
  EXPECT_NE(lines_of(read_file(*result->speaker_turns_path), "YOU").find("words"), std::string::npos);
  EXPECT_TRUE(state->processing_thread->acquire()->has_value()) << "the subtitles keep a service";
}

// The far end's loopback opens three seconds after the microphone. Its transcript counts
// from the session's start (the silence it missed in front of its audio), and so must its
// channel of the recording: its first sound where the silence in front ends, the file as
// long as the microphone's audio.
TEST_F(Meeting, ALateFarEndSitsInTheRecordingWhereItsTranscriptPutsIt) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return running_streams() == 2; }));
  // A chunk is 100 ms. The microphone gets 50 chunks, 5 s in all; the far end joins after 30 of
  // them, at 3 s, and gets the remaining 20, which is 2 s.
  constexpr std::size_t kChunk = 1600;
  constexpr int kMicOnly = 30;
  constexpr int kChunks = 50;
  // The chunks go out in real time because the far end's lead is worked out from the clock.
  // Sleeping until fixed points after t0 keeps the delays of single rounds from adding up.
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < kChunks; ++k) {
    std::this_thread::sleep_until(t0 + k * 100ms);
    feed_side(false, meeting_tone(kChunk, 0.3F));
    if (k >= kMicOnly) feed_side(true, meeting_tone(kChunk, 0.5F));
  }
  std::this_thread::sleep_for(500ms);  // the last chunks taken, also on a busy machine
  auto result = stop();
  ASSERT_TRUE(result) << result.error();

  const auto lead = log.matching("[UTS] System audio started ");
  ASSERT_EQ(lead.size(), 1U);
  const auto& line = lead[0].message;
  const auto at = line.find("other side: ");
  ASSERT_NE(at, std::string::npos) << line;
  // The search text is 12 characters long, so the number starts right behind it, and stoul stops
  // at the first character that is not a digit. The value counts samples: 3 s would be 48000.
  const std::size_t missed = std::stoul(line.substr(at + 12));
  // The bound is 32000 samples, or 2 s, below the planned 3 s so that the estimate has room, yet
  // high enough to show that the gap was noticed.
  EXPECT_GT(missed, 2U * 16000U) << line;

  ASSERT_EQ(result->audio_paths.size(), 1U);
  auto decoded = audio::load_audio_file(result->audio_paths[0]);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->channels, 2U);
  // The samples of the two channels alternate, so a frame is two of them, and the far end's sample
  // of frame i is at 2 * i + 1.
  const std::size_t frames = decoded->samples.size() / 2;
  // Starts at the end of the file, so a far channel that stays silent fails the comparison below
  // instead of passing as an onset at 0.
  std::size_t onset = frames;
  for (std::size_t i = 0; i < frames; ++i) {
    // The far end's tone peaks at 0.5. A tenth of that is crossed within its first samples and
    // still ignores faint noise left by the encoding.
    if (std::abs(decoded->samples[2 * i + 1]) > 0.05F) {
      onset = i;
      break;
    }
  }
  constexpr double kTolerance = 0.05 * 16000;  // 50 ms
  EXPECT_NEAR(static_cast<double>(onset), static_cast<double>(missed), kTolerance);
  // The lead is estimated from the clock, so on a busy machine it can come out a little long;
  // the file then ends with the far end's last sound, never with a second copy of the lead.
  const std::size_t far_end = missed + static_cast<std::size_t>(kChunks - kMicOnly) * kChunk;
  EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(std::max(far_end, static_cast<std::size_t>(kChunks) * kChunk)), kTolerance);
}

// The subtitles' recording from before a meeting joined them stays theirs: their stop names
// it, beside whatever their service recorded after the meeting.
TEST_F(Meeting, SubtitlesAMeetingJoinedKeepTheirOwnRecording) {
  state->subtitles_active = true;
  ASSERT_TRUE(core::spawn([this]() { return live::start_uts(shell, state); }).wait().value());
  feed_both(8000);
  std::string own;
  {
    // The path is read while the slot is locked, and the block ends the lock before the meeting's
    // start, which has to put another service in this slot.
    auto service = state->recording_service->acquire();
    ASSERT_TRUE(*service);
    own = (*service)->recording_path().value().string();
  }
  ASSERT_TRUE(fs::path(own).filename().string().starts_with("subtitle_")) << own;
  ASSERT_TRUE(start());
  feed_both(8000);
  auto meeting = stop();
  // After this stop the subtitles are still on and go on with a service of their own, so the next
  // stop has more than one recording to account for.
  ASSERT_TRUE(meeting) << meeting.error();
  auto subtitles = core::spawn([this]() { return live::stop_subtitles(shell); }).wait().value();
  ASSERT_TRUE(subtitles) << subtitles.error();
  EXPECT_NE(std::find(subtitles->audio_paths.begin(), subtitles->audio_paths.end(), own), subtitles->audio_paths.end())
      << fmt::format("{}", subtitles->audio_paths);
  EXPECT_TRUE(fs::exists(own));
  // Named once: a later stop of subtitles of their own does not name it again.
  state->subtitles_active = true;
  ASSERT_TRUE(core::spawn([this]() { return live::start_uts(shell, state); }).wait().value());
  auto again = core::spawn([this]() { return live::stop_subtitles(shell); }).wait().value();
  ASSERT_TRUE(again);
  // The remembered path is dropped once a stop has named it; otherwise later subtitles would claim
  // a file that is not theirs.
  EXPECT_EQ(std::find(again->audio_paths.begin(), again->audio_paths.end(), own), again->audio_paths.end());
}

// A recording whose last pages cannot be written (the file may grow no more) still names its
// file: the audio before the failure is on disk, and the session says where.
TEST_F(Meeting, ARecordingThatFailsToCloseStillNamesItsFile) {
  *state->meeting_mode_active->acquire() = true;
  // Starts and later stops the service directly instead of through the meeting calls, so that the
  // list of recordings the stop returns can be checked as it is.
  ASSERT_TRUE(core::spawn([this]() { return live::start_uts(shell, state); }).wait().value());
  feed_both(16000);
  fs::path path;
  {
    // The path has to be taken while the service exists, because the service is gone after the
    // stop.
    auto service = state->recording_service->acquire();
    ASSERT_TRUE(*service);
    path = (*service)->recording_path().value();
  }
  std::this_thread::sleep_for(300ms);  // the fed audio taken
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Writing past the file size limit raises SIGXFSZ, whose default action ends the process. With
  // the signal ignored the write fails with an error instead, which is the case wanted here.
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit capped = before;
  // The limit is the file's present size, so the next write that would lengthen it fails. The soft
  // limit alone is lowered; the hard limit stays, and so the old value can be put back.
  capped.rlim_cur = static_cast<rlim_t>(fs::file_size(path));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
  // The limit and the signal handler belong to the whole process. Both are restored right after
  // this call, before an assertion can leave the test, or later tests could not write their files.
  auto joined = core::spawn([this]() { return live::stop_uts_thread(state); }).wait().value();
  (void)setrlimit(RLIMIT_FSIZE, &before);
  (void)std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(log.matching("[UTS] Failed to stop recording service").size(), 1U);
  // The path is reported once and the finished event still goes out, although closing the file
  // failed.
  EXPECT_EQ(joined->recording_paths, std::vector<fs::path>{path});
  EXPECT_EQ(names({"recording-finished"}).size(), 1U);
}

TEST_F(Meeting, StartRefusalsAndFailures) {
  // Dictation typing: nothing changes.
  *state->typing_active->acquire() = true;
  // The refusal comes before a flag is touched, so there is nothing to take back.
  EXPECT_EQ(start(), std::unexpected(std::string(app_state::kMeetingRefusedByDictation)));
  EXPECT_FALSE(*state->meeting_mode_active->acquire());
  EXPECT_FALSE(state->queue_interrupt->load());
  *state->typing_active->acquire() = false;

  // The service cannot start: its own text, the flags back down.
  *state->current_model.acquire() = std::nullopt;
  // Here the start gets further than before: the flags go up, the service fails for want of a
  // model, and the flags have to be lowered again.
  auto failed = start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No model selected. Please select a transcription model first.");
  EXPECT_FALSE(*state->meeting_mode_active->acquire());
  EXPECT_FALSE(state->queue_interrupt->load());
  // Two starts have been tried so far and there is one toast: the start refused by dictation sent
  // none.
  EXPECT_EQ(names({"show-dictation-toast"}).size(), 1U) << "the toast goes out on every start";

  // A loaded language model is let go before the service starts, whatever the start's outcome.
  auto released = std::make_shared<std::atomic<bool>>(false);
  *state->llm_engine->acquire() = std::make_shared<NotedEngine>(released);
  *state->llm_loaded_model_id->acquire() = "qwen3-4b";
  *state->llm_last_activity->acquire() = std::chrono::steady_clock::now();
  // There is still no model, so this start fails too, which shows that the engine is released
  // before the service is tried.
  EXPECT_FALSE(start());
  EXPECT_TRUE(released->load());
  EXPECT_FALSE(state->llm_loaded_model_id->acquire()->has_value());
  EXPECT_FALSE(state->llm_last_activity->acquire()->has_value());
  EXPECT_EQ(log.matching("[MEETING] Unloading LLM engine to free memory for meeting").size(), 1U);

  // No runtime: the meeting runs without a diarizer and one system-log line says why.
  *state->current_model.acquire() = "tolva-test-en";
  // Replaces the fixture's hook for the runtime. The model is set again just above, so the
  // diarizer is the one part that cannot start.
  env->ensure_runtime = [](core::EventSink&, const fs::path&) -> core::Result<fs::path> {
    return std::unexpected(core::AppError::other("Failed to download ONNX Runtime: HTTP 404"));
  };
  EXPECT_EQ(start(), std::string(live::kMeetingStarted));
  const auto logs = shell->events();
  const auto system_log = std::count_if(logs.begin(), logs.end(), [](const auto& e) { return e.event == "system-log"; });
  EXPECT_EQ(system_log, 1);
  const auto said = std::find_if(logs.begin(), logs.end(), [](const auto& e) { return e.event == "system-log"; });
  ASSERT_NE(said, logs.end());
  // The payload is JSON, and a plain message is therefore a string with its quotes.
  EXPECT_EQ(said->payload, "\"ONNX Runtime error: Failed to download ONNX Runtime: HTTP 404\"");
  EXPECT_FALSE(*state->diarizer->acquire());
}

// A replay holds the mode lock until its diarizer has drained. A meeting or subtitles started
// meanwhile are refused at once with their text: no flag is left set, and the replay keeps
// its diarizer. Once the replay has finished, a meeting starts as ever.
TEST_F(Meeting, AStartDuringAReplayIsRefusedAtOnce) {
  auto gate = std::make_shared<ReplayGate>();
  // A guard that opens the gate instead of deleting anything. If an assertion leaves the test
  // early, the replay would otherwise stay blocked and the clean-up could wait on it for good. The
  // gate is declared before the guard and so outlives it.
  const auto let_go = std::unique_ptr<ReplayGate, void (*)(ReplayGate*)>(gate.get(), [](ReplayGate* g) { g->release(); });
  env->start_stream = [gate](std::shared_ptr<core::EventSink> app, const fs::path&, const fs::path& output) {
    return diarization::DiarizationStream::start_with(std::move(app), [gate] {
      return core::Result<std::unique_ptr<diarization::Diarizer>>(std::make_unique<ReplayGatedDiarizer>(gate));
    }, output);
  };
  const fs::path file = root.root() / "call.wav";
  kelvra::testing::write_wav(file, kelvra::testing::tones(12.0, {0.2F}), 1);
  auto replay = core::spawn([this, file]() { return live::replay_meeting_audio(shell, state, file.string()); });
  // The diarizer has to be in its slot too, because the next line copies it for the comparison at
  // the end.
  ASSERT_TRUE(eventually([&] { return live::replay_running() && *state->diarizer->acquire(); }));
  const auto replays_diarizer = *state->diarizer->acquire();

  auto meeting = core::spawn([this]() { return live::start_meeting_recording(shell, state); });
  // The gate is still shut, so the replay cannot finish by itself. An answer within two seconds
  // therefore means that the start was refused without waiting for the mode lock.
  const auto refused = meeting.wait_for(2s);
  ASSERT_TRUE(refused) << "the meeting's start waits for the replay";
  EXPECT_EQ(refused->value(), std::unexpected(std::string(live::kMeetingRefusedByReplay)));
  auto subtitles = core::spawn([this]() { return live::start_subtitles(shell); });
  const auto subtitles_refused = subtitles.wait_for(2s);
  ASSERT_TRUE(subtitles_refused) << "the subtitles' start waits for the replay";
  EXPECT_EQ(subtitles_refused->value(), std::unexpected(std::string(live::kSubtitlesRefusedByReplay)));
  EXPECT_FALSE(*state->meeting_mode_active->acquire());
  EXPECT_FALSE(state->queue_interrupt->load());
  EXPECT_FALSE(state->subtitles_active.load());
  EXPECT_FALSE(state->processing_thread->acquire()->has_value());
  // Compares the pointers: the slot must hold the very stream of the replay, not another that was
  // started in its place.
  EXPECT_EQ(*state->diarizer->acquire(), replays_diarizer);

  gate->release();
  const auto replayed = replay.wait_for(60s);
  ASSERT_TRUE(replayed) << "the replay does not finish";
  ASSERT_TRUE(replayed->value()) << replayed->value().error();
  EXPECT_FALSE(live::replay_running());
  // The mode lock is free again. The hook still makes gated diarizers, but the gate is open by now
  // and they run through.
  EXPECT_EQ(start(), std::string(live::kMeetingStarted));
}

TEST_F(Meeting, AStaleStreamNeverStandsInForThisMeetingsDiarizer) {
  with_queue();
  // A stopped stream of an earlier meeting, and a diarizer that cannot start now.
  *state->diarizer->acquire() = std::make_shared<StoppedStream>();
  // The hook fails after the stale stream was put in its slot, so an empty slot after the start
  // shows that the start cleared it and did not rely on a new stream to replace it.
  env->start_stream = [](std::shared_ptr<core::EventSink>, const fs::path&, const fs::path&)
      -> std::expected<std::shared_ptr<diarization::DiarizationStream>, std::string> {
    return std::unexpected(std::string("Sortformer model not found at x"));
  };
  fe::set_online_script({{8000, "fresh words", true, std::nullopt}});
  ASSERT_TRUE(start());
  EXPECT_FALSE(*state->diarizer->acquire());
  feed_both(12000);
  ASSERT_TRUE(eventually([&] {
    auto t = live::get_meeting_transcripts(*state);
    return t && !t->remote_segments.empty();
  }));
  auto result = stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(log.matching("[MEETING] No diarizer active, skipping diarization").size(), 1U);
  // The stale stream covers 0 to 100 s with speaker 3, so had it been used, the words fed here
  // would have come out under that label.
  EXPECT_EQ(read_file(*result->speaker_turns_path).find("SPEAKER_3"), std::string::npos);
}

TEST_F(Meeting, StopWithSubtitlesOnLeavesASubtitlesOnlyService) {
  fe::set_online_script({{8000, "words", true, std::nullopt}});
  state->subtitles_active = true;
  ASSERT_TRUE(start());
  // Makes sure the meeting's captures are really running before the stop, so that the stop has a
  // service to replace.
  ASSERT_TRUE(eventually([&] { return running_streams() == 2; }));
  auto result = stop();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*state->meeting_mode_active->acquire());
  EXPECT_TRUE(state->processing_thread->acquire()->has_value()) << "the service runs again";
  auto pool = state->pool->acquire();
  // Subtitles need just the far side, so the service that takes over drops the microphone's stream
  // and keeps the remote one.
  EXPECT_FALSE(pool->has_stream("meeting-local"));
  EXPECT_TRUE(pool->has_stream("meeting-remote"));
}

TEST_F(Meeting, ToggleDropsASecondCallAndReportsAStartItRefused) {
  // Stands for a toggle still under way. The flag is shared by the whole process, so it is lowered
  // again below; a toggle would be ignored as long as it is up.
  app_state::MEETING_TOGGLE_IN_PROGRESS = true;
  // A dropped call counts as a success and emits nothing.
  EXPECT_TRUE(toggle());
  EXPECT_EQ(log.matching("[MEETING] toggle_meeting_recording: already in progress, ignoring").size(), 1U);
  EXPECT_TRUE(shell->events().empty());
  app_state::MEETING_TOGGLE_IN_PROGRESS = false;

  *state->typing_active->acquire() = true;
  EXPECT_TRUE(toggle());
  EXPECT_FALSE(app_state::MEETING_TOGGLE_IN_PROGRESS.load());
  std::vector<std::string> seen;
  // A toast recorded without a label is left out of the list; other events are kept whether they
  // have a label or not.
  for (const auto& e : shell->events())
    if (e.event != "show-dictation-toast" || e.label) seen.push_back(e.event + " " + e.payload);
  // The loading toasts go out before the refusal is known, so the refusal has to end with the
  // state set to false and a closing toast, or the toast would go on loading.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(show-dictation-toast {"type":"loading","message":"Loading model..."})",
                      R"(show-dictation-toast {"type":"loading","message":"Opening microphone..."})",
                      "meeting-recording-state false",
                      R"(show-dictation-toast {"type":"stopped","message":"Failed to start: Cannot start a meeting while dictation is active. Stop dictation first."})",
                  }));
}

TEST_F(Meeting, ToggleStartsThenStopsWithItsStateEventsAndToasts) {
  fe::set_online_script({{8000, "words", true, std::nullopt}});
  ASSERT_TRUE(toggle());
  EXPECT_TRUE(*state->meeting_mode_active->acquire());
  // Drops the events of the start, so the sequence below belongs to the second toggle alone.
  shell->clear_events();
  ASSERT_TRUE(toggle());
  EXPECT_FALSE(*state->meeting_mode_active->acquire());
  std::vector<std::string> seen;
  for (const auto& e : shell->events())
    if (e.event.starts_with("meeting-recording") || e.event == "show-dictation-toast") seen.push_back(e.event + " " + e.payload);
  // The order is part of what is checked: stopping is announced first, the progress toasts follow
  // the steps of the stop, and stopping ends before the recording state goes to false.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "meeting-recording-stopping true",
                      R"(show-dictation-toast {"type":"loading","message":"Closing microphone..."})",
                      R"(show-dictation-toast {"type":"loading","message":"Stopping transcriber..."})",
                      R"(show-dictation-toast {"type":"loading","message":"Stopping remote capture..."})",
                      R"(show-dictation-toast {"type":"loading","message":"Saving recording..."})",
                      "meeting-recording-stopping false",
                      "meeting-recording-state false",
                      R"(show-dictation-toast {"type":"stopped","message":"Stopped"})",
                  }));
  EXPECT_EQ(log.matching("[MEETING] toggle: stopped, audio_paths=[").size(), 1U);
}

TEST_F(Meeting, PreparingLoadsTheModelOnceAndNamesIt) {
  auto models = shell->state().try_get<models::ModelServices>();
  const auto prepare = [&] {
    // The context refers to parts of the state and holds a raw pointer to the model services. Both
    // stay valid because the call is waited for and models outlives it.
    commands::MeetingPreparation context{state->model_loading_lock, state->current_model, state->pool,
                                         state->preferences(), models.get()};
    return core::spawn([context]() { return commands::prepare_meeting_mode(context); }).wait().value();
  };
  EXPECT_EQ(prepare(), std::string("Meeting mode ready: tolva-test-en"));
  EXPECT_TRUE(log.matching("[Pool] Reusing cached model:").empty());
  EXPECT_EQ(prepare(), std::string("Meeting mode ready: tolva-test-en"));
  // The first call had to load the model and logged no reuse; the second finds it in the pool and
  // logs one.
  EXPECT_EQ(log.matching("[Pool] Reusing cached model:").size(), 1U);
  *state->current_model.acquire() = "tolva-missing";
  EXPECT_EQ(prepare(), std::unexpected(std::string("Model 'tolva-missing' not found")));
  *state->current_model.acquire() = std::nullopt;
  EXPECT_EQ(prepare(), std::unexpected(std::string("No model loaded - please select a transcription model first")));
  // try_lock gives a value only if the lock is free, after two successes and two failures. The
  // lock it takes is a temporary and is let go at the end of the statement.
  EXPECT_TRUE(state->model_loading_lock.try_lock().has_value()) << "released on every return";
}

TEST_F(Meeting, TranscriptsOutsideAMeetingAndTheModeReset) {
  // Asking outside a meeting is no error: the answer is an empty transcript without a source
  // application.
  auto t = live::get_meeting_transcripts(*state);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->local_segments.empty());
  EXPECT_FALSE(t->source_app.has_value());
  *state->meeting_mode_active->acquire() = true;
  state->queue_interrupt->store(true);
  // Clears the mode and the interrupt although no service runs, so it also works when just the
  // flags were left up.
  ASSERT_TRUE(live::unload_meeting_mode(*state));
  EXPECT_FALSE(*state->meeting_mode_active->acquire());
  EXPECT_FALSE(state->queue_interrupt->load());
}

// What used to be lost: a meeting without a recording, a failed speaker-turns write, a
// missing or refusing queue.
TEST_F(Meeting, TheTranscriptIsKeptWhateverFails) {
  // The same one-sentence meeting for each case, with one remote speaker; the cases differ in the
  // recording they name.
  const auto capture = [](std::vector<std::string> audio) {
    live::MeetingCapture c;
    c.segments = {{0.0F, 3.0F, 0}};
    c.remote_segments = {seg("We agree.", 0.2, {{"We", 0.2}, {"agree.", 0.6}})};
    c.audio_paths = std::move(audio);
    return c;
  };
  // No queue: the item says nothing will process it.
  auto a = finalize(capture({(paths::app_data_dir() / "recordings" / "meeting_a.ogg").string()}));
  EXPECT_EQ(log.matching("[MEETING] JobQueue state not found, pipeline will not run").size(), 1U);
  // Pending would leave the item waiting for a job that does not exist.
  EXPECT_EQ(history().at(0).postprocessing_status, records::PostprocessingStatus::skipped);
  EXPECT_TRUE(names({"job-update"}).empty()) << "no job was announced that does not exist";

  with_queue();
  // No recording, twice: two files of their own, two items, no job.
  auto b1 = finalize(capture({}));
  auto b2 = finalize(capture({}));
  ASSERT_TRUE(b1.speaker_turns_path && b2.speaker_turns_path);
  // Without a recording there is no base name to take over, so each meeting needs a name of its
  // own, or the second would overwrite the first.
  EXPECT_NE(*b1.speaker_turns_path, *b2.speaker_turns_path);
  EXPECT_EQ(fs::path(*b1.speaker_turns_path).parent_path(), paths::app_data_dir() / "recordings");
  EXPECT_EQ(history().size(), 3U);
  EXPECT_TRUE(queued().empty());

  // The speaker-turns file cannot be written: the item and the job all the same.
  const fs::path c_ogg = paths::app_data_dir() / "recordings" / "meeting_c.ogg";
  // A directory stands where the speaker turns should go, so the file cannot be opened for
  // writing. Its content keeps a plain remove from clearing it away.
  fs::create_directories(c_ogg.parent_path() / "meeting_c.speaker-turns.txt" / "blocker");
  auto c = finalize(capture({c_ogg.string()}));
  EXPECT_FALSE(c.speaker_turns_path.has_value());
  EXPECT_TRUE(fs::exists(c_ogg.parent_path() / "meeting_c.diarized.json"));
  ASSERT_EQ(history().size(), 4U);
  EXPECT_NE(history().at(0).text.find("SPEAKER_0: We agree."), std::string::npos);
  // The item names just what was written: the diarized JSON is there and the failed speaker turns
  // file is not.
  EXPECT_EQ(history().at(0).artifact_paths, std::vector<std::string>{(c_ogg.parent_path() / "meeting_c.diarized.json").string()});
  // The first job of this test: the first meeting had no queue and the next two had no recording.
  ASSERT_EQ(queued().size(), 1U);

  // The same recording again: the queue refuses the duplicate, which is logged, not reported as queued.
  (void)finalize(capture({c_ogg.string()}));
  EXPECT_EQ(queued().size(), 1U);
  EXPECT_EQ(log.matching("[MEETING] Pipeline job not queued").size(), 1U);
  EXPECT_EQ(log.matching("[MEETING] Submitted pipeline job to queue").size(), 1U);
  EXPECT_EQ(history().at(0).postprocessing_status, records::PostprocessingStatus::skipped);

  // jobs.json refuses the job (it cannot be read, so nothing is written over it): the log says
  // so, not that the queue holds it.
  const fs::path jobs_json = paths::app_data_dir() / "jobs.json";
  fs::remove(jobs_json);
  // A directory in the file's place can be neither read nor written as a file, so saving the job
  // fails while the queue in memory still works.
  fs::create_directories(jobs_json);
  (void)finalize(capture({(paths::app_data_dir() / "recordings" / "meeting_d.ogg").string()}));
  // The job that could not be saved is not kept in memory either, so the count stays at the one
  // job of meeting_c.
  EXPECT_EQ(queued().size(), 1U);
  EXPECT_EQ(log.matching("[MEETING] Pipeline job not queued: it could not be saved: Not saved: ").size(), 1U);
  EXPECT_EQ(log.matching("already holds").size(), 1U) << "only the duplicate above";
  EXPECT_EQ(history().at(0).postprocessing_status, records::PostprocessingStatus::skipped);
}

}  // namespace
