// Meeting replay over the scripted speech engine (word timestamps in its result JSON) and a
// scripted diarizer behind the meetings' diarization environment: the copy, the chunked
// feeding with its progress, the diarized and the plain outcome, the job and the history
// item, "replay-finished" last on every path, and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "commands/file_transcription.hpp"
#include "diarization/diarization_stream.hpp"
#include "file_fixtures.hpp"
#include "json/json.hpp"
#include "live/meeting.hpp"
#include "live/replay.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/dual_transcriber.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/capture_log.hpp"
#include "support/fake_model_services.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/temp_data_root.hpp"
#include "support/unavailable_job_runner.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace fe = kelvra::testing::fake_engine;
namespace fs = std::filesystem;
using namespace kelvra;

namespace {

// One segment per 9.92-s block covering it, the speakers taking turns block by block.
struct BlockDiarizer : diarization::Diarizer {
  // Shared with the test, which cannot reach the diarizer itself: the stream creates and owns it.
  // Atomic because the blocks may be processed on another thread.
  std::shared_ptr<std::atomic<int>> blocks;
  explicit BlockDiarizer(std::shared_ptr<std::atomic<int>> b) : blocks(std::move(b)) {}
  // The audio is ignored; the block number alone decides the answer. Block 0 gives 0.1 to 9.8 s
  // for speaker 0, block 1 gives 10.02 to 19.72 s for speaker 1, and block 4 gives 39.78 to 49.48
  // s for speaker 0 again.
  core::Result<std::vector<records::SpeakerSegment>> process_chunk(std::span<const float>, std::uint32_t) override {
    const int k = (*blocks)++;
    const float origin = static_cast<float>(k) * 9.92F;
    return std::vector<records::SpeakerSegment>{{origin + 0.1F, origin + 9.8F, static_cast<std::uint64_t>(k % 2)}};
  }
  std::vector<diarization::SpeakerSimilarityPair> speaker_similarity_pairs() const override { return {{0, 1, 0.3F}}; }
};

// A stream some earlier run left in the slot: it counts what reaches it.
struct LeftoverStream : diarization::DiarizationStream {
  std::atomic<int> pushed{0};
  std::atomic<int> drained{0};
  std::expected<void, std::string> push_audio(std::vector<float>) override {
    ++pushed;
    return {};
  }
  void drain_and_stop() override { ++drained; }
  // Claims to be running, so a replay that checked the slot for a live stream would find one and
  // be tempted to use it.
  bool running() const override { return true; }
};

// The callers give one start time, in seconds, for each word of the text.
std::string words_json(const std::string& text, const std::vector<double>& starts) {
  return kelvra::testing::final_json({text, starts});
}

// The command, the chunk feeding and the diarization stream are the real ones; the speech engine,
// the diarizer and the model downloads are replaced. The command answers only when the replay is
// over, so the results can be read straight after the reply.
class Replay : public ::testing::Test {
 protected:
  Replay() {
    // The engine's script is global, so what an earlier test left there has to be cleared first.
    fe::reset();
    app_state::AppStateSources sources;
    sources.history = state::history_load;
    state = app_state::AppState::create(std::move(sources));
    shell->state().manage(state);
    const auto asr = paths::app_data_dir() / "models" / "asr";
    fs::create_directories(asr);
    // The model's file must exist under the name that its ModelInfo gives below, in the ASR folder
    // of the data root.
    std::ofstream(asr / "test-en.data") << "model";
    recognizers::ModelInfo model{"tolva-test-en", "Test", records::ModelType::StreamingTransducer, "en", "", "test-en.data"};
    shell->state().manage<models::ModelServices>(std::make_shared<kelvra::testing::OneModel>(model));
    *state->current_model.acquire() = model.id;
    // With voice detection off, a steady tone is not judged as speech or silence, and the scripted
    // positions can be counted against the audio of the file.
    state->prefs_vad->acquire()->vad_enabled = false;

    auto env = std::make_shared<live::MeetingEnvironment>();
    env->ensure_runtime = [](core::EventSink&, const fs::path& folder) -> core::Result<fs::path> { return folder; };
    // The flag is read at the time of the call, so a test can take the diarizer away between two
    // replays. The error has the shape of a failed download.
    env->ensure_model = [this](core::EventSink&, const fs::path& model_path) -> core::Result<fs::path> {
      if (!diarizer_available) return core::fail(core::AppError::other("Failed to download model: HTTP 404 Not Found"));
      return model_path;
    };
    // The stream itself is the real one; just the diarizer it creates is replaced. The factory
    // keeps its own pointer to the counter and so does not depend on the test object when it runs.
    env->start_stream = [this](std::shared_ptr<core::EventSink> app, const fs::path&, const fs::path& output) {
      auto blocks = diarized_blocks;
      return diarization::DiarizationStream::start_with(
          std::move(app),
          [blocks]() -> core::Result<std::unique_ptr<diarization::Diarizer>> { return std::make_unique<BlockDiarizer>(blocks); },
          output);
    };
    shell->state().manage<live::MeetingEnvironment>(env);
    store = std::make_shared<automation::AutomationStore>(paths::app_data_dir());
    // The tests count the jobs after the replay, which works only as long as the runner does not
    // take them off the queue.
    queue = automation::new_job_queue(shell, store, {}, kelvra::testing::unavailable_job_runner());
    shell->state().manage(queue);
  }

