// A speech model fetched from a loopback server of the test's own, once as a model file
// through the vendor-model command and once as a tar.bz2 archive, each selected through the
// dispatcher, and a file transcribed with the selected model on the real engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/dispatcher.hpp"
#include "app_state/app_state.hpp"
#include "core/json_string.hpp"
#include "core/tasks.hpp"
#include "models/model_download.hpp"
#include "models/model_services.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/transcribe.hpp"
#include "recognizers/transcriber.hpp"
#include "speech-engine/default_model.hpp"
#include "speech_audio.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_data_root.hpp"
#include "window-shell/headless/headless_shell.hpp"

namespace {

using namespace kelvra;
namespace fs = std::filesystem;
using kelvra::testing::HttpRoute;

// Runs a model's whole path in one process: served bytes, download, selection, then speech turned
// into text. The test fills the server's routes first, then gives the headless shell its state and
// model services, sets the invoke handler, and only then sends commands. Both downloads share one
// shell, one state and one data root, so the second selection has to replace the first model's
// transcriber while the first model stays listed. The helpers read back the archive's bytes, the
// transcript and the progress events.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the selected model makes of a few spoken sentences.
std::string transcribe_with_current(app_state::AppState& state) {
  const auto& rec = kelvra::testing::spoken_sentences(1.0);
  auto transcriber = *state.transcriber->acquire();
  // Failures come back as text in angle brackets, so the caller's search for a spoken word fails
  // and prints the reason.
  if (!transcriber) return "<no transcriber>";
  auto segments = recognizers::transcribe_samples(*transcriber, rec.samples, static_cast<std::uint32_t>(rec.sample_rate),
                                                  records::TranscriptSource::Local, std::nullopt, {});
  if (!segments) return "<" + segments.error() + ">";
  std::string text;
  for (const auto& s : *segments) text += s.text + " ";
  return text;
}

// Matches status as a plain substring of the payload. Callers include the JSON quotes, so
// "complete" counts as a whole string and not as part of a longer word.
std::size_t progress_events(const shell::headless::HeadlessShell& shell, std::string_view status) {
  const auto all = shell.events();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& e) {
    return e.event == "download-progress" && e.payload.find(status) != std::string::npos;
  }));
}

TEST(ModelDownload, AFetchedModelIsSelectedAndTranscribesTheNextFile) {
  kelvra::testing::TempDataRoot root;
  const auto& rec = kelvra::testing::spoken_sentences(1.0);
  ASSERT_FALSE(rec.samples.empty());
  // The model the test packages: the engine's built-in English model under other ids.
  const std::string manifest = speech_engine::default_model_manifest();
  kelvra::testing::LoopbackHttpServer server;
  server.route("/dl/en-copy-2.data", HttpRoute{200, "OK", manifest, std::nullopt});

  kelvra::testing::TempDir work;
  // The manifest arrives through cat's standard input and so needs no shell quoting. The cd gives
  // the archive members bare names without folders, and the && chain turns any failed step into a
  // nonzero exit status.
  const std::string pack = "cd '" + work.path().string() + "' && cat > en-arch-3.data && " +
                           "printf '%s' '{\"language\":\"en\",\"model_id\":\"en-arch-3\",\"name\":\"en-arch-3\",\"streaming\":true}'" +
                           " > en-arch-3.meta.json && tar -cjf en-arch-3.tar.bz2 en-arch-3.data en-arch-3.meta.json";
  {
    FILE* p = ::popen(pack.c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::fwrite(manifest.data(), 1, manifest.size(), p);
    // pclose ends cat's input and waits for the shell, so tar has finished before the archive is
    // read below.
    ASSERT_EQ(::pclose(p), 0);
  }
  server.route("/dl/en-arch-3.tar.bz2", HttpRoute{200, "OK", file_text(work.path() / "en-arch-3.tar.bz2"), std::nullopt});

  auto shell = shell::headless::HeadlessShell::create();
  auto state = app_state::AppState::create();
  shell->state().manage(state);
  // The explicit type argument registers the services under the ModelServices interface; deduction
  // would see the concrete InstalledModels.
  shell->state().manage<models::ModelServices>(std::make_shared<models::InstalledModels>());
  shell->set_invoke_handler(app::make_invoke_handler(shell));

  // The model file, through the vendor-model command.
  const std::string model = R"({"model":{"model_id":"en-copy-2","name":"en-copy-streaming-2","language_name":"English",)"
                            R"("language_iso":"en","description":"","streaming":true,"file_size":)" +
                            std::to_string(manifest.size()) + R"(,"url":")" + server.base_url() + R"(/dl/en-copy-2.data"}})";
  // get() blocks until the command has answered, so the checks below need no polling.
  auto reply = shell->invoke("main", "select_tolva_model", model).get();
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_GE(progress_events(*shell, "\"downloading\""), 1u);
  EXPECT_EQ(progress_events(*shell, "\"complete\""), 1u);
  // The request named en-copy-2; the selected id carries the tolva- prefix.
  EXPECT_EQ(*state->current_model.acquire(), std::optional<std::string>("tolva-en-copy-2"));
  std::string text = transcribe_with_current(*state);
  EXPECT_NE(text.find("meeting"), std::string::npos) << text;

  // The archive, fetched into the models folder and then selected like any installed model.
  auto events = std::static_pointer_cast<core::EventSink>(shell);
  // This call bypasses the vendor-model command, so the id is written with its prefix already in
  // place.
  models::ModelFileDownload archive{{"tolva-en-arch-3", "en-arch-3", records::ModelType::StreamingTransducer, "en",
                                     server.base_url() + "/dl/en-arch-3.tar.bz2", "en-arch-3"},
                                    std::nullopt, std::nullopt, false, std::chrono::milliseconds(500)};
  // The lambda captures locals by reference, which holds because wait() keeps this scope alive
  // until the task ends.
  auto fetched = core::spawn([&]() { return models::download_model_file(events, archive); }).wait().value();
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(progress_events(*shell, "\"extracting\""), 1u);
  reply = shell->invoke("main", "select_model", R"({"modelId":"tolva-en-arch-3"})").get();
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, core::json_string("Model loaded and transcription restarted if needed"));
  // Looks at the loaded transcriber itself, since the reply text alone would not show which model
  // is in use.
  EXPECT_EQ((*state->transcriber->acquire())->model.id, "tolva-en-arch-3");
  text = transcribe_with_current(*state);
  EXPECT_NE(text.find("meeting"), std::string::npos) << text;

  const auto models_reply = shell->invoke("main", "get_models").get();
  EXPECT_NE(models_reply.json.find("tolva-en-arch-3"), std::string::npos);
  EXPECT_NE(models_reply.json.find("tolva-en-copy-2"), std::string::npos);
}

}  // namespace
