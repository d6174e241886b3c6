// The models view against a vendor catalogue and download server of the test's own: a speech
// model is downloaded with a rising bar, installed and put in use; a cancelled download leaves
// nothing behind. The downloaded model is the real engine's default model, so that it loads.

#include "pages_fixture.hpp"

#include "llm/llm_catalogue.hpp"
#include "models/artefacts.hpp"
#include "models/catalogue.hpp"
#include "speech-engine/default_model.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_vendor.hpp"

using namespace kelvra::pages_test;
using kelvra::testing::HttpRoute;

namespace {

fs::path asr_dir() { return kelvra::paths::app_data_dir() / "models" / "asr"; }

std::string entry(const std::string& id, const std::string& url, std::optional<std::size_t> size) {
  return nlohmann::json{{"model_id", id},       {"name", "tolva-" + id},   {"language_name", "English"}, {"language_iso", "en"},
                        {"description", "Dictation in English"}, {"streaming", true}, {"file_size", size ? nlohmann::json(*size) : nlohmann::json()}, {"url", url}}
      .dump();
}

TEST(PagesModels, ADownloadShowsItsProgressInstallsTheModelAndACancelledOneLeavesNothing) {
  kelvra::testing::LoopbackVendor vendor;
  auto& server = vendor.server;

  // The real engine's default model as the vendor's file, sent slowly enough to be watched.
  const std::string manifest = kelvra::speech_engine::default_model_manifest();
  const std::string big(400000, 'm');
  server.route("/dl/tolva-en-64-streaming.data", HttpRoute{200, "OK", manifest, std::nullopt});
  server.pace("/dl/tolva-en-64-streaming.data", std::max<std::size_t>(1, manifest.size() / 8), 150ms);
  server.route("/dl/tolva-en-128-streaming.data", HttpRoute{200, "OK", big, std::nullopt});
  server.pace("/dl/tolva-en-128-streaming.data", 4000, 100ms);
  // A server that names no size: chunked, without a Content-Length.
  server.route("/dl/tolva-en-32-streaming.data", HttpRoute{200, "OK", manifest, std::nullopt});
  server.chunked("/dl/tolva-en-32-streaming.data");
  server.pace("/dl/tolva-en-32-streaming.data", std::max<std::size_t>(1, manifest.size() / 8), 150ms);
  const std::string list = "[" + entry("en-32-streaming", server.base_url() + "/dl/tolva-en-32-streaming.data", std::nullopt) + "," + entry("en-64-streaming", server.base_url() + "/dl/tolva-en-64-streaming.data", manifest.size()) +
                           "," + entry("en-128-streaming", server.base_url() + "/dl/tolva-en-128-streaming.data", big.size()) +
                           "]";
  server.route("/api/public/v1/languages", HttpRoute{200, "OK", R"([{"id":1,"name":"English","iso":"en"}])", std::nullopt});
  for (const std::string query : {"", "?language=", "?language=en", "?language=EN"})
    server.route("/api/public/v1/models" + query, HttpRoute{200, "OK", list, std::nullopt});

  set_first_run_completed(true);
  open_main();
  run("document.querySelector('[data-nav=models]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"models\""));
  const std::string catalogue = "document.querySelectorAll('[data-list=catalogue] .model-item').length";
  ASSERT_TRUE(yields("main", catalogue, "3")) << eval("main", "document.querySelector('main').innerText");
  EXPECT_TRUE(yields("main", "document.querySelector('[data-status=installed]').textContent",
                     "\"No speech model is installed yet. Download one below.\""));

  // The bar's highest value and whether it ever showed bytes and a percentage.
  run("window.__bar = {max: -1, texts: []}; window.__watch = setInterval(function () {"
      "  const b = document.querySelector('[data-list=catalogue] progress');"
      "  if (b && b.hasAttribute('value')) window.__bar.max = Math.max(window.__bar.max, b.value);"
      "  const t = document.querySelector('[data-list=catalogue] .progress-text');"
      "  if (t && t.textContent && window.__bar.texts.indexOf(t.textContent) < 0) window.__bar.texts.push(t.textContent);"
      "}, 20);");
  const std::string item = "document.querySelector('[data-list=catalogue] [data-model-id=\"en-64-streaming\"]')";
  run(item + ".querySelector('[data-action=download-model]').click();");
  ASSERT_TRUE(yields("main", "window.__bar.max > 0 && window.__bar.max < 100", "true"))
      << "the bar shows a part done while the file streams";
  EXPECT_TRUE(yields("main", "document.activeElement.dataset.action", "\"cancel-download\""))
      << "the keyboard is on the download's own Cancel";
  screenshot("models-downloading");
  ASSERT_TRUE(yields("main", item + ".querySelector('[data-result]').dataset.result", "\"installed\"", 60s))
      << eval("main", "document.body.dataset.view + ': ' + document.querySelector('main').innerText");
  run("clearInterval(window.__watch);");
  EXPECT_TRUE(yields("main", "window.__bar.max", "100"));
  EXPECT_TRUE(yields("main", "window.__bar.texts.some(t => / % · .* of .*B/.test(t))", "true"))
      << eval("main", "JSON.stringify(window.__bar.texts)");

