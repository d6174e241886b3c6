// File transcription: the command's checks and its saved copy, the thread's passes, events
// and history item, over a scripted recogniser and WAV files written here; the channel probe.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "audio/audio_file.hpp"
#include "commands/file_transcription.hpp"
#include "core/event_names.hpp"
#include "core/tasks.hpp"
#include "file_fixtures.hpp"
#include "json/json.hpp"
#include "live/file_transcription.hpp"
#include "paths/app_paths.hpp"
#include "records/history_item.hpp"
#include "recognizers/transcriber.hpp"
#include "state/history_store.hpp"
#include "state/preferences.hpp"
#include "support/capture_helpers.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

using namespace std::chrono_literals;
using namespace kelvra;
using kelvra::testing::eventually;
using kelvra::testing::ScriptedFinal;

namespace {

// Requests go in through the real command handler, and the outcome is read back from three places:
// the headless shell's event list, the history store and the recordings folder. Only the speech
// engine is scripted. Work continues on another thread after the reply, so a test that starts a
// run must wait before it reads any of the three.
class FileTranscription : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so the transcriber slot receives the
  // same recogniser object that the test scripts and inspects. Replacing the recogniser later
  // means putting a new Transcriber in the slot as well, since the old one keeps its own pointer.
  FileTranscription() {
    app_state::AppStateSources sources;
    sources.history = state::history_load;
    state = app_state::AppState::create(std::move(sources));
    shell->state().manage(state);
    *state->transcriber->acquire() = std::make_shared<recognizers::Transcriber>(recognizers::ModelInfo{}, recognizer);
  }

  std::filesystem::path wav(const std::string& name, const std::vector<float>& frames, std::uint16_t channels) {
    const auto path = root.root() / name;
    kelvra::testing::write_wav(path, frames, channels);
    return path;
  }

  // An explicit extra replaces the default object as a whole, it is not merged with it: a caller
  // that passes only a language would send no "separateChannels" at all. The path is written last
  // and so wins over one in extra.
  kelvra::testing::HandlerReply transcribe(const std::filesystem::path& path, nlohmann::json extra = {{"separateChannels", true}}) {
    nlohmann::json args = extra;
    args["path"] = path.string();
    return kelvra::testing::call_handler(&commands::h_transcribe_file, shell, "transcribe_file", args);
  }

  // "event payload" lines of the file-transcription events, in order.
  std::vector<std::string> file_events() const {
    // Payloads are JSON text, so a string shows up with its quotes and an empty payload as null;
    // the expected lines below are spelled that way.
    std::vector<std::string> out;
    for (const auto& e : shell->events())
      if (e.event.starts_with("file-transcription-") || e.event == "history-updated") out.push_back(e.event + " " + e.payload);
    return out;
  }
  // A run ends in one of two ways, a stored item or an error event. The search covers the whole
  // event list, so in a test with several runs an earlier ending satisfies it at once unless the
  // events were cleared in between.
  bool finished() const {
    for (const auto& e : shell->events())
      if (e.event == "history-updated" || e.event == kelvra::events::kFileTranscriptionError) return true;
    return false;
  }
  // The lock taken here lives until the end of the return expression, long enough for the list to
  // be built, and is released before the caller looks at the items.
  std::vector<records::HistoryItem> history() { return state::history_list_items(*state->history_store->acquire()); }
  std::vector<std::filesystem::path> copies() const {
    std::vector<std::filesystem::path> out;
    const auto folder = paths::app_data_dir() / "recordings";
    // A folder that was never created counts as no copies; directory_iterator would throw on it.
    if (!std::filesystem::is_directory(folder)) return out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path());
    return out;
  }

  // Declared first, so the data folder exists before the shell and the state are made and goes
  // only after they are destroyed.
  kelvra::testing::TempDataRoot root;
  std::shared_ptr<shell::headless::HeadlessShell> shell = shell::headless::HeadlessShell::create();
  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<kelvra::testing::ScriptedRecognizer> recognizer = std::make_shared<kelvra::testing::ScriptedRecognizer>();
};

