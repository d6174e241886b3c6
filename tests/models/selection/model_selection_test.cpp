// Model selection and the downloads behind it, over the real pool on the scripted speech
// engine and a loopback server of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "app_state/processing_thread.hpp"
#include "commands/llm_file_download.hpp"
#include "commands/model.hpp"
#include "commands/offline_inference.hpp"
#include "core/json_string.hpp"
#include "core/tasks.hpp"
#include "json/json.hpp"
#include "live/model_switch.hpp"
#include "models/catalogue.hpp"
#include "models/llm_download.hpp"
#include "models/model_download.hpp"
#include "models/model_services.hpp"
#include "models/model_updates.hpp"
#include "models/registry.hpp"
#include "models/vendor_lists.hpp"
#include "models/vendor_model.hpp"
#include "paths/app_paths.hpp"
#include "recognizers/transcriber.hpp"
#include "recognizers/transcriber_pool.hpp"
#include "state/preferences.hpp"
#include "support/capture_helpers.hpp"
#include "support/capture_log.hpp"
#include "support/fake_speech_engine.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_vendor.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"
#include "support/tiny_onnx.hpp"

using namespace std::chrono_literals;
using namespace kelvra;
namespace fs = std::filesystem;
using kelvra::testing::HttpRoute;
namespace fe = kelvra::testing::fake_engine;

namespace {

// The installed models of models/asr, and models the vendor offers that are not installed.
class Registry final : public models::ModelServices {
 public:
  // Entries the registry answers for although no file of theirs is on disk. A test adds one with a
  // download address to make a switch fetch the model first.
  std::vector<recognizers::ModelInfo> offered;
  void migrate_legacy_models() override {}
  models::ModelCleanupResult cleanup_non_canonical_models() override { return {}; }
  // Installed models are looked up first, so once an offered model has been fetched, the entry
  // read from disk takes the place of the offered one.
  std::optional<recognizers::ModelInfo> get_model_by_id(std::string_view id) override {
    if (auto m = models::get_model_by_id(id)) return m;
    for (const auto& m : offered)
      if (m.id == id) return m;
    return std::nullopt;
  }
  // Looks at installed models only: an offered entry can be found by its id but not by its
  // language.
  std::optional<recognizers::ModelInfo> find_model_for_language(std::string_view l) override {
    return models::find_model_for_language(l);
  }
  bool is_downloaded(const recognizers::ModelInfo& m) override { return models::is_downloaded(m); }
};

// Spawns the task that body gives and blocks the test's thread until it has ended. Tests that must
// act while the task runs call core::spawn themselves and wait later.
template <class F>
auto run(F body) {
  return core::spawn(std::move(body)).wait().value();
}

std::string body_of(std::size_t n) { return std::string(n, 'm'); }

// Sets up what a model switch needs: application state, a recording event sink, the registry above
// and a loopback server, tied together in ctx. Tests install files or add offered entries, run a
// command on ctx, and then look at the state, the events and the asr folder.
class ModelSelection : public ::testing::Test {
 protected:
  ModelSelection() {
    // The engine is steered through free functions, so results or failures scripted by one test
    // would otherwise reach the next.
    fe::reset();
    // install() opens its files with ofstream, which creates no folders, and asr_entries() would
    // throw if the folder were absent.
    fs::create_directories(asr());
    ctx.state = state;
    // ctx holds its own pointer to the sink. A test that puts a new sink into events has to set
    // ctx.events as well if the commands run on ctx are to report to it.
    ctx.events = events;
    ctx.registry = registry;
    // Takes the place of starting the real service: it only counts the calls and answers success,
    // so a test can tell whether a restart was asked for.
    ctx.start_service = [this]() -> core::Task<std::expected<void, std::string>> {
      ++service_starts;
      co_return std::expected<void, std::string>{};
    };
  }

  static fs::path asr() { return paths::app_data_dir() / "models" / "asr"; }
  // An installed model file with its metadata.
  static void install(const std::string& stem, const std::string& language, bool streaming, const std::string& name = "",
                      const std::string& content = "model") {
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete on disk when install() returns.
    std::ofstream(asr() / (stem + ".data")) << content;
    std::ofstream(asr() / (stem + ".meta.json"))
        << models::model_meta_text({language, stem, name.empty() ? stem : name, streaming});
  }
  // Returns the payloads of one event in the order they were sent, which lets a test compare a
  // whole sequence at once.
  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events->events())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> asr_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(asr())) out.push_back(e.path().filename().string());
    // A directory iterator gives the entries in no particular order, so they are sorted for the
    // comparisons.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The id is copied into the lambda, so the task does not depend on the caller's string.
  std::expected<std::string, std::string> select(std::string id) {
    return run([this, id]() { return live::select_model(ctx, id); });
  }

  // Declared first, so it is built before the members that follow and outlives them when the
  // fixture is taken down.
  kelvra::testing::TempDataRoot root;
  kelvra::testing::LoopbackVendor vendor;
  // A reference into vendor, which therefore has to be declared before it.
  kelvra::testing::LoopbackHttpServer& server = vendor.server;
  std::shared_ptr<app_state::AppState> state = app_state::AppState::create();
  std::shared_ptr<kelvra::testing::RecordingEventSink> events = std::make_shared<kelvra::testing::RecordingEventSink>();
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  live::ModelContext ctx;
  int service_starts = 0;
};

TEST_F(ModelSelection, AGoodSwitchLoadsTheModelStoresItAndReportsInOrder) {
  install("en-a", "en", true);
  auto r = select("tolva-en-a");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Model loaded and transcription restarted if needed");
  // The two events frame the load: a page that shows a loading state on the first can rely on the
  // second to end it.
  EXPECT_EQ(events_named("model-loading-state"),
            (std::vector<std::string>{R"({"loading":true,"modelId":"tolva-en-a"})",
                                      R"({"loading":false,"modelId":"tolva-en-a","success":true})"}));
  EXPECT_EQ(events_named("model-changed"), std::vector<std::string>{R"({"modelId":"tolva-en-a","language":"en"})"});
  // The choice has to arrive in several places at once: the shared state with its language, the
  // transcriber, the pool's pinned model, and the preferences with their file. One left out would
  // have parts of the program disagree about the active model.
  EXPECT_EQ(*state->current_model.acquire(), std::optional<std::string>("tolva-en-a"));
  EXPECT_EQ(*state->current_model_language->acquire(), "en");
  EXPECT_TRUE(*state->transcriber->acquire());
  EXPECT_EQ(state->pool->acquire()->pinned_streaming_model(), std::optional<std::string>("tolva-en-a"));
  EXPECT_EQ(state->prefs_models->acquire()->active_model_id, std::optional<std::string>("tolva-en-a"));
  EXPECT_TRUE(fs::exists(paths::app_data_dir() / "settings.json"));
  EXPECT_EQ(service_starts, 0) << "nothing was running, nothing restarts";

  // Selecting it again reuses the pool's model.
  kelvra::testing::ScopedLogCapture logs;
  // The capture starts after the first selection, so the single line counted below belongs to this
  // second one.
  ASSERT_TRUE(select("tolva-en-a"));
  EXPECT_EQ(logs.matching("[Pool] Reusing cached model: tolva-en-a:").size(), 1u);
}

