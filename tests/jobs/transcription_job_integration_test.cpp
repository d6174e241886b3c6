// A transcription job end to end with the real speech engine and its built-in English model:
// festival's speech written as a WAV file (and encoded as MP3), queued as a user's file and run
// by the started queue through the job runner into the history, with the job's files beside
// the recording.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "audio/audio_file.hpp"
#include "automation/queue.hpp"
#include "automation/store.hpp"
#include "jobs/runner.hpp"
#include "onnx_runtime/onnx_runtime.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "speech-engine/default_model.hpp"
#include "speech_audio.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/capture_helpers.hpp"
#include "support/diarization_model.hpp"
#include "support/capture_log.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"

using namespace std::chrono_literals;
using namespace kelvra;
namespace kt = kelvra::testing;
namespace fs = std::filesystem;

namespace {

// A 16-bit PCM WAV file of one channel.
void write_wav(const fs::path& path, const std::vector<float>& samples, std::uint32_t rate) {
  // Binary mode keeps the bytes as written. All numbers go through u16 and u32, low byte first as
  // RIFF wants, so the file comes out the same on a host of either byte order.
  std::ofstream out(path, std::ios::binary);
  // 0x1234 is put as 0x34, then 0x12; u32 sends its low half through here first, then its high
  // half.
  auto u16 = [&](std::uint16_t v) { out.put(static_cast<char>(v & 0xFF)).put(static_cast<char>(v >> 8)); };
  auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    u16(static_cast<std::uint16_t>(v >> 16));
  };
  // Two bytes a sample: three samples give 6 here and 42 in the RIFF size below.
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out << "RIFF";
  // The RIFF size leaves out its own eight bytes: 4 for "WAVE", 24 for the format chunk and 8 for
  // the data chunk's header make the 36.
  u32(36 + bytes);
  out << "WAVEfmt ";
  // The format chunk's body has 16 bytes: format 1 (PCM), one channel, the sample rate, bytes per
  // second, bytes per frame and bits per sample. The rates and sizes have to agree with the 16-bit
  // mono samples written below.
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out << "data";
  u32(bytes);
  for (float f : samples) {
    // Clamped before scaling, since 1.5 would become 49151 and not fit 16 bits. Full scale is
    // 32767 both ways, so -1.0 is written as -32767.
    const float c = std::clamp(f, -1.0F, 1.0F);
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0F))));
  }
}

// Gives each test its own data root, state, event sink and queue. A test prepares its recording
// and settings, calls start, enqueues a job and waits in finished; from then on it reads the
// results out of the sink's events, the history store and the folder of the recording.
class TranscriptionJobEndToEnd : public ::testing::Test {
 protected:
  // Runs after the members are built, so the temporary data root already exists when the model is
  // installed. A failed assertion here skips the test's body, but TearDown still runs.
  void SetUp() override {
    app_state::AppStateSources sources;
    sources.history = state::history_load;
    state = app_state::AppState::create(std::move(sources));
    auto installed = speech_engine::install_default_model(paths::app_paths().models_dir);
    ASSERT_TRUE(installed) << installed.error();
    // Kept for the offline test, which names this same file as its offline model and puts a second
    // file beside it.
    model_file = *installed;
    *state->current_model.acquire() = "tolva-" + std::string(speech_engine::kDefaultModelStem);
  }
  // The queue and its worker over the runner with this environment.
  void start(jobs::JobEnvironment env = jobs::default_job_environment()) {
    // The store is made when the queue starts, not in SetUp, so a test can first change
    // preferences or hook the sink.
    auto store = automation::new_automation_store();
    ASSERT_TRUE(store) << store.error();
    automation::QueueSignals signals;
    // The queue gets the state's own flags, so a test that raises state->queue_interrupt reaches
    // the running worker.
    signals.meeting_mode_active = state->meeting_mode_active;
    signals.queue_interrupt = state->queue_interrupt;
    // The runner works on the same state that the tests inspect, and takes over the environment,
    // in which a test may have replaced the steps that fetch or load the diarization parts.
    auto runner = std::make_shared<jobs::Runner>(state, std::move(env));
    queue = automation::new_job_queue(sink, std::move(*store), signals, runner);
    ASSERT_TRUE(automation::start_queue_worker(*queue));
  }
  void TearDown() override {
    // There is no queue when SetUp failed or the test ended before start.
    if (!queue) return;
    // The flag is lowered and the task aborted before the wait, which gives the worker up to ten
    // seconds to end while the state, the sink and the data root are still there.
    queue->worker_started->store(false);
    queue->worker.abort();
    (void)queue->worker.wait_for(10s);
  }