  // Installed and in use: marked in the list, stored as the active model.
  const std::string installed = "document.querySelector('[data-list=installed] [data-id=\"tolva-en-64-streaming\"]')";
  ASSERT_TRUE(yields("main", installed + " !== null && " + installed + ".dataset.current", "\"true\"", 30s))
      << eval("main", "document.querySelector('[data-list=installed]').innerText");
  EXPECT_TRUE(yields("main", item + ".dataset.installed", "\"true\""));
  EXPECT_EQ(settings_file().value("active_model_id", ""), "tolva-en-64-streaming") << settings_file().dump();
  EXPECT_TRUE(fs::exists(asr_dir() / "en-64-streaming.data"));
  screenshot("models-installed");

  // A second download, cancelled part way: no file, no entry.
  const std::string other = "document.querySelector('[data-list=catalogue] [data-model-id=\"en-128-streaming\"]')";
  run(other + ".querySelector('[data-action=download-model]').click();");
  ASSERT_TRUE(yields("main", "(function (b) { return b !== null && b.value > 0; })(" + other + ".querySelector('progress'))", "true"));
  run(other + ".querySelector('[data-action=cancel-download]').click();");
  ASSERT_TRUE(yields("main", other + ".querySelector('[data-result]').dataset.result", "\"cancelled\"", 30s))
      << eval("main", other + ".innerText");
  EXPECT_TRUE(yields("main", other + ".querySelector('[data-result]').textContent", "\"The download was cancelled.\""));
  EXPECT_TRUE(yields("main", "document.querySelectorAll('[data-list=installed] .model-item').length", "1"));
  // The transfer's own partial file goes when its thread sees the cancel, which can come just
  // after the page has said so.
  const auto leftover = [] {
    std::string found;
    for (const auto& e : fs::directory_iterator(asr_dir()))
      if (e.path().filename().string().find("128") != std::string::npos) found += e.path().string() + " ";
    return found;
  };
  for (int i = 0; i < 200 && !leftover().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(leftover(), "");
  screenshot("models-cancelled");

  // No size known: the bar has no value and moves to and fro; the text gives the bytes alone.
  const std::string unsized = "document.querySelector('[data-list=catalogue] [data-model-id=\"en-32-streaming\"]')";
  run("window.__unsized = []; window.__watch = setInterval(function () {"
      "  const b = document.querySelector('[data-list=catalogue] progress');"
      "  const t = document.querySelector('[data-list=catalogue] .progress-text');"
      "  if (b && t) window.__unsized.push((b.hasAttribute('value') ? 'value' : 'moving') + ':' + t.textContent);"
      "}, 20);");
  run(unsized + ".querySelector('[data-action=download-model]').click();");
  ASSERT_TRUE(yields("main", unsized + ".querySelector('[data-result]') && " + unsized + ".querySelector('[data-result]').dataset.result",
                     "\"installed\"", 60s))
      << eval("main", unsized + ".innerText");
  run("clearInterval(window.__watch);");
  EXPECT_TRUE(yields("main", "window.__unsized.some(t => /^moving:\\d+ B( · |$)/.test(t)) && !window.__unsized.some(t => t.includes('%'))", "true"))
      << eval("main", "JSON.stringify(window.__unsized)");

}

// Confirms the page's "Delete" question.
void confirm_delete() {
  ASSERT_TRUE(yields("main", "!!document.querySelector('.modal [data-action=confirm]')", "true"));
  run("document.querySelector('.modal [data-action=confirm]').click();");
}

// With the catalogue out of reach, a speech model and the language model in use are deleted:
// each takes all its files and its stored choice with it, and the catalogue's error and its
// way to try again stay where they were.
TEST(PagesModels, ADeletedModelTakesItsFilesAndChoiceAndTheCatalogueErrorStays) {
  kelvra::testing::LoopbackVendor vendor;  // no routes: every catalogue read fails
  const auto installed = kelvra::speech_engine::install_default_model(kelvra::paths::app_paths().models_dir);
  ASSERT_TRUE(installed) << installed.error();
  const std::string stem(kelvra::speech_engine::kDefaultModelStem);
  ASSERT_TRUE(fs::exists(asr_dir() / (stem + ".dict")));
  *g_state->current_model.acquire() = std::nullopt;
  auto llm_model = kelvra::llm::find_llm_model("qwen3-4b");
  ASSERT_TRUE(llm_model);
  const fs::path gguf = kelvra::llm::llm_model_path(*llm_model, kelvra::paths::app_data_dir());
  fs::create_directories(gguf.parent_path());
  std::ofstream(gguf) << "GGUF";

  set_first_run_completed(true);
  open_main();
  run("document.querySelector('[data-nav=models]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"models\""));
  const std::string retry = "!!document.querySelector('[data-list=catalogue] [data-action=retry-catalogue]')";
  ASSERT_TRUE(yields("main", retry, "true", 30s)) << eval("main", "document.querySelector('main').innerText");