TEST_F(ModelSelection, ARunningModeRefusesTheSwitchWithoutAnyEvent) {
  install("en-a", "en", true);
  struct Case {
    bool meeting, subtitles, typing;
    std::string word;
  };
  // The flags overlap on purpose, to fix which mode is named: with all three set it is the
  // meeting, with subtitles and typing it is the subtitles, and typing alone is called dictation.
  for (const Case& c : {Case{true, true, true, "meeting"}, Case{false, true, true, "subtitles"},
                        Case{false, false, true, "dictation"}}) {
    *state->meeting_mode_active->acquire() = c.meeting;
    state->subtitles_active = c.subtitles;
    *state->typing_active->acquire() = c.typing;
    auto r = select("tolva-en-a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot switch model while a " + c.word + " is active. Stop it first to save your recording.");
  }
  // The busy check comes before the first loading event, so a refused switch leaves nothing for
  // the pages to undo.
  EXPECT_TRUE(events->events().empty());
  EXPECT_FALSE(*state->current_model.acquire());
}

// A meeting that started between the busy check and the stops (by code that does not take the
// loading lock): its service thread is stopped and joined, and the service starts again after.
TEST_F(ModelSelection, AServiceStartedDuringTheCheckIsJoinedAndRestarted) {
  install("en-a", "en", true);
  std::atomic<bool> thread_ran{false};
  auto typing = state->typing_active->acquire();  // holds the switch inside its busy check
  auto switching = core::spawn([this]() { return live::select_model(ctx, "tolva-en-a"); });
  // Gives the switch time to read the meeting flag as false and then to block on the typing slot.
  // Only after that is the flag raised, so the check has already passed it.
  std::this_thread::sleep_for(1s);
  *state->meeting_mode_active->acquire() = true;
  auto stop = state->stop_processing;
  // The loop ends only when the stop flag is set. If the switch joined this thread without raising
  // the flag first, the wait further down would not return.
  auto thread = live::ProcessingThread::spawn("test-uts", [stop, &thread_ran] {
    thread_ran = true;
    while (!*stop->acquire()) std::this_thread::sleep_for(5ms);
    return live::ProcessingResult{};
  });
  ASSERT_TRUE(thread);
  *state->processing_thread->acquire() = std::move(*thread);
  // Lets the busy check go on; it finds typing off and the switch proceeds to stop the service.
  typing.unlock();
  auto r = switching.wait().value();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(thread_ran);
  EXPECT_FALSE(state->processing_thread->acquire()->has_value()) << "taken out and joined";
  // The flag must be lowered again after the join, or a service started afterwards would see the
  // old request to stop.
  EXPECT_FALSE(*state->stop_processing->acquire());
  // The restart is asked for once, because a service had been running; the plain switch in the
  // first test leaves this count at zero.
  EXPECT_EQ(service_starts, 1);
  *state->meeting_mode_active->acquire() = false;
}

TEST_F(ModelSelection, EveryFailureAfterTheLoadingStateEndsIt) {
  install("en-off", "en", false);
  auto unknown = select("tolva-nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Model not found");
  // The model is installed and found, so this failure comes later than the unknown id's. The
  // answer and the event word it differently, and both texts are fixed here.
  auto offline = select("tolva-en-off");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), "The selected model is for offline use only and cannot be loaded for dictation.");
  // Each start of loading is followed by its end, with the error in place of success. Without the
  // second event a page would stay in its loading state.
  EXPECT_EQ(events_named("model-loading-state"),
            (std::vector<std::string>{
                R"({"loading":true,"modelId":"tolva-nope"})",
                R"({"loading":false,"modelId":"tolva-nope","error":"Model not found"})",
                R"({"loading":true,"modelId":"tolva-en-off"})",
                R"({"loading":false,"modelId":"tolva-en-off","error":"Model type not supported for streaming"})"}));
}