  // Builds a plain transcription of a user's file. A test switches on the offline path,
  // diarization or a summary on the returned record before it enqueues it; the id is also what the
  // tests filter events and history items by.
  records::Job job_for(const fs::path& file, std::string id) {
    records::Job job;
    job.id = std::move(id);
    job.source_type = records::SourceType::manual;
    job.file_path = file.string();
    job.output_json = true;
    job.created_at = records::new_job_created_at();
    return job;
  }

  // The job's last "job-update", once it is completed or failed.
  std::optional<records::Job> finished(const std::string& id, std::chrono::seconds limit = 300s) {
    // Each poll reads all recorded updates from the start and keeps the last one that ended the
    // job; updates of other jobs and payloads that don't parse are passed over. After the limit
    // the result is empty, so callers assert it before use.
    std::optional<records::Job> last;
    kt::eventually(
        [&] {
          for (const auto& e : sink->named("job-update")) {
            auto j = json::from_text<records::Job>(e.payload);
            if (!j || j->id != id) continue;
            // Queued and running states don't count, so a job that is interrupted and queued again
            // is waited for until its final run ends.
            if (j->status == records::JobStatus::completed || j->status == records::JobStatus::failed) last = *j;
          }
          return last.has_value();
        },
        limit);
    return last;
  }

  // Members are destroyed from the last to the first: the queue goes before the state and the
  // sink, and the data root goes last.
  kt::TempDataRoot root;
  fs::path model_file;
  std::shared_ptr<kt::RecordingEventSink> sink = std::make_shared<kt::RecordingEventSink>();
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<automation::JobQueue> queue;
};