  // Three utterances with word times: 4.0 s (first block), 12.0 s (second), 45.0 s (fifth).
  static void script_speech() {
    // At 16 kHz the positions 80000, 200000 and 730000 are 5.0, 12.5 and 45.625 s. The word times
    // are seconds from the start of the file and fall into diarizer blocks 0, 1 and 4, that is to
    // speakers 0, 1 and 0.
    fe::set_online_script({{80000, "hello there", true, words_json("hello there", {4.0, 4.4})},
                           {200000, "good morning", true, words_json("good morning", {12.0, 12.5})},
                           {730000, "see you", true, words_json("see you", {45.0, 45.3})}});
  }

  // One minute of a mono tone: the words come from the script, so the content only has to have the
  // right length.
  fs::path sixty_second_wav(const std::string& name = "meeting.wav") {
    const auto path = root.root() / name;
    kelvra::testing::write_wav(path, kelvra::testing::tones(60.0, {0.2F}), 1);
    return path;
  }

  kelvra::testing::HandlerReply replay(const fs::path& path) {
    // The reply comes after the whole file has been fed and stored, hence the long limit.
    return kelvra::testing::call_handler(&commands::h_replay_meeting_audio, shell, "replay_meeting_audio",
                                         {{"path", path.string()}}, std::chrono::seconds(120));
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) out.push_back(e.event);
    return out;
  }
  long count(const std::string& name) const {
    const auto names = event_names();
    return std::count(names.begin(), names.end(), name);
  }
  std::vector<records::HistoryItem> history() { return state::history_list_items(*state->history_store->acquire()); }
  // Copies the jobs while the lock is held, so the caller can look at them without it.
  std::vector<records::Job> queued() {
    auto q = queue->queue->acquire();
    return {q->begin(), q->end()};
  }
  // Whatever the outcome, a replay must take its own transcriber and diarizer out of the shared
  // slots; one left there would look like a running meeting's to the code that uses them next.
  void expect_slots_empty() {
    EXPECT_FALSE(*state->dual_transcriber->acquire());
    EXPECT_FALSE(*state->diarizer->acquire());
  }

  // The data folder and the log capture come before the shell and the state, so they are destroyed
  // after them and still exist while those shut down.
  kelvra::testing::TempDataRoot root;
  kelvra::testing::ScopedLogCapture log;
  std::shared_ptr<shell::headless::HeadlessShell> shell = shell::headless::HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<automation::AutomationStore> store;
  std::shared_ptr<automation::JobQueue> queue;
  std::shared_ptr<std::atomic<int>> diarized_blocks = std::make_shared<std::atomic<int>>(0);
  bool diarizer_available = true;
};