TEST_F(ModelSelection, AMissingModelIsFetchedWithProgressThenLoaded) {
  // The last value is the length the answer declares. Left empty, it follows the body, which is
  // why the progress below knows a total of 1000.
  server.route("/b.data", HttpRoute{200, "OK", body_of(1000), std::nullopt});
  // The last two values are the address to fetch and the file name under asr, so the switch finds
  // an entry whose file is not there yet.
  registry->offered.push_back({"tolva-b", "B", records::ModelType::StreamingTransducer, "de",
                               server.base_url() + "/b.data", "b.data"});
  auto r = select("tolva-b");
  ASSERT_TRUE(r) << r.error();
  const auto progress = events_named("download-progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), R"({"file":"B","downloaded":1000,"total":1000,"percentage":100.0,"status":"complete"})");
  // Progress names the model by its display name "B", not by its id or its file.
  EXPECT_EQ(progress.front().find(R"({"file":"B","downloaded":)"), 0u);
  // Only the model file remains: no partial file, and no metadata, which this way of fetching does
  // not write.
  EXPECT_EQ(asr_entries(), std::vector<std::string>{"b.data"});
  // The handle is taken out again after the download, so a later cancel does not reach for a task
  // that has ended.
  EXPECT_FALSE(*state->download_abort_handle->acquire());
  EXPECT_EQ(server.user_agents().back(), "TolvaVoiceKelvra/1.0 (Macintosh; Intel Mac OS X)");
}

TEST_F(ModelSelection, CancellingTheDownloadEndsTheSwitchAndLeavesNoFile) {
  server.route("/slow.data", HttpRoute{200, "OK", body_of(4000), std::nullopt});
  // Sent in pieces of 100 bytes with 100 ms between them, the 4000 bytes take about four seconds,
  // long enough for the cancel to arrive midway.
  server.pace("/slow.data", 100, 100ms);
  registry->offered.push_back({"tolva-slow", "Slow", records::ModelType::StreamingTransducer, "en",
                               server.base_url() + "/slow.data", "slow.data"});
  auto switching = core::spawn([this]() { return live::select_model(ctx, "tolva-slow"); });
  // Waits for the first progress event, so that the cancel meets a download that is really
  // running.
  ASSERT_TRUE(kelvra::testing::eventually([&] { return !events_named("download-progress").empty(); }));
  ASSERT_TRUE(commands::cancel_download(*state));
  auto r = switching.wait().value();
  ASSERT_FALSE(r);
  // Only the start of the text is compared; what follows it comes from the aborted task.
  EXPECT_EQ(r.error().rfind("Download task failed: ", 0), 0u) << r.error();
  EXPECT_EQ(events_named("model-loading-state").back().find(R"({"loading":false,"modelId":"tolva-slow","error":)"), 0u);
  // Polled instead of checked once, because the partial file may be removed a little after the
  // switch has answered.
  EXPECT_TRUE(kelvra::testing::eventually([&] { return asr_entries().empty(); })) << asr_entries().size();
}

// ---- the download routine and its policies ----

class Download : public ModelSelection {
 protected:
  // Calls the blocking download routine directly, without a switch or a context around it. It
  // reads the member events at each call, so here a test may replace the sink without touching
  // ctx.
  std::expected<void, std::string> fetch(const std::string& path, const std::string& dir = "m.data",
                                         bool replace = false) {
    models::ModelFileDownload d{{"tolva-m", "M", records::ModelType::StreamingTransducer, "en", server.base_url() + path, dir},
                                std::nullopt, std::nullopt, replace, 10ms};
    return models::download_model_file_blocking(*events, d, {});
  }
};

TEST_F(Download, ShortBodiesUnknownLengthsAndErrorStatuses) {
  // Declares 1000 bytes but sends 500. The routine has to compare the two numbers itself, since a
  // closed connection alone does not show that something is missing.
  server.route("/short", HttpRoute{200, "OK", body_of(500), 1000});
  server.route("/chunked", HttpRoute{200, "OK", body_of(300), std::nullopt});
  server.chunked("/chunked");
  auto cut = fetch("/short");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "Download interrupted: only 500/1000 bytes received");
  EXPECT_TRUE(asr_entries().empty());

  // No route exists for this path, and the server answers 404.
  auto missing = fetch("/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to download from " + server.base_url() + "/nothing: HTTP 404 Not Found");
  EXPECT_TRUE(asr_entries().empty());

  // A fresh sink, so that the loop below sees only the events of the chunked download.
  events = std::make_shared<kelvra::testing::RecordingEventSink>();
  ASSERT_TRUE(fetch("/chunked"));
  for (const auto& p : events_named("download-progress")) {
    if (p.find("\"downloading\"") != std::string::npos) {
      // A chunked answer announces no length, so neither a total nor a percentage can be given
      // while it runs; both are null instead of zero.
      EXPECT_NE(p.find(R"("total":null,"percentage":null)"), std::string::npos) << p;
    }
  }
  EXPECT_EQ(asr_entries(), std::vector<std::string>{"m.data"});

  // This address is refused for its scheme, so the test needs no server behind it.
  auto plain = models::download_model_file_blocking(
      *events, {{"tolva-x", "X", records::ModelType::StreamingTransducer, "en", "http://example.com/x.data", "x.data"},
                std::nullopt, std::nullopt, false, 10ms},
      {});
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("only https downloads are allowed"), std::string::npos) << plain.error();
}

TEST_F(Download, ARenameThatKeepsFailingIsRetriedFiveTimes) {
  server.route("/m", HttpRoute{200, "OK", body_of(10), std::nullopt});
  // A folder in the model file's place cannot be replaced by a file.
  fs::create_directories(asr() / "m.data" / "inside");
  kelvra::testing::ScopedLogCapture logs;
  // Replacing is allowed in this call, so the routine goes as far as the rename instead of
  // stopping at the name that is already taken.
  auto r = fetch("/m", "m.data", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to finalize model download after multiple attempts. Is the file open in another app?");
  std::vector<std::string> warnings;
  for (const auto& l : logs.matching("[Download] Rename failed")) warnings.push_back(l.message);
  // The attempts count from 1 and the fifth logs its line too, so the error text is returned only
  // after five failures.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[Download] Rename failed, retrying in 500ms... (attempt 1)",
                          "[Download] Rename failed, retrying in 500ms... (attempt 2)",
                          "[Download] Rename failed, retrying in 500ms... (attempt 3)",
                          "[Download] Rename failed, retrying in 500ms... (attempt 4)",
                          "[Download] Rename failed, retrying in 500ms... (attempt 5)"}));
}

// A tar.bz2 that the system's tar writes at $OUT, from a script run in a fresh folder.
std::string make_archive(const fs::path& dir, const std::string& name, const std::string& script) {
  // Each archive gets a source folder of its own, so the files of one script cannot slip into the
  // archive of another.
  const fs::path src = dir / ("src-" + name);
  const fs::path out = dir / (name + ".tar.bz2");
  fs::create_directories(src);
  // The script runs in the same shell after the folder change and the assignment, which is how it
  // can use $OUT. The single quotes keep paths with spaces in one piece.
  const std::string cmd = "cd '" + src.string() + "' && OUT='" + out.string() + "' && " + script;
  // An EXPECT, because the ASSERT macros return without a value and cannot stand in a function
  // that returns a string.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Download, AnArchiveUnpacksIntoTheModelsFolderAndNothingOutsideIt) {
  kelvra::testing::TempDir work;
  server.route("/good.tar.bz2",
               HttpRoute{200, "OK",
                         make_archive(work.path(), "good",
                                      "printf model > g.data && printf '{}' > g.meta.json && tar -cjf \"$OUT\" g.data g.meta.json"),
                         std::nullopt});
  ASSERT_TRUE(fetch("/good.tar.bz2", "good"));
  // The archive's files land directly in asr under their own names; "good", the name given for the
  // download, does not become a folder.
  EXPECT_EQ(asr_entries(), (std::vector<std::string>{"g.data", "g.meta.json"}));
  const auto statuses = events_named("download-progress");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_NE(statuses.back().find("\"complete\""), std::string::npos);
  // Unpacking is reported as a step of its own, directly before the final status.
  EXPECT_NE(statuses[statuses.size() - 2].find("\"extracting\""), std::string::npos);

  struct Case {
    std::string name, script;
  };
  // The folder above asr is where "../evil" would end up if the archive were unpacked in asr with
  // its names taken as they are.
  const fs::path outside = asr().parent_path();
  // --absolute-names keeps tar from stripping the leading "../" or "/" when it writes the archive,
  // so the names arrive as written. In the hard link case tar stores b.data as a link to a.data.
  // The first case also carries ok.data, and the whole archive has to be refused, not only its bad
  // entry.
  for (const Case& c : {
           Case{"dotdot", "mkdir sub && printf x > evil && printf y > ok.data && cd sub && "
                          "tar -cjf \"$OUT\" --absolute-names ../ok.data ../evil"},
           Case{"absolute", "printf x > abs.data && tar -cjf \"$OUT\" --absolute-names \"$PWD/abs.data\""},
           Case{"symlink", "ln -s /etc/passwd link.data && tar -cjf \"$OUT\" link.data"},
           Case{"hardlink", "printf x > a.data && ln a.data b.data && tar -cjf \"$OUT\" a.data b.data"},
       }) {
    server.route("/" + c.name + ".tar.bz2", HttpRoute{200, "OK", make_archive(work.path(), c.name, c.script), std::nullopt});
    auto r = fetch("/" + c.name + ".tar.bz2", c.name);
    EXPECT_FALSE(r) << c.name;
    // The two files of the good archive are still the only ones, so a refused archive leaves
    // neither its unpacked entries nor a temporary folder in asr.
    EXPECT_EQ(asr_entries(), (std::vector<std::string>{"g.data", "g.meta.json"})) << c.name;
    EXPECT_FALSE(fs::exists(outside / "evil")) << c.name;
  }

  // An archive cut short, though its answer is whole as far as HTTP tells, does not unpack and
  // so does not land: unpacking is the archive's format check. Nothing of it stays behind.
  const std::string whole =
      make_archive(work.path(), "cut", "head -c 200000 /dev/urandom > c.data && tar -cjf \"$OUT\" c.data");
  // Random bytes hardly compress, so half the archive ends in the middle of the data. No other
  // length is declared, so the check for short bodies has nothing to object to.
  server.route("/cut.tar.bz2", HttpRoute{200, "OK", whole.substr(0, whole.size() / 2), std::nullopt});
  EXPECT_FALSE(fetch("/cut.tar.bz2", "cut"));
  EXPECT_EQ(asr_entries(), (std::vector<std::string>{"g.data", "g.meta.json"}));
}