// The user's file as a WAV file and as an MP3 file made from it by ffmpeg's LAME encoder (whose
// length differs from the samples' by the last frame's padding, well under 0.1 s).
TEST_F(TranscriptionJobEndToEnd, AUsersFileBecomesAHistoryItemWithItsFiles) {
  // With no samples the later checks on words and duration would mean nothing, so the test stops
  // here.
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  // The stem "talk.final" has a dot of its own: only the last extension may be replaced, so
  // talk.final.wav leads to talk.final.json and not to talk.json.
  struct Case {
    const char* id;
    const char* stem;  // the base name; the extension is the format's
    bool mp3;
  };
  const Case cases[] = {{"job-wav", "talk.final", false}, {"job-mp3", "lecture", true}};
  start();
  // Both jobs run in one queue and one history, so the history must hold one item after the first
  // case and two after the second.
  std::size_t done_jobs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Cleared before the job is enqueued, so the event counts and the progress list below belong
    // to this case alone.
    sink->clear();
    const fs::path folder = root.root() / c.id;
    fs::create_directories(folder);
    const fs::path wav = folder / (std::string(c.stem) + ".wav");
    write_wav(wav, speech.samples, static_cast<std::uint32_t>(speech.sample_rate));
    fs::path file = wav;
    if (c.mp3) {
      file = folder / (std::string(c.stem) + ".mp3");
      // -nostdin keeps ffmpeg from reading the test's input, -y lets it overwrite without asking,
      // and the quotes hold paths with spaces together.
      const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" + wav.string() +
                              "' -c:a libmp3lame -b:a 64k '" + file.string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      // With the WAV file gone, the job can only have read the MP3 file.
      fs::remove(wav);
    }

    ASSERT_TRUE(automation::enqueue_job(*queue, job_for(file, c.id)).accepted());
    const auto done = finished(c.id);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, records::JobStatus::completed) << done->error.value_or("");
    ++done_jobs;
    const fs::path document = folder / (std::string(c.stem) + ".json");
    // The job's output path is the JSON document, which takes the recording's folder and stem.
    EXPECT_EQ(done->output_path, document.string());

    // The history item: the whole text, the recording, the duration.
    const auto items = state::history_list_items(*state->history_store->acquire());
    ASSERT_EQ(items.size(), done_jobs);
    // The item is looked up by the job's id, not by its place, as the second case finds the first
    // one's item in the list too.
    const auto found = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == c.id; });
    ASSERT_NE(found, items.end());
    const auto& item = *found;
    EXPECT_EQ(item.type, "file_upload");
    EXPECT_EQ(item.postprocessing_status, records::PostprocessingStatus::completed);
    EXPECT_EQ(item.audio_paths, std::vector<std::string>{file.string()});
    ASSERT_TRUE(item.duration_sec);
    // The expected length is samples over rate: 320000 samples at 16000 Hz would be 20 s. The
    // tolerance covers the padding of the MP3 file.
    EXPECT_NEAR(*item.duration_sec, static_cast<double>(speech.samples.size()) / speech.sample_rate, 0.1);
    EXPECT_TRUE(item.keep_audio);
    EXPECT_TRUE(item.preview.ends_with("..."));
    // One word from different parts of the speech each, so a transcript that lost a stretch fails
    // here with the missing word named.
    for (const char* word : {"meeting", "report", "weather", "window", "coffee", "train"})
      EXPECT_NE(item.text.find(word), std::string::npos) << word << " in: " << item.text;
    // The reference is all the sentences joined by single spaces, built in a lambda called on the
    // spot. A limit of 0.2 allows 10 word errors against 50 reference words.
    const double wer = kt::word_error_rate({[] {
                                              std::string all;
                                              for (const auto& s : kt::test_sentences()) all += (all.empty() ? "" : " ") + s;
                                              return all;
                                            }()},
                                            {item.text});
    EXPECT_LE(wer, 0.2) << item.text;

    // The segments file and the transcription document beside the recording.
    EXPECT_TRUE(fs::exists(folder / (std::string(c.stem) + ".transcription-segments.json")));
    // The document is not const, so looking up an absent key adds it as null instead of being
    // undefined; the expectation on that key then fails.
    auto doc = nlohmann::json::parse(std::ifstream(document));
    EXPECT_EQ(doc["jobId"], c.id);
    EXPECT_EQ(doc["filePath"], file.string());
    EXPECT_EQ(doc["transcript"], item.text);
    EXPECT_FALSE(doc["segments"].empty());
    for (const auto& segment : doc["segments"])
      EXPECT_LT(segment["start_time"].get<double>(), segment["end_time"].get<double>()) << segment.dump();
    // nlohmann's default object keeps its keys sorted, so the expected list is alphabetical
    // whatever the order in the file. It also shows that no further key was written.
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "filePath", "jobId", "segments", "transcript"}));

    // Progress: the steps in order, the stream's percentages rising, the stream released.
    std::vector<std::string> steps;
    // Repeats in a row count once: Transcribing, Transcribing, Saving gives two steps. Going back
    // to an earlier step would still show up as a third.
    for (const auto& e : sink->named("job-update")) {
      auto j = json::from_text<records::Job>(e.payload);
      if (j && j->id == c.id && j->current_step && (steps.empty() || steps.back() != *j->current_step))
        steps.push_back(*j->current_step);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"Transcribing", "Saving"}));
    std::vector<int> percent;
    for (const auto& e : sink->named("job-progress")) {
      const auto payload = nlohmann::json::parse(e.payload);
      if (payload["id"] == c.id) percent.push_back(payload["progress"]);
    }
    // Ten or more reports show progress along the way and not just at the ends; the assertion also
    // guards front() and back(), which need a filled vector.
    ASSERT_GE(percent.size(), 10U);
    EXPECT_EQ(percent.front(), 0);
    // Equal neighbours pass, so the same percentage may be sent twice, but a fall from 40 to 39
    // fails.
    EXPECT_TRUE(std::is_sorted(percent.begin(), percent.end()));
    EXPECT_LE(percent.back(), 100);
    EXPECT_EQ(sink->named("history-updated").size(), 1U);
    // A stream left in the pool would mean that the finished job still holds its recognizer state.
    EXPECT_EQ(state->pool->acquire()->stream_count(), 0U);
  }
}