TEST_F(FileTranscription, AStereoFileWithSeparateChannelsIsTranscribedChannelByChannelIntoOneHistoryItem) {
  // Channel 1 says "alpha" at 1.0 s and "gamma" at 3.0 s, channel 2 "beta" at 1.0 s and
  // "delta" at 2.0 s: sorted by start, equal starts keep channel 1 first.
  recognizer->passes = {{{3, ScriptedFinal{"alpha", {1.0}}}, {20, ScriptedFinal{"gamma", {3.0}}}},
                        {{5, ScriptedFinal{"beta", {1.0}}}, {12, ScriptedFinal{"delta", {2.0}}}}};
  // The two amplitudes tell the channels apart later: a sine of amplitude 0.5 has an RMS of about
  // 0.354 and one of 0.1 about 0.071, far more than the tolerance of 0.01 apart.
  const auto file = wav("call.wav", kelvra::testing::tones(3.0, {0.5F, 0.1F}), 2);
  const auto reply = transcribe(file, {{"separateChannels", true}});  // no "language": the same as any
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, "\"Transcription started\"");
  // The reply only says that the work was started, so the passes, events and history may be read
  // only after this wait.
  ASSERT_TRUE(eventually([&] { return finished(); }));

  const auto seen = recognizer->seen();
  ASSERT_EQ(seen.size(), 2u);
  // 3.0 s at 16 kHz is 48000 samples: a pass gets one channel's samples, not the 96000 interleaved
  // ones.
  EXPECT_EQ(seen[0].size(), 48000u);
  EXPECT_NEAR(kelvra::testing::rms(seen[0]), 0.5 / std::sqrt(2.0), 0.01);  // the left channel
  EXPECT_NEAR(kelvra::testing::rms(seen[1]), 0.1 / std::sqrt(2.0), 0.01);  // the right channel

  const auto events = file_events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), "file-transcription-status \"Processing Channel 1 (Left)...\"");
  const auto second = std::find(events.begin(), events.end(), "file-transcription-status \"Processing Channel 2 (Right)...\"");
  ASSERT_NE(second, events.end());
  // The second status event splits the progress values into the two passes. The first pass reports
  // within the lower half and the second from 0.5 up, so the bar does not jump back when the
  // channel changes.
  std::vector<double> before, after;
  for (auto it = events.begin(); it != events.end(); ++it) {
    // The name is matched with its trailing space, and the number is what follows that space:
    // "file-transcription-progress 0.25" gives 0.25.
    if (!it->starts_with("file-transcription-progress ")) continue;
    (it < second ? before : after).push_back(std::stod(it->substr(it->find(' ') + 1)));
  }
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  for (double p : before) EXPECT_LT(p, 0.5);
  for (double p : after) {
    EXPECT_GE(p, 0.5);
    // Progress stays below 1.0 even at the end; completion is told by its own event.
    EXPECT_LT(p, 1.0);
  }
  EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));

  const auto items = history();
  ASSERT_EQ(items.size(), 1u);
  const auto& item = items.front();
  // Each channel's words under its channel, in the order they were said.
  EXPECT_EQ(item.text, "Channel 1: alpha\nChannel 2: beta delta\nChannel 1: gamma");
  // The dots are added even when the preview already holds the whole text.
  EXPECT_EQ(item.preview, item.text + "...");
  EXPECT_EQ(item.type, "file_upload");
  EXPECT_FALSE(item.source_app);
  EXPECT_FALSE(item.keep_audio);
  EXPECT_EQ(item.postprocessing_status, records::PostprocessingStatus::none);
  ASSERT_TRUE(item.duration_sec);
  // The duration counts frames, not samples: 96000 samples over 2 channels at 16 kHz are 3 s, not
  // 6.
  EXPECT_FLOAT_EQ(*item.duration_sec, 3.0F);
  ASSERT_TRUE(item.audio_paths);
  ASSERT_EQ(item.audio_paths->size(), 1u);
  // The order matters to this test's wait: finished() looks for "history-updated", so by then the
  // completion event with the item's id is already in the list.
  EXPECT_EQ(events[events.size() - 2], "file-transcription-complete \"" + item.id + "\"");
  EXPECT_EQ(events.back(), "history-updated null");

  const std::filesystem::path copy = item.audio_paths->front();
  EXPECT_EQ(copy.parent_path(), paths::app_data_dir() / "recordings");
  EXPECT_TRUE(copy.filename().string().starts_with("file_upload_"));
  EXPECT_EQ(copy.extension(), ".ogg");
  // Decoding the copy shows that it is real audio and that both channels were kept, although the
  // passes ran on them separately.
  auto decoded = audio::load_audio_file(copy);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->channels, 2u);
}