// ---- vendor selection ----

TEST_F(ModelSelection, AVendorModelIsInstalledVerifiedAndSelected) {
  // Named streaming but flagged otherwise: one decision for its metadata, kind and selection.
  records::TolvaModel m{"en-s-2", "en-streaming-medical-2", "English", "en", "", false, 1000,
                        server.base_url() + "/en-s-2.data"};
  server.route("/en-s-2.data", HttpRoute{200, "OK", body_of(1000), std::nullopt});
  auto r = run([&]() { return commands::select_tolva_model(ctx, m); });
  ASSERT_TRUE(r) << r.error();
  const auto meta = models::read_model_meta(asr() / "en-s-2.meta.json");
  ASSERT_TRUE(meta);
  // The vendor's flag says false, but the name contains "streaming" and wins. The metadata must
  // say so too, because the registry later reads the kind from that file.
  EXPECT_EQ(meta->streaming, std::optional<bool>(true));
  // The iso code is plain "en"; the tag is added because the name contains "medical".
  EXPECT_EQ(meta->language, std::optional<std::string>("en-Medical"));
  EXPECT_EQ(*state->current_model.acquire(), std::optional<std::string>("tolva-en-s-2"));
  EXPECT_EQ(events_named("models-updated").size(), 1u);

  // A catalogue size the body does not have: nothing replaces anything.
  records::TolvaModel wrong{"en-w-1", "en-w-1", "English", "en", "", false, 999, server.base_url() + "/en-s-2.data"};
  // The body has 1000 bytes and the catalogue says 999. A difference of a single byte is enough to
  // refuse the file, and the answer wraps the reason in a text of its own.
  auto refused = run([&]() { return commands::select_tolva_model(ctx, wrong); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Failed to download model: ", 0), 0u) << refused.error();
  EXPECT_FALSE(fs::exists(asr() / "en-w-1.data"));
}

TEST_F(ModelSelection, AnInstalledVendorModelOfTheWrongSizeIsReplaced) {
  // Five bytes where the catalogue says 1000: a file that is present but of the wrong size counts
  // as not installed.
  std::ofstream(asr() / "en-r-1.data") << "short";
  server.route("/en-r-1.data", HttpRoute{200, "OK", body_of(1000), std::nullopt});
  records::TolvaModel m{"en-r-1", "en-offline-1", "English", "en", "", false, 1000, server.base_url() + "/en-r-1.data"};
  kelvra::testing::ScopedLogCapture logs;
  ASSERT_TRUE(run([&]() { return commands::select_tolva_model(ctx, m); }));
  EXPECT_EQ(logs.matching("[Model] Integrity check failed for en-offline-1: expected 1000 bytes, found 5. Re-downloading...").size(), 1u);
  EXPECT_EQ(fs::file_size(asr() / "en-r-1.data"), 1000u);
  EXPECT_EQ(models::read_model_meta(asr() / "en-r-1.meta.json")->streaming, std::optional<bool>(false));
  EXPECT_FALSE(*state->current_model.acquire()) << "an offline model is only installed";
  // Now right: no second download, no metadata rewrite.
  fs::remove(asr() / "en-r-1.meta.json");
  // The number of requests is noted before the call, so that any new one, to whichever address,
  // would show.
  const auto asked = server.requests().size();
  ASSERT_TRUE(run([&]() { return commands::select_tolva_model(ctx, m); }));
  EXPECT_EQ(server.requests().size(), asked);
  EXPECT_FALSE(fs::exists(asr() / "en-r-1.meta.json"));
}

// A cancelled re-download takes away only what the download wrote: the installed file it was
// to replace stays as it was.
TEST_F(ModelSelection, ACancelledReDownloadKeepsTheInstalledModel) {
  // Nine bytes against a catalogue size of 4000, so the selection starts to fetch the file again.
  std::ofstream(asr() / "en-c-1.data") << "installed";
  server.route("/en-c-1.data", HttpRoute{200, "OK", body_of(4000), std::nullopt});
  server.pace("/en-c-1.data", 100, 100ms);
  records::TolvaModel m{"en-c-1", "en-offline-1", "English", "en", "", false, 4000, server.base_url() + "/en-c-1.data"};
  auto selecting = core::spawn([&]() { return commands::select_tolva_model(ctx, m); });
  ASSERT_TRUE(kelvra::testing::eventually([&] { return !events_named("download-progress").empty(); }));
  ASSERT_TRUE(commands::cancel_download(*state));
  auto r = selecting.wait().value();
  ASSERT_FALSE(r);
  // Here a cancel is recognised and worded as one, whereas select_model answers it with "Download
  // task failed: ".
  EXPECT_EQ(r.error(), "Download cancelled");
  // The installed file has to be the only entry left: the partial file goes, possibly a little
  // after the answer, and no metadata is written for a download that did not finish.
  EXPECT_TRUE(kelvra::testing::eventually([&] { return asr_entries() == std::vector<std::string>{"en-c-1.data"}; }))
      << asr_entries().size();
  std::ifstream in(asr() / "en-c-1.data");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "installed");
}

TEST_F(ModelSelection, AnAbortedSelectionLeavesTheNewerDownloadAlone) {
  // Both bodies have 4000 bytes, but this one comes in pieces of 100 and the other in pieces of
  // 400. The first is still under way when the second starts, and the second ends soon after.
  server.route("/a.data", HttpRoute{200, "OK", body_of(4000), std::nullopt});
  server.pace("/a.data", 100, 100ms);
  server.route("/b.data", HttpRoute{200, "OK", body_of(4000), std::nullopt});
  server.pace("/b.data", 400, 100ms);
  // Without a catalogue size there is nothing to compare the file with, so the sizes play no part
  // in this test.
  records::TolvaModel a{"a", "a", "", "en", "", false, std::nullopt, server.base_url() + "/a.data"};
  records::TolvaModel b{"b", "b", "", "en", "", false, std::nullopt, server.base_url() + "/b.data"};
  auto first = core::spawn([&]() { return commands::select_tolva_model(ctx, a); });
  ASSERT_TRUE(kelvra::testing::eventually([&] { return !events_named("download-progress").empty(); }));
  // No cancel is called here: starting the second selection is what aborts the first.
  auto second = core::spawn([&]() { return commands::select_tolva_model(ctx, b); });
  auto r1 = first.wait().value();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "Download cancelled");
  // The aborted one cleaned up its own download only: the slot still names the running one.
  ASSERT_TRUE(kelvra::testing::eventually([&] {
    const auto p = events_named("download-progress");
    return std::any_of(p.begin(), p.end(), [](const std::string& e) { return e.find(R"("file":"b")") != std::string::npos; });
  }));
  // Both selections use this one slot for their path. Had the first emptied it on its way out, a
  // cancel of the second would no longer know which file belongs to it.
  EXPECT_EQ(*state->download_path->acquire(), std::optional<fs::path>(asr() / "b.data"));
  auto r2 = second.wait().value();
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_TRUE(fs::exists(asr() / "b.data"));
  EXPECT_FALSE(fs::exists(asr() / "a.data"));
}