// Raises the interrupt flag in the middle of the first run and expects the same job to be queued
// again, completed and stored once.
TEST_F(TranscriptionJobEndToEnd, AJobInterruptedByAMeetingRunsAgainAfterIt) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const fs::path wav = root.root() / "interrupted.wav";
  write_wav(wav, speech.samples, static_cast<std::uint32_t>(speech.sample_rate));
  // A meeting starts as soon as the first run reports progress (the worker lowers the flag
  // again before it takes the job once more).
  auto raised = std::make_shared<std::atomic<bool>>(false);
  // The hook stays in the sink until the fixture is gone, longer than this body's locals, so it
  // holds shared pointers of its own and no references.
  auto interrupt = state->queue_interrupt;
  sink->set_on_emit([raised, interrupt](std::string_view event, std::string_view) {
    // exchange returns false only the first time, so just one progress event raises the flag.
    // Without that the second run would be interrupted as well, and so on without end.
    if (event == "job-progress" && !raised->exchange(true)) interrupt->store(true);
  });

  // Started after the hook is set, so the first progress event can't be missed.
  start();
  ASSERT_TRUE(automation::enqueue_job(*queue, job_for(wav, "job-int")).accepted());
  const auto done = finished("job-int");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, records::JobStatus::completed) << done->error.value_or("");
  // Without this check a run that was never interrupted could pass for a resumed one.
  EXPECT_TRUE(raised->load());
  // Queued again once, then run to its end with its stream made afresh.
  int requeued = 0;
  for (const auto& e : sink->named("job-update")) {
    auto j = json::from_text<records::Job>(e.payload);
    if (j && j->id == "job-int" && j->status == records::JobStatus::queued) ++requeued;
  }
  EXPECT_EQ(requeued, 1);
  // The broken-off run must leave no item of its own, or there would be two here.
  EXPECT_EQ(state::history_list_items(*state->history_store->acquire()).size(), 1U);
  EXPECT_EQ(state->pool->acquire()->stream_count(), 0U);
}

// The offline path on the engine's streaming-offline decoder, with the built-in model as the
// offline model (the voice-activity file beside it only has to exist): every utterance reaches
// the page as it is decoded and becomes a segment of its own, and the step counts the file's
// chunks.
TEST_F(TranscriptionJobEndToEnd, AnOfflineJobSendsEachUtteranceOnceAndKeepsItAsASegment) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const fs::path folder = root.root() / "offline";
  fs::create_directories(folder);
  const fs::path wav = folder / "offline.wav";
  write_wav(wav, speech.samples, static_cast<std::uint32_t>(speech.sample_rate));
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // queue starts.
  std::ofstream(model_file.parent_path() / "silero_vad.onnx") << "vad";
  // Set before start, so the job finds the override when it runs.
  state->prefs_general->acquire()->offline_model_path_override = model_file.string();
  start();
  auto job = job_for(wav, "job-offline");
  job.use_offline = true;
  ASSERT_TRUE(automation::enqueue_job(*queue, job).accepted());
  const auto done = finished("job-offline");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, records::JobStatus::completed) << done->error.value_or("");
  const auto items = state::history_list_items(*state->history_store->acquire());
  // Asserted, not expected, because front() below needs an item.
  ASSERT_EQ(items.size(), 1U);
  const std::string& text = items.front().text;

  // One event per spoken sentence, together the item's words, none twice.
  std::vector<std::string> sent;
  // Events are kept in the order they were sent, which the comparisons with the text and the
  // segments rely on.
  for (const auto& e : sink->named("job-transcript-segment")) {
    const auto payload = nlohmann::json::parse(e.payload);
    if (payload["id"] == "job-offline") sent.push_back(payload["text"]);
  }
  EXPECT_EQ(sent.size(), kt::test_sentences().size()) << text;
  std::string joined;
  for (const auto& piece : sent) joined += (joined.empty() ? "" : " ") + piece;
  // Only the full stops are taken out: "a b. c d." becomes "a b c d", the same as the pieces "a b"
  // and "c d" joined. A piece sent twice or left out would make the two differ.
  std::string words = text;  // the item's text marks the sentences' ends
  std::erase(words, '.');
  EXPECT_EQ(words, joined);
  std::string reference;
  for (const auto& s : kt::test_sentences()) reference += (reference.empty() ? "" : " ") + s;
  EXPECT_LE(kt::word_error_rate({reference}, {joined}), 0.2) << text;

  // The segments kept: one per utterance, in order.
  auto doc = nlohmann::json::parse(std::ifstream(folder / "offline.json"));
  // The sizes must agree before the loop, since indexing a JSON array past its end would add null
  // elements to it.
  ASSERT_EQ(doc["segments"].size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(doc["segments"][i]["text"], sent[i]);
    EXPECT_EQ(doc["segments"][i]["source_app"], "Offline");
  }

  // "Offline transcription k/n": n the file's 24-s chunks, k rising up to it.
  const auto chunks = static_cast<std::uint64_t>(std::ceil(static_cast<double>(speech.samples.size()) /
                                                           speech.sample_rate / 24.0));
  std::vector<std::uint64_t> reached;
  for (const auto& e : sink->named("job-progress")) {
    const auto payload = nlohmann::json::parse(e.payload);
    // Progress events without a step text have no count to read.
    if (payload["id"] != "job-offline" || !payload.contains("step")) continue;
    const std::string step = payload["step"];
    // The bare step text, without k/n, may be sent too and is not counted.
    if (step == "Offline transcription") continue;
    unsigned long long k = 0, n = 0;
    // sscanf returns 2 only when both numbers were read: "Offline transcription 2/3" gives k = 2
    // and n = 3.
    ASSERT_EQ(std::sscanf(step.c_str(), "Offline transcription %llu/%llu", &k, &n), 2) << step;
    EXPECT_EQ(n, chunks) << step;
    EXPECT_LE(k, n) << step;
    reached.push_back(k);
  }
  // One counted step per utterance, so k may repeat when several sentences lie in one chunk: 1, 1,
  // 2, 3 is in order.
  EXPECT_EQ(reached.size(), sent.size());
  EXPECT_TRUE(std::is_sorted(reached.begin(), reached.end()));
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(reached.back(), chunks);
}

