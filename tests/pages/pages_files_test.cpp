// The file transcription view with the real speech engine: festival's speech written as WAV
// files by the test, chosen in the open dialog or dropped on the window, transcribed with the
// progress bar following the core, and the result opened in the transcript view.

#include <fstream>
#include <set>
#include <thread>

#include "file_fixtures.hpp"
#include "pages_speech.hpp"

using namespace kelvra::pages_test;

namespace {

namespace kt = kelvra::testing;

// A drop on the page of a file manager's list of addresses.
void drop(const std::string& uri_list) {
  run("const dt = new DataTransfer(); dt.setData('text/uri-list', " + nlohmann::json(uri_list).dump() + ");"
      "document.querySelector('.drop-zone').dispatchEvent(new DragEvent('drop', "
      "{dataTransfer: dt, bubbles: true, cancelable: true}));");
}

// Records, inside the page, the bar's value after each progress event the page handled (the
// page's own listener runs first) and every status line shown: the events come faster than
// the test could look.
void record_progress() {
  run("window.__bar = []; window.__status = [];"
      "const bar = () => document.querySelector('.file-progress-bar');"
      "window.__stopBar = Kelvra.on('file-transcription-progress', function () {"
      "  const b = bar(); if (b) window.__bar.push(b.value); });"
      "window.__stopStatus = Kelvra.on('file-transcription-status', function () {"
      "  const s = document.querySelector('.file-status'); if (s) window.__status.push(s.textContent); });");
}
void stop_recording() { run("window.__stopBar(); window.__stopStatus();"); }

std::vector<double> bar_values() {
  auto seen = nlohmann::json::parse(eval("main", "window.__bar || []"), nullptr, false);
  std::vector<double> out;
  if (seen.is_array())
    for (const auto& v : seen) out.push_back(v.get<double>());
  return out;
}

void delete_uploads() {
  for (const auto& item : kelvra::state::history_list_items(*g_state->history_store->acquire()))
    if (item.type == "file_upload") (void)commands::delete_history_item(*g_state->history_store, item.id);
}

const std::string kTranscript = "document.querySelector('.transcript') ? document.querySelector('.transcript').textContent : ''";

TEST(PagesFiles, ADroppedWavIsTranscribedWithARisingBarAndOpens) {
  set_first_run_completed(true);
  ASSERT_TRUE(load_transcriber());
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const fs::path wav = kelvra::paths::app_data_dir() / "sentences.wav";
  kt::write_wav(wav, speech.samples, 1, static_cast<std::uint32_t>(speech.sample_rate));

  open_main();
  run("document.querySelector('[data-nav=files]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"files\""));
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.action", "\"choose-file\""));

  // The open dialog; cancelled, it leaves nothing chosen and says nothing.
  const auto before = visible_windows();
  run("document.querySelector('[data-action=choose-file]').click();");
  const std::string dialog = new_window(before);
  ASSERT_FALSE(dialog.empty()) << "no open dialog";
  type_into(dialog, "key Escape");
  for (int i = 0; i < 50 && visible_windows().count(dialog); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(visible_windows().count(dialog));
  EXPECT_TRUE(yields("main", "document.querySelector('.file-chosen').hidden + ':' + "
                     "document.querySelector('[data-state=file-error]').textContent", "\"true:\""));

  // A file manager's drop.
  drop("file://" + wav.string());
  ASSERT_TRUE(yields("main", "document.querySelector('.file-name').textContent", "\"sentences.wav\""));
  EXPECT_TRUE(yields("main", "document.querySelector('.file-kind').textContent", "\"(mono)\""));
  EXPECT_TRUE(yields("main", "document.querySelector('.separate-channels').hidden", "true"))
      << "one channel: nothing to separate";
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.action", "\"transcribe\""));
  screenshot("files-chosen");

  record_progress();
  run("document.querySelector('[data-action=transcribe]').click();");
  EXPECT_TRUE(yields("main", "document.querySelector('.file-progress').hidden", "false"));
  // A look at the bar on its way.
  if (yields("main", "(window.__bar || []).some(v => v > 0.2)", "true", 120s)) screenshot("files-progress");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\"", 180s))
      << eval("main", "document.querySelector('[role=alert]') && document.querySelector('[role=alert]').textContent");
  stop_recording();

  const auto values = bar_values();
  ASSERT_GE(values.size(), 3u) << "the bar moved fewer than three times";
  EXPECT_LT(values.front(), 0.5);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_GT(values.back(), values.front());
  EXPECT_TRUE(yields("main", "window.__status.includes('Transcribing…')", "true"));

  for (const std::string word : {"meeting", "report", "weather", "coffee"})
    EXPECT_TRUE(yields("main", "(" + kTranscript + ").includes('" + word + "')", "true")) << word << ": " << eval("main", kTranscript);
  // The item is a file's, said in words.
  EXPECT_TRUE(yields("main", "document.querySelector('.view > p.muted').textContent.startsWith('file · ')", "true"));
  screenshot("files-result");
  delete_uploads();
  unload_transcriber();
}