// ---- offline model ----

TEST_F(ModelSelection, AWrongSizeOfflineModelIsFetchedAgain) {
  const std::string catalogue =
      R"([{"model_id":"en-off-1","name":"en-postprocessed-1","language_name":"English","language_iso":"en",)"
      R"("description":"","streaming":false,"file_size":1000,"url":")" +
      server.base_url() + R"(/off.data"}])";
  server.route("/api/public/v1/models?language=EN", HttpRoute{200, "OK", catalogue, std::nullopt});
  server.route("/off.data", HttpRoute{200, "OK", body_of(1000), std::nullopt});
  // The voice-activity model is fetched along with the offline one. Its body is a small ONNX model
  // instead of filler bytes.
  server.route("/gh/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx",
               HttpRoute{200, "OK", kelvra::testing::onnx_model_bytes(), std::nullopt});
  std::ofstream(asr() / "en-off-1.data") << "too short";
  // A streaming model is passed in, and only its language matters: the command looks up the
  // offline model in the English catalogue and fetches en-off-1, not en-1.
  records::TolvaModel asked{"en-1", "en-streaming-1", "English", "en", "", true, std::nullopt, ""};
  auto r = run([&]() { return commands::download_offline_model(ctx, asked); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::file_size(asr() / "en-off-1.data"), 1000u);
  EXPECT_TRUE(fs::exists(asr() / "silero_vad.onnx"));
  // The fetched file is stored as the override, so offline transcription finds it without a search
  // of the registry.
  EXPECT_EQ(state->prefs_general->acquire()->offline_model_path_override, (asr() / "en-off-1.data").string());
  // Present, right size and registered: one event, no request.
  const auto asked_before = server.requests().size();
  events = std::make_shared<kelvra::testing::RecordingEventSink>();
  // The commands report through ctx, so replacing the fixture's member alone would leave them on
  // the old sink.
  ctx.events = events;
  ASSERT_TRUE(run([&]() { return commands::download_offline_model(ctx, asked); }));
  // Nothing is transferred, so the closing event carries a nominal 1 of 1 instead of the file's
  // size.
  EXPECT_EQ(events_named("offline-download-progress"),
            std::vector<std::string>{
                R"({"file":"en-postprocessed-1","downloaded":1,"total":1,"percentage":100.0,"status":"complete"})"});
  EXPECT_EQ(server.requests().size(), asked_before + 1) << "only the catalogue";
}

// ---- updates and the vendor's lists ----

TEST_F(ModelSelection, UpdatesAreOfferedForHigherVersionsWithOneRequestPerLanguage) {
  install("en-x-3", "en", true, "en-x-3");
  // "en-US" and "en" both lead to the request for EN. That makes two installed models share one
  // request, which the count at the end checks.
  install("en-y-1", "en-US", true, "en-y-1");
  server.route("/api/public/v1/models?language=EN",
               HttpRoute{200, "OK",
                         R"([{"model_id":"en-x-4","name":"EN-X-4","language_name":"English","language_iso":"en",)"
                         R"("description":"","streaming":true,"url":"https://h/x"},)"
                         R"({"model_id":"en-y-1b","name":"en-y-1","language_name":"English","language_iso":"en",)"
                         R"("description":"","streaming":true,"url":"https://h/y"}])",
                         std::nullopt});
  auto updates = run([]() { return models::check_model_updates(); });
  // Only en-x is offered: its version rises from 3 to 4, and the different case of "EN-X-4" does
  // not matter. en-y-1b has another id but the same name and version 1, so it is no update.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].current_model_id, "en-x-3");
  EXPECT_EQ(updates[0].current_version, 3u);
  EXPECT_EQ(updates[0].new_version, 4u);
  EXPECT_EQ(updates[0].new_model.model_id, "en-x-4");
  const auto asked = server.requests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/api/public/v1/models?language=EN"), 1);
}