// The path is never created. The queue still accepts the job, and the missing file only shows when
// the job runs.
TEST_F(TranscriptionJobEndToEnd, AJobWhoseFileVanishedFailsWithTheDecodeError) {
  const fs::path gone = root.root() / "gone.wav";
  start();
  ASSERT_TRUE(automation::enqueue_job(*queue, job_for(gone, "job-gone")).accepted());
  const auto done = finished("job-gone", 60s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, records::JobStatus::failed);
  ASSERT_TRUE(done->error);
  // The loader's own words after the prefix, as the user reads them.
  auto loaded = audio::load_audio_file(gone);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(*done->error, "Decode error: " + core::app_error_to_string(std::move(loaded.error())));
  // A recording that can't be decoded leaves nothing behind, neither an item nor a segments file.
  EXPECT_TRUE(state::history_list_items(*state->history_store->acquire()).empty());
  EXPECT_FALSE(fs::exists(root.root() / "gone.transcription-segments.json"));
}

// A summary whose language model was never downloaded: the step fails, the transcript stays.
TEST_F(TranscriptionJobEndToEnd, ASummaryWithoutItsModelKeepsTheTranscriptAsTheItem) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const fs::path wav = root.root() / "nomodel.wav";
  write_wav(wav, speech.samples, static_cast<std::uint32_t>(speech.sample_rate));
  state->prefs_general->acquire()->performance_profile = "advanced";
  start();
  auto job = job_for(wav, "job-nomodel");
  // This id asks for a summary after the transcription.
  job.llm_shortcut_id = "core-summarize";
  ASSERT_TRUE(automation::enqueue_job(*queue, job).accepted());
  const auto done = finished("job-nomodel");
  ASSERT_TRUE(done);
  // The job as a whole counts as failed although its transcript is stored: the item below has the
  // job's id and the full text, and only its postprocessing status tells of the failure.
  EXPECT_EQ(done->status, records::JobStatus::failed);
  ASSERT_TRUE(done->error);
  // Just the start is compared, as the rest of the message depends on the model's path.
  EXPECT_TRUE(done->error->starts_with("LLM model file not found: ")) << *done->error;
  const auto items = state::history_list_items(*state->history_store->acquire());
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items.front().id, "job-nomodel");
  EXPECT_NE(items.front().text.find("coffee"), std::string::npos) << items.front().text;
  EXPECT_EQ(items.front().postprocessing_status, records::PostprocessingStatus::failed);
  EXPECT_FALSE(fs::exists(root.root() / "nomodel.summary.json"));
}