// How many passes a file gets, what they see and what the copy holds.
TEST_F(FileTranscription, OtherFilesGetOneMonoPassAndACopyOfTheirLength) {
  struct Case {
    std::string name;
    std::vector<float> amplitudes;
    bool separate;
    double pass_rms;  // of the one pass
    std::uint32_t copy_channels;
  };
  // The numbers follow from the mean over the channels: (0.5 + 0.1) / 2 = 0.3 and (0.6 + 0.0 +
  // 0.3) / 3 = 0.3. The flag splits only two-channel files, so one and three channels still get a
  // single pass.
  const std::vector<Case> cases = {
      {"stereo without the flag: the mean of both", {0.5F, 0.1F}, false, 0.3 / std::sqrt(2.0), 2},
      {"mono with the flag", {0.4F}, true, 0.4 / std::sqrt(2.0), 1},
      {"three channels with the flag", {0.6F, 0.0F, 0.3F}, true, 0.3 / std::sqrt(2.0), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, finished() would see the previous case's "history-updated" and return before
    // the new run is done, and the first event checked below would be the old one.
    shell->clear_events();
    // A fresh recogniser starts with no recorded passes, so the count of one below belongs to this
    // case alone. It has no script either, which is why the stored text is empty.
    recognizer = std::make_shared<kelvra::testing::ScriptedRecognizer>();
    *state->transcriber->acquire() = std::make_shared<recognizers::Transcriber>(recognizers::ModelInfo{}, recognizer);
    const auto file = wav("in.wav", kelvra::testing::tones(2.0, c.amplitudes), static_cast<std::uint16_t>(c.amplitudes.size()));
    // A null language is sent here where the first test leaves the key out; both are accepted.
    const auto reply = transcribe(file, {{"separateChannels", c.separate}, {"language", nullptr}});
    ASSERT_TRUE(reply.ok) << reply.json;
    ASSERT_TRUE(eventually([&] { return finished(); }));
    const auto seen = recognizer->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size(), 32000u);
    EXPECT_NEAR(kelvra::testing::rms(seen[0]), c.pass_rms, 0.01);
    EXPECT_EQ(file_events().front(), "file-transcription-status \"Processing Audio...\"");

    // The cases share one history, so the checks rely on the newest item being at the front.
    const auto item = history().front();
    EXPECT_EQ(item.text, "");
    EXPECT_EQ(item.preview, "...");
    EXPECT_FLOAT_EQ(item.duration_sec.value_or(0), 2.0F);
    auto copy = audio::load_audio_file(item.audio_paths->front());
    ASSERT_TRUE(copy) << copy.error().display();
    ASSERT_EQ(copy->channels, c.copy_channels);
    // As long as the file (within the codec's few milliseconds), whatever its channel count.
    const std::size_t frames = copy->samples.size() / copy->channels;
    // The file has 32000 frames, and the range allows 400 either way, 25 ms. Three-channel samples
    // wrongly taken as stereo would give 96000 / 2 = 48000 frames and fall outside.
    EXPECT_GE(frames, 31600u);
    EXPECT_LE(frames, 32400u);
    // Both sides of the stereo copy must carry the mean of the three channels. Keeping just the
    // first two would give amplitudes of 0.6 and 0.0 instead of 0.3 on both.
    if (c.amplitudes.size() > 2) {
      std::vector<float> left, right;
      // Samples are interleaved, left then right, so the loop steps by whole frames and stops
      // before a lone last sample.
      for (std::size_t i = 0; i + 1 < copy->samples.size(); i += 2) {
        left.push_back(copy->samples[i]);
        right.push_back(copy->samples[i + 1]);
      }
      EXPECT_NEAR(kelvra::testing::rms(left), 0.3 / std::sqrt(2.0), 0.03);
      EXPECT_NEAR(kelvra::testing::rms(right), 0.3 / std::sqrt(2.0), 0.03);
    }
  }
}