TEST_F(ModelSelection, TheModelListOfALanguageIsFiltered) {
  const std::string list =
      R"([{"model_id":"1","name":"de-streaming-1","language_name":"","language_iso":"de","description":"","streaming":true,"url":"u"},)"
      R"({"model_id":"2","name":"de-Medical-streaming-1","language_name":"","language_iso":"de","description":"","streaming":true,"url":"u"},)"
      R"({"model_id":"3","name":"de-legal-1","language_name":"","language_iso":"de","description":"","streaming":true,"url":"u"},)"
      R"({"model_id":"4","name":"de-offline-1","language_name":"","language_iso":"de","description":"","streaming":false,"url":"u"}])";
  // Answers with the whole list although one language was asked for, so the filtering has to
  // happen in the program.
  server.route("/api/public/v1/models?language=de", HttpRoute{200, "OK", list, std::nullopt});
  server.route("/api/public/v1/models", HttpRoute{200, "OK", list, std::nullopt});
  struct Case {
    std::string asked;
    std::vector<std::string> ids;
    std::string language;
  };
  // A plain language gives its general streaming models only, which drops the medical, the legal
  // and the offline entry. ALL filters nothing. A -Medical request keeps the medical model and
  // writes the tag into its language, which the server sent as plain "de".
  for (const Case& c : {Case{"ALL", {"1", "2", "3", "4"}, "de"}, Case{"de", {"1"}, "de"},
                        Case{"de-Medical", {"2"}, "de-Medical"}, Case{"ALL-Medical", {"2"}, "de-Medical"}}) {
    auto r = run([&]() { return models::fetch_tolva_models(c.asked); });
    ASSERT_TRUE(r) << c.asked;
    std::vector<std::string> ids;
    for (const auto& m : *r) {
      ids.push_back(m.model_id);
      EXPECT_EQ(m.language_iso, c.language) << c.asked;
    }
    EXPECT_EQ(ids, c.ids) << c.asked;
  }
  const auto asked = server.requests();
  // Once for ALL and once for ALL-Medical. The whole request text is compared, so those that name
  // a language are not counted.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/api/public/v1/models"), 2) << "ALL sends no language";
}

TEST_F(ModelSelection, TheLanguageListAddsLanguagesAndMedicalVariantsFromTheModels) {
  server.route("/api/public/v1/languages",
               HttpRoute{200, "OK", R"([{"id":7,"name":"English","iso":"en"}])", std::nullopt});
  server.route("/api/public/v1/models",
               HttpRoute{200, "OK",
                         R"([{"model_id":"1","name":"pt-1","language_name":"Portuguese","language_iso":"pt","description":"","streaming":true,"url":"u"},)"
                         R"({"model_id":"2","name":"en-medical-1","language_name":"","language_iso":"en","description":"","streaming":true,"url":"u"},)"
                         R"({"model_id":"3","name":"en-medical-2","language_name":"","language_iso":"en","description":"","streaming":true,"url":"u"}])",
                         std::nullopt});
  auto r = run([]() { return models::fetch_tolva_languages(); });
  ASSERT_TRUE(r) << r.error();
  // The server's own list comes first and the additions follow. The two medical models give a
  // single entry, and since they carry no language name of their own, it is built on the listed
  // "English".
  EXPECT_EQ(*r, (std::vector<records::TolvaLanguage>{
                    {7, "English", "en"}, {2001, "Portuguese", "pt"}, {1002, "English - Medical", "en-Medical"}}));
}

// ---- the language-model file ----

class LlmFile : public ModelSelection {
 protected:
  // The slots belong to the application state, so a test can look at the state, or empty its
  // slots, to do what a cancel does.
  std::shared_ptr<models::LlmDownloadSlots> slots = commands::llm_download_slots(state);
  // Knows two ids. "tiny" gets a route in the tests that fetch it, while "gone" has none and so
  // ends in a 404. Any other id is unknown.
  models::LlmLookup lookup = [this](std::string_view id) -> std::optional<models::LlmFile> {
    if (id != "tiny" && id != "gone") return std::nullopt;
    return models::LlmFile{std::string(id), "Tiny " + std::string(id), server.base_url() + "/" + std::string(id) + ".gguf",
                           paths::app_data_dir() / "models" / "llm" / (std::string(id) + ".gguf"), std::nullopt,
                           std::nullopt, std::nullopt};
  };
  // The member lookup is read when the task runs, not when start() is called. A test may replace
  // it beforehand but has to wait for the task before it puts the old one back.
  core::TaskHandle<std::expected<void, std::string>> start(std::string id) {
    return core::spawn([this, id]() { return models::download_llm_model(events, slots, id, lookup); });
  }
};

// A language-model file's first bytes: the magic and version 3.
std::string gguf_of(std::size_t n) { return std::string("GGUF\x03\x00\x00\x00", 8) + body_of(n - 8); }

TEST_F(LlmFile, OneDownloadAtATimeItsCancelAndItsErrors) {
  // gguf_of(4000) is the 8 header bytes and 3992 bytes of filler. Its argument must be at least 8,
  // since the subtraction is unsigned.
  server.route("/tiny.gguf", HttpRoute{200, "OK", gguf_of(4000), std::nullopt});
  server.pace("/tiny.gguf", 100, 100ms);
  auto first = start("tiny");
  ASSERT_TRUE(kelvra::testing::eventually([&] { return !events_named("llm-download-progress").empty(); }));
  // Refused because the slot is taken: the answer speaks of the running download, not of the 404
  // that "gone" would meet.
  auto second = start("gone").wait().value();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An LLM download is already in progress. Wait for it to finish or cancel it first.");

  // What the cancel command does with the slot: the task is aborted and answers success.
  auto handle = std::exchange(*state->llm_download_abort_handle->acquire(), std::nullopt);
  ASSERT_TRUE(handle);
  handle->abort();
  auto cancelled = first.wait().value();
  EXPECT_TRUE(cancelled);
  const fs::path llm = paths::app_data_dir() / "models" / "llm";
  // The folder stays and only the partial file goes. It is polled because the blocking fetch may
  // end after the aborted task has answered.
  EXPECT_TRUE(kelvra::testing::eventually([&] { return fs::is_empty(llm); }));
  *state->llm_download_path->acquire() = std::nullopt;

  auto missing = start("gone").wait().value();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to download: HTTP 404 Not Found");
  // The payload is a JSON string, so the quotes are part of it.
  EXPECT_EQ(events_named("llm-status").back(), R"("error: Failed to download: HTTP 404 Not Found")");
  EXPECT_FALSE(*state->llm_download_abort_handle->acquire()) << "a failure frees the slot for the next request";
  auto unknown = start("other").wait().value();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown model ID: other");
}