// Unlike a failed summary, a diarization model that can't be fetched does not fail the job: it
// completes with the plain transcript and a log line.
TEST_F(TranscriptionJobEndToEnd, WithoutTheDiarizationModelTheTranscriptIsKeptWithoutSpeakers) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const fs::path wav = root.root() / "nodiar.wav";
  write_wav(wav, speech.samples, static_cast<std::uint32_t>(speech.sample_rate));
  auto env = jobs::default_job_environment();
  // Hands the folder straight back, so nothing is downloaded and the job gets as far as the model
  // step, which fails below.
  env.ensure_runtime = [](core::EventSink&, const fs::path& folder) -> core::Result<fs::path> { return folder; };
  env.ensure_model = [](core::EventSink&, const fs::path&) -> core::Result<fs::path> {
    return std::unexpected(core::AppError::transcription("Failed to download model: HTTP 404 Not Found"));
  };
  start(std::move(env));
  // In place before the job is enqueued, so the lines logged by its run are caught.
  kt::ScopedLogCapture log;
  auto job = job_for(wav, "job-nodiar");
  job.enable_diarization = true;
  ASSERT_TRUE(automation::enqueue_job(*queue, job).accepted());
  const auto done = finished("job-nodiar");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, records::JobStatus::completed) << done->error.value_or("");
  // The message's start and end are matched apart, because the error's own text stands between
  // them.
  EXPECT_EQ(log.matching("[QUEUE] Diarization model download failed: ").size(), 1U);
  EXPECT_EQ(log.matching(". Skipping diarization.").size(), 1U);
  const auto items = state::history_list_items(*state->history_store->acquire());
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items.front().text.find("SPEAKER_"), std::string::npos);
  EXPECT_NE(items.front().text.find("coffee"), std::string::npos) << items.front().text;
  // No artifact list at all, rather than an empty one, when there are no speakers.
  EXPECT_FALSE(items.front().artifact_paths);
  EXPECT_FALSE(fs::exists(root.root() / "nodiar.diarized.json"));
}

// The small diarization model of the diarizer's own tests, written by the script in their
// source (read out of it, so that both use one model): the real model's tensor names and
// shapes, speakers told apart by low against high frequencies.
std::optional<fs::path> generated_diarization_model(const fs::path& dir) {
  // Empty when the script can't be found in the diarizer tests' source; the caller turns that into
  // a test failure.
  const auto script = kelvra::testing::diarizer_test_model_script(KELVRA_TEST_SOURCE_DIR);
  if (!script) return std::nullopt;
  return kelvra::testing::write_onnx_model(dir, KELVRA_TEST_ONNX_PYTHON, "diar_streaming_sortformer_4spk-v2.1.onnx",
                                           *script);
}