// The steps run in a fixed order: arguments, active modes, decoding, the copy, then the
// transcriber. A failure before the copy must leave no file behind, and one after it must remove
// the file again.
TEST_F(FileTranscription, RefusalsComeBeforeAnythingRunsAndAMissingTranscriberAfterTheCopy) {
  const auto file = wav("in.wav", kelvra::testing::tones(0.5, {0.3F}), 1);
  *state->meeting_mode_active->acquire() = true;
  auto reply = transcribe(file);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, "\"Cannot transcribe file while Meeting Mode is active.\"");
  *state->meeting_mode_active->acquire() = false;
  *state->typing_active->acquire() = true;
  reply = transcribe(file);
  EXPECT_EQ(reply.json, "\"Cannot transcribe file while Dictation Mode is active.\"");
  *state->typing_active->acquire() = false;
  EXPECT_TRUE(copies().empty());

  // The extension promises audio but the content is plain text, so the refusal has to come from
  // decoding and not from the name.
  const auto text = root.root() / "notes.wav";
  std::ofstream(text) << "this is not audio at all, only a few words of text\n";
  reply = transcribe(text);
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.json.starts_with("\"Failed to decode file: ")) << reply.json;
  EXPECT_TRUE(copies().empty());
  // A folder is no file to read, and nothing is copied for it.
  reply = transcribe(root.root());
  EXPECT_TRUE(reply.json.starts_with("\"Failed to decode file: Not a regular file: ")) << reply.json;
  EXPECT_TRUE(copies().empty());

  // The copy made before the transcriber is found missing goes again.
  *state->transcriber->acquire() = nullptr;
  reply = transcribe(file);
  EXPECT_EQ(reply.json, "\"Transcriber model not loaded. Please select a model.\"");
  EXPECT_TRUE(copies().empty());

  // Calls the handler directly because transcribe() would supply the flag by default. The
  // transcriber slot is still empty here, so getting the argument error shows that arguments are
  // checked first.
  reply = kelvra::testing::call_handler(&commands::h_transcribe_file, shell, "transcribe_file", {{"path", file.string()}});
  EXPECT_EQ(reply.json,
            "\"invalid args `separateChannels` for command `transcribe_file`: command transcribe_file missing required "
            "key separateChannels\"");
  EXPECT_TRUE(copies().empty());
  // A refusal travels in the reply alone: no status, progress or error event is sent for it.
  EXPECT_TRUE(file_events().empty());
  EXPECT_TRUE(history().empty());
}

// With the offline setting on and no offline model to be found, the command fails after the
// copy (which goes again) instead of falling back to the loaded transcriber: whether the
// override is unset, names no file, or is a model of another language with no registry model
// of the active language to stand in.
TEST_F(FileTranscription, TheOfflineSettingWithoutAnOfflineModelFailsAndKeepsNothing) {
  const auto file = wav("in.wav", kelvra::testing::tones(0.5, {0.3F}), 1);
  // The German model has its metadata and a voice detection model beside it, so its language is
  // what sets this override apart from the one naming no file.
  const auto german = root.root() / "german" / "offline-de.data";
  std::filesystem::create_directories(german.parent_path());
  std::ofstream(german) << "model";
  std::ofstream(root.root() / "german" / "offline-de.meta.json") << R"({"language": "de"})";
  std::ofstream(root.root() / "german" / "silero_vad.onnx") << "vad";
  const std::string expected =
      "No offline model for the language 'EN' was found. Download the offline model, or turn off \"Files with the "
      "offline model\" in the settings.";
  for (const std::string& override_path : {std::string(), (root.root() / "gone.data").string(), german.string()}) {
    SCOPED_TRACE(override_path);
    {
      // The inner block releases the preferences before the command runs; holding them across the
      // call could block the code that reads them.
      auto general = state->prefs_general->acquire();
      general->use_offline_model_for_file_upload = true;
      general->offline_model_path_override = override_path;
    }
    const auto reply = transcribe(file);
    EXPECT_FALSE(reply.ok);
    // The message contains quotes, which the JSON reply escapes, so it is parsed before the
    // comparison.
    EXPECT_EQ(nlohmann::json::parse(reply.json), expected) << reply.json;
    EXPECT_TRUE(copies().empty());
  }
  // That nothing happens cannot be waited for. The pause gives a run started by mistake time to
  // send an event before the lists are checked; the loaded scripted transcriber would let such a
  // run succeed.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(file_events().empty());
  EXPECT_TRUE(history().empty());
}