// A cancel that comes while the slot holds only the request's reservation (here: while the
// catalogue is looked up) finds no task to abort; it still wins: nothing is fetched, the
// slots are left to the next request, and "cancelled" is the last status.
TEST_F(LlmFile, ACancelInTheReservationWindowStopsTheDownload) {
  server.route("/tiny.gguf", HttpRoute{200, "OK", gguf_of(4000), std::nullopt});
  // Keeps the working lookup: the replacement calls it for its answer, and the second half of the
  // test needs it back.
  auto looked_up = lookup;
  lookup = [&](std::string_view id) {
    // What the cancel command does with the slots.
    if (auto taken = std::exchange(*state->llm_download_abort_handle->acquire(), std::nullopt)) taken->abort();
    *state->llm_download_path->acquire() = std::nullopt;
    (void)events->emit_all("llm-status", R"("cancelled")");
    // Answers with the real entry, so a download that overlooked the cancel would go on and fetch
    // a file the server really has.
    return looked_up(id);
  };
  auto r = start("tiny").wait().value();
  EXPECT_TRUE(r) << r.error();
  const fs::path llm = paths::app_data_dir() / "models" / "llm";
  // The aborted task's blocking fetch may have begun: it stops at its next piece and takes its
  // partial file with it, which on a slow machine comes after the answer.
  EXPECT_TRUE(kelvra::testing::eventually([&] { return !fs::exists(llm) || fs::is_empty(llm); }));
  // Both slots were emptied by the cancel, and the download must not write its handle or path back
  // afterwards.
  EXPECT_FALSE(*state->llm_download_abort_handle->acquire());
  EXPECT_FALSE(*state->llm_download_path->acquire());
  // The last status counts: a "complete" or an error sent after the cancel would show the user the
  // wrong ending.
  EXPECT_EQ(events_named("llm-status").back(), R"("cancelled")");

  // The next request is accepted and fetches the file.
  lookup = looked_up;
  auto next = start("tiny").wait().value();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(fs::file_size(llm / "tiny.gguf"), 4000u);
}

// The file must be a GGUF model and no longer than its bound: an error page served as a
// success, or a body that runs past the catalogue's size, never lands.
TEST_F(LlmFile, OnlyAGgufFileWithinItsBoundLands) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::uint64_t> limit;
    std::string error;
  };
  // Each case breaks one rule only: the first body is short but no GGUF file, while the second
  // starts correctly and is too long, 5000 bytes against a limit of 4000.
  const Case cases[] = {
      {"error page", "<html>rate limited</html>", std::nullopt,
       "not a GGUF model: the file does not start with GGUF"},
      {"past the bound", gguf_of(5000), 4000, "the body is longer than 4000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/tiny.gguf", HttpRoute{200, "OK", c.body, std::nullopt});
    // A copy of the plain lookup, which the replacement calls and then gives this case's limit.
    auto bounded = lookup;
    lookup = [&](std::string_view id) {
      auto entry = bounded(id);
      entry->size_limit = c.limit;
      return entry;
    };
    auto r = start("tiny").wait().value();
    // Put back before the assertion, which may leave the test early: the replacement refers to
    // variables of this loop pass and must not outlive them.
    lookup = bounded;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(events_named("llm-status").back(), core::json_string("error: " + c.error));
    const fs::path llm = paths::app_data_dir() / "models" / "llm";
    // is_empty throws for a folder that does not exist, so this also relies on the refused
    // download having created it.
    EXPECT_TRUE(fs::is_empty(llm));
  }
}

// A progress listener that throws breaks the download's worker down: that is a failure, told
// apart from a cancel, and the next request is accepted.
class ThrowingSink final : public kelvra::testing::RecordingEventSink {
 public:
  // Only progress events throw. The others are still recorded, so the test can read the final
  // status from this same sink.
  bool emit_all(std::string_view event, std::string_view payload) override {
    if (event == "llm-download-progress") throw std::runtime_error("listener broke");
    return RecordingEventSink::emit_all(event, payload);
  }
};

TEST_F(LlmFile, ADownloadThatBreaksDownIsAFailureNotACancel) {
  server.route("/tiny.gguf", HttpRoute{200, "OK", gguf_of(100), std::nullopt});
  auto throwing = std::make_shared<ThrowingSink>();
  // Enough without a change to ctx, because start() hands the member itself to the download.
  events = throwing;
  auto r = start("tiny").wait().value();
  ASSERT_FALSE(r);
  // The exception's text has to come through in the answer, as it is the only hint at what broke.
  EXPECT_NE(r.error().find("listener broke"), std::string::npos) << r.error();
  EXPECT_EQ(events_named("llm-status").back(), core::json_string("error: " + r.error()));
  EXPECT_FALSE(*state->llm_download_abort_handle->acquire());
  EXPECT_FALSE(*state->llm_download_path->acquire());
}

// ---- reload and updates ----