// The job environment over the generated model and the runtime beside the program.
std::optional<jobs::JobEnvironment> environment_with_generated_model(const fs::path& dir) {
  // Failures are added by ADD_FAILURE and an empty result, since gtest's ASSERT macros need a
  // function that returns void; the tests then assert the result.
  const auto generated = generated_diarization_model(dir);
  if (!generated) {
    ADD_FAILURE() << "the diarizer tests' model script did not run";
    return std::nullopt;
  }
  const fs::path library = fs::path(KELVRA_TEST_PROGRAM_DIR) / "libonnxruntime.so.1";
  // The runtime is loaded here, once the model exists, and this is why init_runtime below has
  // nothing left to do.
  if (auto ready = onnx_runtime::init_onnx_runtime_from(library); !ready) {
    ADD_FAILURE() << ready.error().display();
    return std::nullopt;
  }
  auto env = jobs::default_job_environment();
  env.ensure_runtime = [](core::EventSink&, const fs::path& folder) -> core::Result<fs::path> { return folder; };
  // Puts the generated model where the job wants its own. The path is captured by value because
  // the lambda outlives this function, and overwriting lets a second job ask again.
  env.ensure_model = [model = *generated](core::EventSink&, const fs::path& path) -> core::Result<fs::path> {
    std::error_code ec;
    fs::copy_file(model, path, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(core::AppError::other(ec.message()));
    return path;
  };
  env.init_runtime = [](const fs::path&) -> core::Result<void> { return {}; };
  return env;
}

// The whole diarization step on real inference: the transcript carries speaker labels and its
// files are listed in the item.
TEST_F(TranscriptionJobEndToEnd, WithTheGeneratedModelTheJobsTranscriptCarriesSpeakers) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  auto env = environment_with_generated_model(root.root() / "script");
  ASSERT_TRUE(env);
  const fs::path wav = root.root() / "speakers.wav";
  write_wav(wav, speech.samples, static_cast<std::uint32_t>(speech.sample_rate));
  start(std::move(*env));
  auto job = job_for(wav, "job-speakers");
  job.enable_diarization = true;
  ASSERT_TRUE(automation::enqueue_job(*queue, job).accepted());
  const auto done = finished("job-speakers");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, records::JobStatus::completed) << done->error.value_or("");
  const auto items = state::history_list_items(*state->history_store->acquire());
  ASSERT_EQ(items.size(), 1U);
  EXPECT_TRUE(items.front().text.starts_with("[")) << items.front().text;
  EXPECT_NE(items.front().text.find("SPEAKER_"), std::string::npos) << items.front().text;
  EXPECT_NE(items.front().text.find("coffee"), std::string::npos) << items.front().text;
  ASSERT_TRUE(items.front().artifact_paths);
  // Vectors compare element by element, so the order of the three paths counts as well.
  EXPECT_EQ(*items.front().artifact_paths,
            (std::vector<std::string>{(root.root() / "speakers.diarized.json").string(),
                                      (root.root() / "speakers.diarization-debug.json").string(),
                                      (root.root() / "speakers.speaker-turns.txt").string()}));
  // The word timestamps are written beside the recording but are not among the item's artifacts.
  EXPECT_TRUE(fs::exists(root.root() / "speakers.word-timestamps.json"));
}

// Runs two jobs on one recording: a plain transcription, then a reprocess job that adds the
// speakers to the item the first one made.
TEST_F(TranscriptionJobEndToEnd, AStoredRecordingGetsItsSpeakersAfterwardsThroughTheRealRuntime) {
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  auto env = environment_with_generated_model(root.root() / "script");
  ASSERT_TRUE(env);
  const fs::path wav = root.root() / "later.wav";
  write_wav(wav, speech.samples, static_cast<std::uint32_t>(speech.sample_rate));
  start(std::move(*env));

  // First the recording's own transcription, which keeps its segments beside it.
  ASSERT_TRUE(automation::enqueue_job(*queue, job_for(wav, "job-first")).accepted());
  const auto first = finished("job-first");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, records::JobStatus::completed) << first->error.value_or("");
  // The second job builds on this file, so the test goes no further without it.
  ASSERT_TRUE(fs::exists(root.root() / "later.transcription-segments.json"));

  // Built by hand because job_for makes manual jobs; this one is a reprocess job whose source_id
  // names the first job's item.
  records::Job job;
  job.id = "job-speakers";
  job.source_type = records::SourceType::reprocess;
  job.source_id = "job-first";
  job.enable_diarization = true;
  job.file_path = wav.string();
  job.created_at = records::new_job_created_at();
  ASSERT_TRUE(automation::enqueue_job(*queue, job).accepted());
  const auto done = finished("job-speakers");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, records::JobStatus::completed) << done->error.value_or("");

  auto diarized = nlohmann::json::parse(std::ifstream(root.root() / "later.diarized.json"));
  ASSERT_FALSE(diarized["turns"].empty());
  std::string spoken;
  // Four speakers at most, numbered from 0. The text is gathered over all turns, since each word
  // may fall to any speaker.
  for (const auto& turn : diarized["turns"]) {
    EXPECT_LT(turn["speaker"].get<int>(), 4);
    spoken += turn["text"].get<std::string>() + " ";
  }
  for (const char* word : {"meeting", "weather", "coffee"}) EXPECT_NE(spoken.find(word), std::string::npos) << spoken;
  const auto items = state::history_list_items(*state->history_store->acquire());
  // Still one item: the speakers went into the first job's item and no second one was added.
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items.front().postprocessing_status, records::PostprocessingStatus::completed);
  ASSERT_TRUE(items.front().artifact_paths);
  EXPECT_NE(std::find(items.front().artifact_paths->begin(), items.front().artifact_paths->end(),
                      (root.root() / "later.diarized.json").string()),
            items.front().artifact_paths->end());
}

}  // namespace