// Calls the run itself on the test's own thread, without the command and its checks. When it
// returns the run is over, so no waiting is needed.
TEST_F(FileTranscription, AFailingRunReportsItsErrorOnceTheTranscriberIsFreeAndStoresNothing) {
  auto audio = std::make_shared<audio::DecodedAudio>();
  audio->samples = kelvra::testing::tones(1.0, {0.2F, 0.2F});
  audio->channels = 2;
  struct Case {
    std::string name;
    bool lose_transcriber;
    std::string error;
  };
  // The first case finds an empty slot when the run begins. In the second the first channel yields
  // "kept" and the second fails: the text already recognised must be dropped, not stored as half a
  // transcript.
  for (const Case& c : {Case{"model unloaded after the check", true, "Transcriber lost"},
                        Case{"the second pass fails", false, "engine gave up"}}) {
    SCOPED_TRACE(c.name);
    shell->clear_events();
    recognizer = std::make_shared<kelvra::testing::ScriptedRecognizer>();
    recognizer->passes = {{{2, ScriptedFinal{"kept", {0.2}}}}};
    // Passes are counted from 0, so 1 is the second channel.
    recognizer->fail_pass.emplace(1, "engine gave up");
    *state->transcriber->acquire() =
        c.lose_transcriber ? nullptr : std::make_shared<recognizers::Transcriber>(recognizers::ModelInfo{}, recognizer);
    const auto copy = root.root() / "copy.ogg";
    { std::ofstream(copy) << "the saved copy"; }
    // Two channels together with the true flag are what lead to a second pass, which the second
    // case needs in order to fail.
    live::run_file_transcription({shell, audio, copy, true, state->transcriber, state->history_store, std::nullopt, std::nullopt});
    EXPECT_FALSE(std::filesystem::exists(copy)) << "no item points at the copy";
    const auto events = file_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "file-transcription-error \"" + c.error + "\"");
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("file-transcription-complete"); }), 0);
    EXPECT_TRUE(history().empty());
    // A lock still held after the return would make try_acquire come back empty, and the next file
    // would wait for it without end.
    EXPECT_TRUE(state->transcriber->try_acquire().has_value());
  }
}

// An exception inside the run ends it as a failure does: the page hears of it, nothing is stored.
TEST_F(FileTranscription, AnExceptionInTheRunIsReportedAsItsError) {
  const auto file = wav("short.wav", kelvra::testing::tones(0.5, {0.3F}), 1);
  recognizer->throw_pass.emplace(0, "the engine threw");
  ASSERT_TRUE(transcribe(file).ok);
  ASSERT_TRUE(eventually([&] { return finished(); }));
  const auto events = file_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "file-transcription-error \"the engine threw\"");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("history-updated"); }), 0);
  EXPECT_TRUE(history().empty());
  // There is no extra wait here, so the copy must already be gone when the error event is sent.
  EXPECT_TRUE(copies().empty()) << "no item points at the copy";

  // The transcriber it held is not left poisoned: the next file is transcribed.
  EXPECT_FALSE(state->transcriber->poisoned());
  recognizer->throw_pass.reset();
  ASSERT_TRUE(transcribe(wav("next.wav", kelvra::testing::tones(0.5, {0.3F}), 1)).ok);
  // finished() is no use here: the error event of the first run is still in the list and would
  // satisfy it at once. Only the second run can add "history-updated".
  ASSERT_TRUE(eventually([&] {
    const auto& events = shell->events();
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.event == "history-updated"; });
  }));
  EXPECT_EQ(history().size(), 1U);
}