  // The language model put in use, then deleted: nothing of the choice is left for a restart.
  const std::string llm = "document.querySelector('[data-id=\"qwen3-4b\"]')";
  run(llm + ".querySelector('[data-action=use-llm]').click();");
  ASSERT_TRUE(yields("main", llm + ".querySelector('[data-action=use-llm]').textContent", "\"In use\""));
  ASSERT_EQ(settings_file().value("active_llm_model_id", ""), "qwen3-4b");
  run(llm + ".querySelector('[data-action=delete-llm]').click();");
  ASSERT_NO_FATAL_FAILURE(confirm_delete());
  ASSERT_TRUE(yields("main", llm + " && !!" + llm + ".querySelector('[data-action=download-llm]')", "true"));
  EXPECT_FALSE(fs::exists(gguf));
  const auto saved = settings_file();
  EXPECT_EQ(saved.value("active_llm_model_id", ""), "") << saved.dump();
  EXPECT_EQ(saved.value("llm_model_path", ""), "") << saved.dump();

  // The speech model: its dictionary and metadata go with it.
  const std::string speech = "document.querySelector('[data-list=installed] [data-id=\"tolva-" + stem + "\"]')";
  ASSERT_TRUE(yields("main", speech + " !== null", "true")) << eval("main", "document.querySelector('[data-list=installed]').innerText");
  run(speech + ".querySelector('[data-action=delete-model]').click();");
  ASSERT_NO_FATAL_FAILURE(confirm_delete());
  ASSERT_TRUE(yields("main", speech + " === null", "true"));
  for (const char* ext : {".data", ".meta.json", ".dict"}) EXPECT_FALSE(fs::exists(asr_dir() / (stem + ext))) << ext;
  EXPECT_TRUE(yields("main", retry, "true")) << "the catalogue's error is still there to try again";
  EXPECT_TRUE(yields("main", "document.querySelector('[data-list=catalogue]').textContent.includes('The catalogue of models could not be read.')", "true"));
  // The engine's model back in place for the tests that follow in this process.
  ASSERT_TRUE(kelvra::speech_engine::install_default_model(kelvra::paths::app_paths().models_dir));
}

// The speaker model installed is removed from the view after the question; the translation
// model, which has no download site until the settings name one, says how to get it instead.
TEST(PagesModels, TheSpeakerModelIsRemovedAndTheTranslationModelSaysHowToGetIt) {
  kelvra::testing::LoopbackVendor vendor;  // no routes: the catalogue plays no part here
  const fs::path speakers = kelvra::models::artefact_path(kelvra::models::ArtefactKind::DiarizationModel);
  fs::create_directories(speakers.parent_path());
  std::ofstream(speakers) << "onnx";
  set_first_run_completed(true);
  open_main();
  run("document.querySelector('[data-nav=models]').click();");
  ASSERT_TRUE(yields("main", "document.body.dataset.view", "\"models\""));
  const std::string status = "document.querySelector('[data-status=speakers]').textContent";
  const std::string remove = "document.querySelector('[data-action=remove-speakers]')";
  ASSERT_TRUE(yields("main", status, "\"The speaker model is installed.\""));
  run(remove + ".click();");
  ASSERT_NO_FATAL_FAILURE(confirm_delete());
  EXPECT_TRUE(yields("main", "document.querySelector('[data-line=speakers]').textContent", "\"The speaker model was removed.\""));
  EXPECT_TRUE(yields("main", status, "\"The speaker model is not installed.\""));
  EXPECT_TRUE(yields("main", remove + ".hidden", "true"));
  EXPECT_FALSE(fs::exists(speakers));

  const std::string translation = "document.querySelector('[data-list=llm] [data-id=\"" +
                                  std::string(kelvra::llm::kTranslationModelId) + "\"]')";
  ASSERT_TRUE(yields("main", translation + ".querySelector('[data-hint=no-download-site]') !== null", "true"));
  EXPECT_TRUE(yields("main", translation + ".querySelector('[data-hint=no-download-site]').textContent",
                     nlohmann::json("No download site is known for this model: install a .gguf file you have, or name "
                                    "the site that holds it in Settings (Translation model download site).")
                         .dump()));
  EXPECT_TRUE(yields("main", translation + ".querySelector('[data-action=download-llm]').disabled", "true"));
  EXPECT_TRUE(yields("main", translation + ".querySelector('[data-action=install-llm]').disabled", "false"));
  // The other models download as before.
  EXPECT_TRUE(yields("main", "Array.from(document.querySelectorAll('[data-list=llm] [data-action=download-llm]'))"
                     ".filter(b => b.closest('li') !== " + translation + ").every(b => !b.disabled)", "true"));
}

}  // namespace