TEST_F(Replay, ASixtySecondFileIsFedInChunksDiarizedAndStoredAsAMeeting) {
  script_speech();
  // With mixed mode off the file's speech counts as the far side's, which decides which transcript
  // events appear below.
  state->prefs_models->acquire()->mixed_mode_enabled = false;
  const auto reply = replay(sixty_second_wav());
  ASSERT_TRUE(reply.ok) << reply.json;
  const auto result = json::parse(reply.json).value();
  ASSERT_EQ(result.at("audio_paths").size(), 1u);
  const fs::path copy = result.at("audio_paths").at(0).get<std::string>();
  EXPECT_EQ(copy.parent_path(), paths::app_data_dir() / "recordings");
  EXPECT_TRUE(copy.filename().string().starts_with("replay_"));
  EXPECT_EQ(copy.extension(), ".wav");
  EXPECT_TRUE(fs::exists(copy));
  // Correction is left to the queued job, so at this point there is no corrected transcript to
  // name.
  EXPECT_TRUE(result.at("corrected_transcript_path").is_null());

  // 3000 chunks of 320 samples, progress every 250 of them (5 s of audio).
  EXPECT_EQ(log.matching("[REPLAY] Finished processing 3000 chunks").size(), 1u);
  // 3000 / 250 gives 12 lines. The first stands at 5 of 60 s, 8.3%, and the last falls exactly on
  // the end because 3000 is a multiple of 250.
  const auto progress = log.matching("[REPLAY] Progress: ");
  ASSERT_EQ(progress.size(), 12u);
  EXPECT_EQ(progress.front().message, "[REPLAY] Progress: 5.0s / 60.0s (8.3%)");
  EXPECT_EQ(progress.back().message, "[REPLAY] Progress: 60.0s / 60.0s (100.0%)");
  // 60 s hold six whole blocks of 9.92 s (59.52 s) and a short rest, which may or may not be
  // processed as a seventh.
  EXPECT_GE(diarized_blocks->load(), 6);

  // The far side's events only; the speaker files beside the copy.
  EXPECT_GE(count("meeting-remote-transcript"), 3);
  EXPECT_EQ(count("meeting-local-transcript"), 0);
  EXPECT_EQ(count("meeting-local-partial"), 0);
  // The side files share the copy's folder and name and differ only in what follows the stem.
  const std::string base = (copy.parent_path() / copy.stem()).string();
  ASSERT_TRUE(result.at("speaker_turns_path").is_string());
  EXPECT_EQ(result.at("speaker_turns_path").get<std::string>(), base + ".speaker-turns.txt");
  for (const char* suffix : {".speaker-turns.txt", ".diarized.json", ".word-timestamps.json", ".debug-diarization.txt"})
    EXPECT_TRUE(fs::exists(base + suffix)) << suffix;

  const auto jobs = queued();
  ASSERT_EQ(jobs.size(), 1u);
  // The job works on the copy and not on the user's file, which may be moved or deleted before the
  // job runs.
  EXPECT_EQ(jobs[0].file_path, copy.string());
  EXPECT_EQ(jobs[0].source_type, records::SourceType::meeting);
  const auto items = history();
  ASSERT_EQ(items.size(), 1u);
  // Job and item share one id, which is how the later result of the job can find the item it
  // belongs to.
  EXPECT_EQ(items[0].id, jobs[0].id);
  EXPECT_EQ(items[0].type, "meeting");
  EXPECT_NE(items[0].text.find("good morning"), std::string::npos) << items[0].text;
  // The page may take this event as the end of the replay, so nothing may follow it and it must
  // come exactly once.
  EXPECT_EQ(event_names().back(), "replay-finished");
  EXPECT_EQ(count("replay-finished"), 1);
  expect_slots_empty();
}

