// The model command bodies over a temporary models folder: the list for the pages, deletion,
// and the registry as the start-up sees it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/model.hpp"
#include "models/model_services.hpp"
#include "core/slot.hpp"
#include "models/registry.hpp"
#include "paths/app_paths.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_data_root.hpp"

namespace fs = std::filesystem;
namespace commands = kelvra::commands;
namespace models = kelvra::models;
using kelvra::testing::read_file;
using kelvra::testing::write_file;

namespace {

// Runs the model commands against a models folder inside a temporary data root, so the files they
// list and delete are real ones. A test writes model files with model(), marks one as loaded by
// setting the slot current, and calls remove(), which hands that slot and the recording sink to
// delete_model. It then checks the answer together with what is left on disk, the events sent and
// the log text. root is declared before asr because members are built in that order, and the
// folder's path is to be asked for once the temporary root stands.
class ModelCommandsTest : public ::testing::Test {
 protected:
  kelvra::testing::TempDataRoot root;
  fs::path asr = models::asr_dir();
  kelvra::core::Slot<std::optional<std::string>> current{"current_model"};
  kelvra::testing::RecordingEventSink events;

  // Writes the pair of files that makes up one installed model: the stem "a" gives a.data and
  // a.meta.json, and the commands know it as "tolva-a".
  void model(const std::string& stem, const std::string& meta = R"({"name":"n","streaming":true})") {
    write_file(asr / (stem + ".data"), "m");
    write_file(asr / (stem + ".meta.json"), meta);
  }
  std::expected<void, std::string> remove(const std::string& id) { return commands::delete_model(id, current, events); }
  std::string model_log() { return read_file(kelvra::paths::app_data_dir() / "model_debug.log"); }
};

TEST_F(ModelCommandsTest, TheLoadedModelIsNotDeleted) {
  model("a");
  model("b");
  *kelvra::core::lock_or_recover(current) = "tolva-a";
  // The id equals the text in the slot, so the refusal has to come before the deletion and its
  // event: a.data stays and the sink stays empty.
  auto refused = remove("tolva-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot delete the currently active model. Please select another model first.");
  EXPECT_TRUE(fs::exists(asr / "a.data"));
  EXPECT_TRUE(events.events().empty());

  // Another letter case is another id.
  model("A");
  EXPECT_TRUE(remove("tolva-A")) << "not the loaded one";

  ASSERT_TRUE(remove("tolva-b"));
  EXPECT_FALSE(fs::exists(asr / "b.data"));
  EXPECT_FALSE(models::get_model_by_id("tolva-b"));
  // One event for tolva-A and one for tolva-b; the refused request for tolva-a added none.
  ASSERT_EQ(events.named("models-updated").size(), 2u);
  EXPECT_EQ(events.named("models-updated")[0].payload, "null");
  EXPECT_FALSE(events.named("models-updated")[0].label) << "to every window";

  *kelvra::core::lock_or_recover(current) = "tolva-b";
  EXPECT_TRUE(remove("tolva-a")) << "after switching away, the same request succeeds";

  const std::string log = model_log();
  EXPECT_NE(log.find("[MODEL:INFO] Request to delete model: tolva-a"), std::string::npos) << log;
  EXPECT_NE(log.find("[MODEL:INFO] Deleted model files at " + (asr / "b.data").string()), std::string::npos) << log;
}

// A deleted model's metadata would otherwise stay behind and still be offered updates.
TEST_F(ModelCommandsTest, TheMetadataGoesWithTheModel) {
  model("en-64-2", R"({"model_id":"en-64-2","name":"tolva-en-64-2","language":"en","streaming":true})");
  // Counted before the deletion as well, so that the empty list at the end can only come from the
  // deletion.
  ASSERT_EQ(models::read_installed_model_metas().size(), 1u);
  ASSERT_TRUE(remove("tolva-en-64-2"));
  EXPECT_FALSE(fs::exists(asr / "en-64-2.meta.json"));
  EXPECT_TRUE(models::read_installed_model_metas().empty());
}

TEST_F(ModelCommandsTest, UnknownAndHostileIdsAreRefused) {
  model("x");
  // Decoys one folder above asr: an id such as "tolva-../x" joined to the asr folder unchecked
  // would reach exactly this x.data, whose survival is checked after the loop.
  write_file(root.local_app_data() / "com.nuvrel.kelvra" / "models" / "x.data", "outside asr");
  write_file(root.local_app_data() / "com.nuvrel.kelvra" / "models" / "x.meta.json", "{}");
  const std::string long_id = "tolva-" + std::string(300, 'a');
  // This file does exist, yet its id is refused: a stem may have 200 characters at most, as the
  // model id tests pin down, and this one has 240.
  write_file(asr / (std::string(240, 'b') + ".data"), "long");
  // x.data is installed too, but "x" lacks the prefix and "tolva-x\n" carries a line break, so
  // neither may be taken for tolva-x.
  for (const std::string& id : {std::string("tolva-nothing"), std::string("../x"), std::string("tolva-../x"),
                                std::string("tolva-a/b"), std::string("a/b"), std::string(""), std::string("."),
                                std::string("tolva-."), std::string("tolva-.."), long_id,
                                "tolva-" + std::string(240, 'b'), std::string("x"), std::string("tolva-x\n")}) {
    auto r = remove(id);
    ASSERT_FALSE(r) << id;
    // A malformed id and an unknown one get the same text, so the caller cannot tell them apart by
    // the answer.
    EXPECT_EQ(r.error(), "Model configuration not found") << id;
  }
  EXPECT_TRUE(fs::exists(asr / "x.data"));
  EXPECT_TRUE(fs::exists(asr / "x.meta.json"));
  EXPECT_TRUE(fs::exists(asr.parent_path() / "x.data"));
  EXPECT_TRUE(events.events().empty());
}

TEST_F(ModelCommandsTest, APoisonedSlotAnswersItsText) {
  model("a");
  try {
    // The guard is still held when the exception leaves the block. Being released by unwinding is
    // what poisons the slot, and the command then answers with the name the fixture gave it.
    auto guard = current.acquire();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  auto r = remove("tolva-a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Internal state lock poisoned: current_model");
  EXPECT_TRUE(fs::exists(asr / "a.data"));
}

TEST_F(ModelCommandsTest, TheListIsLoggedForThePages) {
  kelvra::testing::ScopedLogCapture log;
  model("one", R"({"name":"First","streaming":true})");
  const auto list = commands::get_models();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(log.matching("DEBUG: Returning 1 models").size(), 1u);
  EXPECT_EQ(log.matching("DEBUG: Returning 1 models")[0].target, "nuvrel_kelvra::commands::model");
  EXPECT_EQ(log.matching("  - First (tolva-one)").size(), 1u);
}

// A language code stored as the active model (as the onboarding stores it) must resolve to a
// model that can be loaded for live recognition, not to an offline one listed before it.
TEST_F(ModelCommandsTest, TheStartUpResolvesALanguageToAStreamingModel) {
  models::InstalledModels registry;
  // The prefixes aa and zz put the offline model first in a listing sorted by name, where a lookup
  // that took the first English entry would pick it.
  model("aa-offline", R"({"language":"en","name":"tolva-en-Postprocessed-1","streaming":false})");
  EXPECT_FALSE(registry.find_model_for_language("en")) << "an offline model is no answer";
  model("zz-streaming", R"({"language":"en","name":"tolva-en-64-streaming-1","streaming":true})");
  auto found = registry.find_model_for_language("en");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "tolva-zz-streaming");
  EXPECT_FALSE(registry.find_model_for_language("de"));
  // Being offline rules the model out as the answer for a language only; asked for by its id it is
  // still found.
  EXPECT_TRUE(registry.get_model_by_id("tolva-aa-offline"));
  EXPECT_TRUE(registry.is_downloaded(*found));
}

}  // namespace