TEST(PagesFiles, ADroppedStereoFileOffersSeparateChannelsAndBadDropsSaySo) {
  set_first_run_completed(true);
  ASSERT_TRUE(load_transcriber());
  const fs::path folder = kelvra::paths::app_data_dir() / "dropped files";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "not audio";

  // A recorded call: the first sentence on the left channel, the third on the right.
  const auto& rec = kt::spoken_sentences(1.0);
  ASSERT_FALSE(rec.samples.empty());
  const auto frame = [&](double t) { return static_cast<std::size_t>(t * rec.sample_rate); };
  const std::size_t end = std::min(rec.samples.size(), frame(rec.sentences.at(2).end + 0.5));
  std::vector<float> stereo(end * 2, 0.0F);
  for (std::size_t i = 0; i < end; ++i) {
    if (i >= frame(rec.sentences[0].start - 0.2) && i < frame(rec.sentences[0].end + 0.3)) stereo[2 * i] = rec.samples[i];
    if (i >= frame(rec.sentences[2].start - 0.2) && i < frame(rec.sentences[2].end + 0.3)) stereo[2 * i + 1] = rec.samples[i];
  }
  const fs::path call = folder / "call recording.wav";
  kt::write_wav(call, stereo, 2, static_cast<std::uint32_t>(rec.sample_rate));

  open_main();
  run("document.querySelector('[data-nav=files]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"files\""));
  const std::string error = "document.querySelector('[data-state=file-error]').textContent";

  struct BadDrop {
    std::string uris, error_start;
  };
  for (const auto& c : {BadDrop{"https://example.com/talk.wav", "The window was not told where the dropped file is."},
                        BadDrop{"file://" + (folder / "notes.txt").string(), "This file cannot be read as audio: "}}) {
    SCOPED_TRACE(c.uris);
    drop(c.uris);
    EXPECT_TRUE(yields("main", error + ".startsWith(" + nlohmann::json(c.error_start).dump() + ")", "true")) << eval("main", error);
  }
  // The decoder's own words stay beneath the sentence, not in it.
  EXPECT_TRUE(yields("main", "/error|Invalid data|ffmpeg/i.test(" + error + ")", "false")) << eval("main", error);
  EXPECT_TRUE(yields("main", "document.querySelector('[data-state=file-error-detail]').textContent.length > 0", "true"));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-action=transcribe]').closest('[hidden]') !== null", "true"))
      << "nothing to transcribe after a bad drop";

  // The address of a file manager's drop, with its space escaped; a comment line first.
  drop("# from the file manager\r\nfile://" + folder.string() + "/call%20recording.wav\r\n");
  ASSERT_TRUE(yields("main", "document.querySelector('.file-name').textContent", "\"call recording.wav\""));
  EXPECT_TRUE(yields("main", "document.querySelector('.file-kind').textContent", "\"(stereo, 2 channels)\""));
  EXPECT_TRUE(yields("main", error, "\"\"")) << "the earlier error is gone";
  ASSERT_TRUE(yields("main", "document.querySelector('.separate-channels').hidden", "false"));
  run("document.querySelector('[data-key=separate-channels]').click();");
  screenshot("files-stereo");

  record_progress();
  run("document.querySelector('[data-action=transcribe]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\"", 180s)) << eval("main", error);
  stop_recording();
  EXPECT_TRUE(yields("main",
                     "['Transcribing the left channel (1 of 2)…', 'Transcribing the right channel (2 of 2)…']"
                     ".every(s => window.__status.includes(s))",
                     "true"))
      << eval("main", "JSON.stringify(window.__status)");
  for (const std::string word : {"thirty", "weather"})
    EXPECT_TRUE(yields("main", "(" + kTranscript + ").includes('" + word + "')", "true")) << word << ": " << eval("main", kTranscript);
  delete_uploads();
  unload_transcriber();
}