// While one file holds the transcriber, further requests wait for it off the runtime's
// workers: more of them than there are workers still leave the runtime free for other work.
TEST_F(FileTranscription, RequestsWaitingForTheTranscriberLeaveTheRuntimeWorkersFree) {
  const auto file = wav("short.wav", kelvra::testing::tones(0.2, {0.3F}), 1);
  // The gate is closed before the first request, so that run stops inside its pass while holding
  // the transcriber.
  recognizer->close_gate();
  ASSERT_TRUE(transcribe(file).ok);
  // The other requests may start only after this, otherwise one of them could take the transcriber
  // first.
  ASSERT_TRUE(eventually([&] { return recognizer->waiting_at_gate(); }));

  // hardware_concurrency may return 0, hence the lower bound of 2. That gives 2 * 2 + 2 = 6
  // requests at least, and 18 on a machine with 8 threads, more than one for each worker.
  const unsigned waiting = 2 * std::max(2u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::future<kelvra::testing::HandlerReply>> later;
  for (unsigned i = 0; i < waiting; ++i)
    later.push_back(std::async(std::launch::async, [&] { return transcribe(file); }));
  // Every copy is written just before its request looks at the transcriber.
  ASSERT_TRUE(eventually([&] { return copies().size() == waiting + 1; }, 60s));
  // Allows the requests to get from the written copy to waiting for the transcriber.
  std::this_thread::sleep_for(300ms);
  // This task needs nothing but a worker to run on. If the waiting requests held all of them, it
  // would not start and the wait below would end empty after 5 s.
  auto other = core::spawn([]() -> core::Task<int> { co_return 7; });
  const auto done = other.wait_for(5s);
  ASSERT_TRUE(done.has_value()) << "a runtime worker was blocked";
  EXPECT_EQ(done->value(), 7);

  // The gate must open before the futures are read: the requests answer only once they get the
  // transcriber, so get() would block the test otherwise.
  recognizer->open_gate();
  for (auto& f : later) EXPECT_TRUE(f.get().ok);
  // The replies only confirm the start. The items follow one by one as the transcriber passes from
  // run to run, and the extra one is the file that held the gate.
  ASSERT_TRUE(eventually([&] { return history().size() == waiting + 1; }, 60s));
}

TEST(CheckFileChannels, CountsTheChannelsOfTheFirstAudioTrack) {
  kelvra::testing::TempDir dir;
  // The outer value() unwraps the spawned task's own result; what remains is the command's answer,
  // a channel count or an error text.
  const auto channels = [](const std::filesystem::path& p) {
    return core::spawn([p]() { return commands::check_file_channels(p); }).wait().value();
  };
  for (std::uint16_t n : {1, 2, 3}) {
    const auto path = dir.path() / ("c" + std::to_string(n) + ".wav");
    // The samples are interleaved, so 1600 * n of them are 1600 frames whatever the channel count:
    // 4800 samples for three channels.
    kelvra::testing::write_wav(path, std::vector<float>(1600u * n, 0.1F), n);
    EXPECT_EQ(channels(path), n);
  }
  const auto text = dir.path() / "text.wav";
  std::ofstream(text) << "plain words, no audio";
  auto refused = channels(text);
  ASSERT_FALSE(refused);
  // The decoder's own text, as the page shows it.
  EXPECT_FALSE(refused.error().empty());
  EXPECT_FALSE(refused.error().starts_with("Audio error")) << refused.error();
  auto missing = channels(dir.path() / "absent.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  auto shell = shell::headless::HeadlessShell::create();
  // The same check through the handler, on the two-channel file left by the loop: the reply is a
  // bare JSON number.
  const auto reply = kelvra::testing::call_handler(&commands::h_check_file_channels, shell, "check_file_channels",
                                                   {{"path", (dir.path() / "c2.wav").string()}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.json, "2");
}

}  // namespace