TEST_F(ModelSelection, TheReloadTakesTheCurrentOrTheConfiguredModel) {
  install("en-a", "en", true);
  // Neither the state nor the preferences name a model yet, so there is nothing to load.
  auto none = run([this]() { return live::reload_main_transcriber(ctx); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No model configured");
  // Set in the preferences only. The current model stays empty, which makes the reload fall back
  // to the configured one.
  state->prefs_models->acquire()->active_model_id = "tolva-en-a";
  auto r = run([this]() { return live::reload_main_transcriber(ctx); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Transcriber loaded");
  EXPECT_EQ(*state->current_model.acquire(), std::optional<std::string>("tolva-en-a"));
  // Known to the registry but without a file or an address. Loading on its own does not try to
  // fetch it and answers that it is not downloaded.
  registry->offered.push_back({"tolva-gone", "Gone", records::ModelType::StreamingTransducer, "en", "", "gone.data"});
  auto missing = run([this]() { return live::load_transcriber_only(ctx, "tolva-gone"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Model tolva-gone is not downloaded");
  EXPECT_TRUE(events_named("model-loading-state").size() == 1u) << "only the reload's success state";
}

// The switch in the shell's context (the job runner's, the start-up's) once the shell is gone:
// the job that asked for it fails with this text.
TEST_F(ModelSelection, TheSwitchInTheShellsContextNeedsTheShell) {
  // An empty weak pointer locks to null just as one does whose shell has been destroyed, so no
  // shell has to be built for this.
  auto r = run([]() { return live::switch_speech_model(std::weak_ptr<shell::Shell>{}, "tolva-en-a"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the window shell is gone");
}

TEST_F(ModelSelection, AnUpdateOfTheActiveModelSelectsTheNewVersionAndRemovesTheOld) {
  install("en-x-3", "en", true, "en-x-3");
  // Makes the old version the active model first; the switch to the new one is expected because of
  // that.
  ASSERT_TRUE(select("tolva-en-x-3"));
  server.route("/x4.data", HttpRoute{200, "OK", body_of(10), std::nullopt});
  records::ModelUpdate u{"en", "en-x-3", "en-x-3", 3, 4, true, "x",
                         records::TolvaModel{"en-x-4", "en-x-4", "English", "en", "", true, 10, server.base_url() + "/x4.data"}};
  auto r = run([&]() { return commands::apply_model_update(ctx, u); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*state->current_model.acquire(), std::optional<std::string>("tolva-en-x-4"));
  // The old model goes together with its metadata, which would otherwise stay behind in the
  // folder.
  EXPECT_EQ(asr_entries(), (std::vector<std::string>{"en-x-4.data", "en-x-4.meta.json"}));
  // Installing the new version and removing the old one are announced together, by a single event.
  EXPECT_EQ(events_named("models-updated").size(), 1u);
}

// ---- offline inference ----

TEST_F(ModelSelection, OfflineTranscriptionNeedsALoadedModelAndKeepsTheWorkingFolder) {
  const fs::path before = fs::current_path();
  kelvra::testing::TempDir dir;
  const fs::path wav = dir.path() / "a.wav";
  // Needs the sox program: it writes a tenth of a second of silence in two channels at 16 kHz, a
  // file that really decodes.
  ASSERT_EQ(std::system(("sox -n -r 16000 -c 2 '" + wav.string() + "' trim 0 0.1").c_str()), 0);
  // The file is decoded before the model is asked for: the absent file fails at decoding although
  // no model is loaded either, and only the readable one gets as far as the model check.
  for (const auto& [path, expected] : std::vector<std::pair<fs::path, std::string>>{
           {dir.path() / "none.wav", "Decoding failed: "}, {wav, "Offline model not loaded"}}) {
    auto r = run([&]() {
      return commands::transcribe_wav_offline(state, path.string(), (dir.path() / "silero_vad.onnx").string());
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(expected, 0), 0u) << r.error();
    EXPECT_EQ(fs::current_path(), before);
  }

  // Loaded with absolute paths, it transcribes; a failed load keeps the one before.
  fe::set_offline_result(fe::OfflineResult{"hello there", "en", "{}", {"hello", " there"}, false, std::vector<float>{0.1F, 0.5F},
                                           std::nullopt});
  const fs::path silero = dir.path() / "silero_vad.onnx";
  // m.data does not exist; the scripted engine creates the recogniser without reading it.
  auto loaded = run([&]() { return commands::load_offline_model(state, (dir.path() / "m.data").string(), silero.string()); });
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, "Model loaded successfully");
  EXPECT_EQ(fe::offline_configs().back().vad_model, std::optional<std::string>(silero.string()));
  // Applies to the next creation only, which is the load that follows.
  fe::fail_next_create(std::string("no such model"));
  auto failed = run([&]() { return commands::load_offline_model(state, "missing.data", std::nullopt); });
  EXPECT_FALSE(failed);
  // Still answered by the model loaded first, so a failed load must not empty its place before the
  // new model stands.
  auto text = run([&]() { return commands::transcribe_wav_offline(state, wav.string(), silero.string()); });
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->text, "hello there");
  EXPECT_EQ(commands::offline_result_json(*text).rfind(R"({"text":"hello there","lang":"en","json":"{}","timestamps":[)", 0), 0u);
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(ModelSelection, TheProbeFindsTheOverrideOrTheRegistrysOfflineModel) {
  install("en-off", "en", false);
  install("de-off", "de", false);
  // Written in mixed case; the expected texts contain the name as it is on disk, so the search
  // ignores case but reports the real name.
  std::ofstream(asr() / "Silero_VAD.onnx") << "vad";
  kelvra::testing::TempDir other;
  std::ofstream(other.path() / "mine.data") << "m";
  struct Case {
    std::string override_path;
    std::string meta_language;  // empty: no metadata file
    std::string model_id;
    std::string expected;
  };
  const std::string en = (asr() / "en-off.data").string();
  const std::string mine = (other.path() / "mine.data").string();
  const std::string silero = (asr() / "Silero_VAD.onnx").string();
  // An accepted override is searched for a voice-activity file only in its own folder, which has
  // none, hence the null. A German or absent override falls back to en-off.data, and the file in
  // asr is then reported. For French there is no model, yet the voice-activity file is still
  // named.
  for (const Case& c : {
           Case{mine, "en", "tolva-en-x", R"({"language":"EN","model_path":")" + mine + R"(","silero_path":null})"},
           Case{mine, "", "tolva-en-x", R"({"language":"EN","model_path":")" + mine + R"(","silero_path":null})"},
           Case{mine, "de", "tolva-en-x",
                R"({"language":"EN","model_path":")" + en + R"(","silero_path":")" + silero + R"("})"},
           Case{"/nowhere/x.data", "", "tolva-en-x",
                R"({"language":"EN","model_path":")" + en + R"(","silero_path":")" + silero + R"("})"},
           Case{"", "", "tolva-fr-x", R"({"language":"FR","model_path":null,"silero_path":")" + silero + R"("})"},
       }) {
    // The metadata of the case before would otherwise decide this one too; the case without
    // metadata depends on it being gone.
    fs::remove(other.path() / "mine.meta.json");
    if (!c.meta_language.empty())
      std::ofstream(other.path() / "mine.meta.json") << R"({"language":")" + c.meta_language + R"("})";
    state->prefs_general->acquire()->offline_model_path_override = c.override_path;
    EXPECT_EQ(commands::probe_offline_models_in_downloads(*state, c.model_id), c.expected) << c.override_path;
  }
}

TEST(ModelLanguage, TakesTheRegistryOrTheMiddleOfTheId) {
  kelvra::testing::TempDataRoot root;
  // No model is installed, so the id alone decides. The prefix, in any case, and the last part are
  // dropped, which turns "tolva-pt-br-streaming" into "PT-BR". With nothing after the language,
  // with another prefix, or with a middle of 21 letters, the whole id is returned in upper case.
  // The last case shows that upper-casing follows Unicode, where "ß" becomes "SS" and the text
  // grows by a letter.
  for (auto [id, expected] : std::vector<std::pair<std::string, std::string>>{
           {"tolva-pt-br-streaming", "PT-BR"},
           {"TOLVA-en-fast", "EN"},
           {"tolva-en", "TOLVA-EN"},
           {"tolva-abcdefghijklmnopqrstu-x", "TOLVA-ABCDEFGHIJKLMNOPQRSTU-X"},
           {"other-de-x", "OTHER-DE-X"},
           {"tolva-straße-x", "STRASSE"}}) {
    EXPECT_EQ(models::language_code_of_model(id), expected) << id;
  }
}

}  // namespace