// "Files with the offline model" turned on in the settings: without an offline model the view
// says so, and with "Offline model file" naming one (the built-in model laid out as the offline
// model, its voice-activity file beside it) a chosen WAV is transcribed by it, with no
// transcriber loaded for the streaming way.
TEST(PagesFiles, WithFilesWithTheOfflineModelOnTheOfflineModelTranscribes) {
  set_first_run_completed(true);
  ASSERT_TRUE(select_speech_model());
  unload_transcriber();
  const auto model = kelvra::speech_engine::install_default_model(kelvra::paths::app_paths().models_dir);
  ASSERT_TRUE(model) << model.error();
  const fs::path vad = model->parent_path() / "silero_vad.onnx";
  std::ofstream(vad) << "vad";
  const auto& speech = kt::spoken_sentences();
  ASSERT_FALSE(speech.samples.empty());
  const fs::path wav = kelvra::paths::app_data_dir() / "offline sentences.wav";
  kt::write_wav(wav, speech.samples, 1, static_cast<std::uint32_t>(speech.sample_rate));

  open_main();
  const auto set = [](const std::string& key, const std::string& change) {
    run("document.querySelector('[data-nav=settings]').click();");
    ASSERT_TRUE(yields("main", "document.querySelectorAll('.setting').length > 40", "true"));
    run("const c = document.getElementById('setting-" + key + "'); " + change);
    ASSERT_TRUE(yields("main", "document.querySelector('[data-note-for=\"" + key + "\"]').textContent", "\"Saved\""));
  };
  const auto transcribe = [] {
    run("document.querySelector('[data-nav=files]').click();");
    ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"files\""));
    drop("file://" + kelvra::paths::app_data_dir().string() + "/offline%20sentences.wav");
    ASSERT_TRUE(yields("main", "document.querySelector('.file-name').textContent", "\"offline sentences.wav\""));
    // Once its channels are known, the file may be transcribed.
    ASSERT_TRUE(yields("main", "document.querySelector('[data-state=ready] [data-action=transcribe]') !== null", "true"));
    run("document.querySelector('[data-action=transcribe]').click();");
  };
  set("useOfflineModelForFileUpload", "c.click();");
  EXPECT_TRUE(g_state->prefs_general->acquire()->use_offline_model_for_file_upload);
  ASSERT_EQ(g_state->prefs_general->acquire()->offline_model_path_override, "") << "no offline model file chosen yet";
  transcribe();
  const std::string error = "document.querySelector('[data-state=file-error]').textContent";
  EXPECT_TRUE(yields("main", error,
                     nlohmann::json("The file could not be transcribed. No offline model for the language 'EN' was "
                                    "found. Download the offline model, or turn off \"Files with the offline model\" in "
                                    "the settings.")
                         .dump()))
      << eval("main", error);
  screenshot("files-offline-missing");

  set("offlineModelPathOverride", "c.value = " + nlohmann::json(model->string()).dump() +
                                      "; c.dispatchEvent(new Event('change', {bubbles: true}));");
  transcribe();
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"transcript\"", 180s)) << eval("main", error);
  for (const std::string word : {"meeting", "report", "weather", "coffee"})
    EXPECT_TRUE(yields("main", "(" + kTranscript + ").includes('" + word + "')", "true")) << word << ": " << eval("main", kTranscript);
  screenshot("files-offline-result");

  {
    auto general = g_state->prefs_general->acquire();
    general->use_offline_model_for_file_upload = false;
    general->offline_model_path_override.clear();
  }
  fs::remove(vad);
  delete_uploads();
}

}  // namespace

namespace {

// A file dragged from another program onto the window, with the pointer, as a user drags one
// from a file manager: the window tells the page where the file is, and the view takes it.
TEST(PagesFiles, AFileDraggedFromAnotherProgramIsChosen) {
  set_first_run_completed(true);
  open_main();
  run("document.querySelector('[data-nav=files]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"files\""));
  const fs::path folder = kelvra::paths::app_data_dir() / "dragged";
  fs::create_directories(folder);
  const fs::path wav = folder / "from the file manager.wav";
  kt::write_wav(wav, std::vector<float>(16000, 0.0F), 1, 16000);

  FILE* source = ::popen(("'" + std::string(KELVRA_DRAG_SOURCE) + "' '" + wav.string() + "'").c_str(), "r");
  ASSERT_NE(source, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, source), nullptr) << "the drag source did not start";
  const std::string main_window = output_of("xdotool search --onlyvisible --name '^Nuvrel Kelvra$' | head -n1");
  ASSERT_FALSE(main_window.empty());
  const std::string id = main_window.substr(0, main_window.find('\n'));
  // Press on the source, move over the main window in steps (the drag starts after a few
  // pixels and each step is a motion the target sees), release there.
  std::string drag = "xdotool mousemove 60 60 mousedown 1";
  for (int step = 1; step <= 10; ++step) drag += " sleep 0.05 mousemove 60 " + std::to_string(60 + step * 4);
  drag += " sleep 0.1 mousemove --window " + id + " 200 200";
  for (int step = 1; step <= 5; ++step) drag += " sleep 0.1 mousemove --window " + id + " " + std::to_string(200 + step * 5) + " 220";
  drag += " sleep 0.3 mouseup 1";
  EXPECT_EQ(std::system(drag.c_str()), 0) << drag;
  EXPECT_TRUE(yields("main", "document.querySelector('.file-name').textContent", "\"from the file manager.wav\""));
  EXPECT_TRUE(yields("main", "document.querySelector('[data-state=file-error]').textContent", "\"\""));
  (void)std::system("pkill -f kelvra_drag_source");
  ::pclose(source);
}

}  // namespace