// The last sentence, flushed at the end without word timings, is stored under the speaker
// of the stretch it was said in; so are the texts of a recogniser that gives no word
// timings at all.
TEST_F(Replay, UntimedTextIsStoredUnderItsSpeaker) {
  state->prefs_models->acquire()->mixed_mode_enabled = false;
  struct Case {
    std::string name;
    std::vector<fe::Utterance> script;
    std::vector<std::string> lines;
  };
  // In the first case the second utterance is still open when the audio ends, so its text comes
  // out of the final flush. In the second case the engine returns no word times at all. Both must
  // get their speaker from the position in the audio.
  const std::vector<Case> cases = {
      {"the last sentence flushed",
       {{80000, "Hello there.", true, words_json("Hello there.", {4.0, 4.4})}, {200000, "Closing remark.", false, std::nullopt}},
       {"SPEAKER_0: Hello there.", "SPEAKER_1: Closing remark."}},
      {"no word timings at all",
       {{80000, "Hello there.", true, std::nullopt}, {200000, "Good morning.", true, std::nullopt}},
       {"SPEAKER_0: Hello there.", "SPEAKER_1: Good morning."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The block number decides the speaker, so the count must start from 0 again: beginning the
    // second case at an odd block would swap the two speakers.
    diarized_blocks->store(0);
    fe::set_online_script(c.script);
    // 15 s: the first block is speaker 0's, the second (from 9.92 s) speaker 1's.
    const auto path = root.root() / (c.name + ".wav");
    // The second text is scripted at 200000 samples, 12.5 s, inside the second block's segment
    // from 10.02 to 19.72 s, which makes it speaker 1's.
    kelvra::testing::write_wav(path, kelvra::testing::tones(15.0, {0.2F}), 1);
    const auto reply = replay(path);
    ASSERT_TRUE(reply.ok) << reply.json;
    const auto result = json::parse(reply.json).value();
    ASSERT_TRUE(result.at("speaker_turns_path").is_string()) << reply.json;
    std::ifstream in(result.at("speaker_turns_path").get<std::string>());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search includes the bracket that closes the prefix, so the speaker must follow it
    // directly and the text must follow the speaker.
    for (const auto& line : c.lines) EXPECT_NE(text.find("] " + line), std::string::npos) << line << "\n" << text;
    ASSERT_FALSE(history().empty());
    // The newest item is at the front. Its text must equal the turns file to the letter, not
    // merely contain the same words.
    EXPECT_EQ(history().front().text, text);
  }
}

// The finalisation speaks as the replay, and its debug listing is the replay's: one side's
// words, no local section.
TEST_F(Replay, LogsAsTheReplayAndWritesItsOwnDebugListing) {
  state->prefs_models->acquire()->mixed_mode_enabled = false;
  fe::set_online_script({{80000, "Hello there.", true, words_json("Hello there.", {4.0, 4.4})},
                         {200000, "Good morning.", true, words_json("Good morning.", {12.0, 12.5})}});
  const auto path = root.root() / "short.wav";
  kelvra::testing::write_wav(path, kelvra::testing::tones(15.0, {0.2F}), 1);
  const auto reply = replay(path);
  ASSERT_TRUE(reply.ok) << reply.json;
  const fs::path copy = json::parse(reply.json).value().at("audio_paths").at(0).get<std::string>();
  const std::string base = (copy.parent_path() / copy.stem()).string();
  // Two utterances of two words make the 4 words. The first pair belongs to speaker 0 and the
  // second to speaker 1, so they merge into 2 turns. A line logged twice fails as well as a
  // missing one.
  for (const std::string& line : std::vector<std::string>{"[REPLAY] Got 4 speaker words", "[REPLAY] Built 2 merged turns from 4 total words",
                                 "[REPLAY] Debug diarization written to " + base + ".debug-diarization.txt",
                                 "[REPLAY] Speaker turns saved to " + base + ".speaker-turns.txt",
                                 "[REPLAY] Diarized transcript saved to " + base + ".diarized.json",
                                 "[REPLAY] Submitted pipeline job to queue",
                                 "[REPLAY] Raw transcript saved to history (pipeline will update later)"})
    EXPECT_EQ(log.matching(line).size(), 1U) << line;
  // The finalisation is shared with meetings, so their prefix is allowed on one message only;
  // another one would mean that a step still speaks as the meeting.
  for (const auto& entry : log.matching("[MEETING]"))
    EXPECT_TRUE(entry.message.starts_with("[MEETING] No AI mode active")) << entry.message;

  std::ifstream in(base + ".debug-diarization.txt");
  const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The three searches include the blank lines and the indent around the headings, so they check
  // the layout and the word counts along with the order of the sections.
  const auto segments = listing.find("=== DIARIZATION SEGMENTS (Sortformer) ===\n  speaker=0, start=");
  const auto words = listing.find("\n\n=== WORD TIMESTAMPS (4 words, mixed_mode=false) ===\n  ");
  const auto merged = listing.find("\n\n=== MERGED WORDS (4 total, sorted by time) ===\n  ");
  // The segments open the file: nothing may stand before their heading.
  EXPECT_EQ(segments, 0U) << listing;
  ASSERT_NE(words, std::string::npos) << listing;
  ASSERT_NE(merged, std::string::npos) << listing;
  EXPECT_LT(words, merged);
  EXPECT_EQ(listing.find("LOCAL WORD TIMESTAMPS"), std::string::npos) << listing;
  // "morning." starts at 12.5 s, within the second block's segment, so it is listed under speaker
  // 1.
  EXPECT_NE(listing.find("s  [SPK_1] \"morning.\" ("), std::string::npos) << listing;

  // Without a diarizer: the plain transcript's own texts.
  diarizer_available = false;
  // The first replay logged some of the same lines, so the log is emptied before the second one is
  // counted.
  log.sink().clear();
  ASSERT_TRUE(replay(path).ok);
  EXPECT_EQ(log.matching("[REPLAY] Plain transcript saved to ").size(), 1U);
  EXPECT_EQ(log.matching("[REPLAY] Submitted pipeline job to queue (no diarization)").size(), 1U);
  EXPECT_EQ(log.matching("[REPLAY] Raw transcript saved to history (pipeline will update later)").size(), 1U);
  // The meeting's own fallback message must not appear when a replay goes without a diarizer.
  EXPECT_TRUE(log.matching("[MEETING] Falling back").empty());
}

TEST_F(Replay, WithoutADiarizerAPlainTranscriptIsStoredAndMixedModeUsesTheLocalSide) {
  script_speech();
  diarizer_available = false;
  // Mixed mode turns the sides round: the same speech now counts as the local side's and the far
  // side stays silent.
  state->prefs_models->acquire()->mixed_mode_enabled = true;
  // No extension: the copy is an ".ogg" whatever the content.
  const auto reply = replay(sixty_second_wav("recording"));
  ASSERT_TRUE(reply.ok) << reply.json;
  const auto result = json::parse(reply.json).value();
  const fs::path copy = result.at("audio_paths").at(0).get<std::string>();
  EXPECT_EQ(copy.extension(), ".ogg");
  // The result still names a turns file, but without a diarizer it holds only the texts, one
  // utterance a line, with no times or speakers.
  const fs::path turns = result.at("speaker_turns_path").get<std::string>();
  std::ifstream in(turns);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello there\ngood morning\nsee you");
  EXPECT_FALSE(fs::exists(copy.parent_path() / (copy.stem().string() + ".diarized.json")));
  EXPECT_GE(count("meeting-local-transcript"), 3);
  EXPECT_EQ(count("meeting-remote-transcript"), 0);
  // A missing diarization model must not fail the replay: the stream is not started, so no block
  // is processed, yet the item and the job are stored as usual.
  EXPECT_EQ(diarized_blocks->load(), 0);
  ASSERT_EQ(history().size(), 1u);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(history()[0].id, queued()[0].id);
  EXPECT_EQ(event_names().back(), "replay-finished");
  expect_slots_empty();
}

// Every way a replay can fail answers with its text and still ends with "replay-finished",
// leaving no transcriber or diarizer of its own in the slots, and no copy in the recordings
// folder (a file that is no audio, or no file, is never copied).
TEST_F(Replay, FailuresAnswerTheirTextAndStillFinish) {
  const auto text_file = root.root() / "notes.wav";
  std::ofstream(text_file) << "only words, no audio in here";
  // stage() puts the state into the failing condition just before the replay, and file() makes the
  // path at that moment, so a long recording is written only for the cases that need it.
  struct Case {
    std::string name;
    std::function<void()> stage;
    std::function<fs::path()> file;
    std::string prefix;
  };
  // The order of the cases matters: the second clears the selected model and the third selects it
  // again before making the engine's next creation fail. Moved up behind the second, the decoding
  // cases would meet "No model selected" instead.
  const std::vector<Case> cases = {
      {"missing file", [] {}, [&] { return root.root() / "absent.wav"; }, "Audio file not found: "},
      {"no model selected", [&] { *state->current_model.acquire() = std::nullopt; }, [&] { return sixty_second_wav(); },
       "No model selected. Please select a transcription model first."},
      {"model does not load", [&] { *state->current_model.acquire() = "tolva-test-en"; fe::fail_next_create("no weights"); },
       [&] { return sixty_second_wav(); }, "Failed to load model: "},
      {"decoding fails", [] {}, [&] { return text_file; }, "Failed to decode audio: "},
      {"a folder", [] {}, [&] { return root.root(); }, "Failed to decode audio: Not a regular file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of one "replay-finished" below is meant for the single case, so the earlier ones
    // must be gone.
    shell->clear_events();
    c.stage();
    const auto reply = replay(c.file());
    EXPECT_FALSE(reply.ok);
    const std::string error = json::parse(reply.json).value().get<std::string>();
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    ASSERT_FALSE(event_names().empty());
    EXPECT_EQ(event_names().back(), "replay-finished");
    EXPECT_EQ(count("replay-finished"), 1);
    expect_slots_empty();
    const fs::path recordings = paths::app_data_dir() / "recordings";
    // Both are fine: the folder was never made, or it was made and holds nothing. Two of the cases
    // use good audio, so a copy made before the failure would show up here.
    EXPECT_TRUE(!fs::exists(recordings) || fs::is_empty(recordings));
  }
  EXPECT_TRUE(history().empty());
}

TEST_F(Replay, IsRefusedWhileAMeetingOrSubtitlesRunAndLeavesTheirTranscriberAlone) {
  // It has neither side's recogniser. Only its identity counts: the slot must hold this very
  // object after the refusal.
  auto live_transcriber = std::make_shared<recognizers::DualTranscriber>(state->pool, std::nullopt, std::nullopt);
  *state->dual_transcriber->acquire() = live_transcriber;
  const auto file = sixty_second_wav();
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "meeting" : "subtitles");
    *state->meeting_mode_active->acquire() = which == 0;
    state->subtitles_active = which == 1;
    const auto reply = replay(file);
    EXPECT_EQ(reply.json, "\"Cannot replay a recording while a meeting or subtitles are running. Stop them first.\"");
    EXPECT_EQ(*state->dual_transcriber->acquire(), live_transcriber);
  }
  // The refusal comes before the copy, so not even the folder is created.
  EXPECT_FALSE(fs::exists(paths::app_data_dir() / "recordings"));
}

TEST_F(Replay, AFailedCopyFailsTheReplay) {
  // A file where the recordings folder belongs: no copy can be made there.
  fs::create_directories(paths::app_data_dir());
  // A regular file under the folder's name makes the copy fail without relying on file
  // permissions, which an administrator account could override.
  std::ofstream(paths::app_data_dir() / "recordings") << "not a folder";
  const auto reply = replay(sixty_second_wav());
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.json.starts_with("\"Failed to copy audio file: ")) << reply.json;
  // The copy fails before there is a transcript, but the page still has to hear that the replay is
  // over.
  EXPECT_EQ(event_names().back(), "replay-finished");
  EXPECT_TRUE(history().empty());
}

TEST_F(Replay, AStreamLeftInTheSlotIsNeitherFedNorDrained) {
  script_speech();
  // Its counters show whether the replay mistakes a stream it did not start for its own: feeding
  // it would mix two recordings, and draining it would end somebody else's run.
  auto leftover = std::make_shared<LeftoverStream>();
  *state->diarizer->acquire() = leftover;
  const auto reply = replay(sixty_second_wav());
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(leftover->pushed.load(), 0);
  EXPECT_EQ(leftover->drained.load(), 0);
  // The six whole blocks of the 60 s went to the stream that the replay started itself.
  EXPECT_GE(diarized_blocks->load(), 6);
  // The slot is empty afterwards although the leftover was never drained: it is dropped from the
  // slot without being stopped.
  expect_slots_empty();
}

}  // namespace
