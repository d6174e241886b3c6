// The installed-model registry over a temporary models/asr.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "models/registry.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace fs = std::filesystem;
namespace models = kelvra::models;
using kelvra::records::ModelType;
using kelvra::recognizers::ModelInfo;
using kelvra::testing::write_file;

namespace {

// Checks how the registry turns the files of models/asr into model entries, and what it answers to
// lookups by id and by language. Each test fills the folder through model(), then compares whole
// entries with the ones info() builds, so a change in any field shows. The registry functions are
// free functions that take no folder, which is why the temporary data root has to stand before the
// first of them is called. Listing, single lookups, metadata reading and the JSON forms are tested
// apart, because they treat missing or odd values differently.
class RegistryTest : public ::testing::Test {
 protected:
  kelvra::testing::TempDataRoot root;
  fs::path asr = models::asr_dir();

  // With an empty meta no metadata file is written at all, which is a different case from metadata
  // that cannot be read. "en-64.data" gets "en-64.meta.json" beside it.
  void model(const std::string& file, const std::string& meta = {}) {
    write_file(asr / file, "model");
    if (!meta.empty()) write_file(asr / (fs::path(file).stem().string() + ".meta.json"), meta);
  }
  // Puts a listing into a fixed order by id, so that a comparison does not depend on the order in
  // which the registry lists.
  static std::vector<ModelInfo> sorted(std::vector<ModelInfo> list) {
    std::ranges::sort(list, {}, &ModelInfo::id);
    return list;
  }
};

// Builds the entry expected for an installed file: the stem "abc" gives the id "tolva-abc" and the
// file name "abc.data". The download address is empty, as it is for each entry read from disk
// here.
ModelInfo info(std::string stem, std::string name, ModelType type, std::string language) {
  return ModelInfo{"tolva-" + stem, std::move(name), type, std::move(language), "", stem + ".data"};
}

// The data root is there but nothing has been written under models/asr. That has to read as an
// empty registry, not as an error.
TEST_F(RegistryTest, NoFolderListsNothing) {
  EXPECT_TRUE(models::list_models().empty());
  EXPECT_FALSE(models::get_model_by_id("tolva-abc"));
  EXPECT_TRUE(models::read_installed_model_metas().empty());
}

TEST_F(RegistryTest, ListsModelFilesOnlyWithTheirNamesLanguagesAndKinds) {
  // Without metadata the entry is made from the stem: it becomes part of the display name, the
  // language falls back to "en", and the word "offline" in the next file's stem makes that one an
  // offline model.
  model("abc.data");
  model("abc-offline.data");
  model("en-64.data", R"({"language":"en","model_id":"en-64","name":"tolva-en-64-streaming-2","streaming":true})");
  // The upper-case extension, a folder with a model's name, metadata without its model file and a
  // text file must all stay out of the listing; the lookups below check the first three by id as
  // well.
  model("X.DATA");
  fs::create_directories(asr / "dir.data");
  write_file(asr / "gone.meta.json", R"({"language":"de","model_id":"gone","name":"Gone","streaming":true})");
  write_file(asr / "notes.txt", "x");

  const std::vector<ModelInfo> want = {
      info("abc", "Nuvrel Kelvra Model (abc)", ModelType::StreamingTransducer, "en"),
      info("abc-offline", "Nuvrel Kelvra Model (abc-offline)", ModelType::OfflineTransducer, "en"),
      info("en-64", "tolva-en-64-streaming-2", ModelType::StreamingTransducer, "en"),
  };
  EXPECT_EQ(sorted(models::list_models()), want);

  ASSERT_TRUE(models::get_model_by_id("tolva-en-64"));
  EXPECT_EQ(models::get_model_by_id("tolva-en-64")->name, "tolva-en-64-streaming-2");
  EXPECT_FALSE(models::get_model_by_id("tolva-EN-64")) << "ids are compared byte for byte";
  EXPECT_FALSE(models::get_model_by_id("tolva-X"));
  EXPECT_FALSE(models::get_model_by_id("tolva-dir"));
  EXPECT_FALSE(models::get_model_by_id("tolva-gone"));
}

TEST_F(RegistryTest, MetadataIsReadLeniently) {
  struct Case {
    const char* stem;
    const char* meta;
    ModelInfo want;
  };
  // Each field falls back by itself: "numname" loses its name and language for their wrong types,
  // yet its boolean false still makes it offline. The text "false" is no boolean and is ignored. A
  // true flag wins over the word "Offline" in the name, and only without a flag does
  // "postprocessed" decide. A name with "medical" or "legal" adds that tag to the language,
  // medical first when both occur, and a language that already carries the tag is left as written.
  const Case cases[] = {
      {"notjson", "{not json", info("notjson", "Nuvrel Kelvra Model (notjson)", ModelType::StreamingTransducer, "en")},
      {"strflag", R"({"name":"Plain","streaming":"false"})", info("strflag", "Plain", ModelType::StreamingTransducer, "en")},
      {"numname", R"({"name":5,"language":["fr"],"streaming":false})",
       info("numname", "Nuvrel Kelvra Model (numname)", ModelType::OfflineTransducer, "en")},
      {"extra", R"({"streaming":true,"zzz":1,"language":"fr","name":"Offline named"})",
       info("extra", "Offline named", ModelType::StreamingTransducer, "fr")},
      {"byname", R"({"name":"the postprocessed one"})",
       info("byname", "the postprocessed one", ModelType::OfflineTransducer, "en")},
      {"med", R"({"language":"en","name":"Tolva Medical 64","streaming":true})",
       info("med", "Tolva Medical 64", ModelType::StreamingTransducer, "en-medical")},
      {"tagged", R"({"language":"en-Medical","name":"Tolva Medical 64","streaming":true})",
       info("tagged", "Tolva Medical 64", ModelType::StreamingTransducer, "en-Medical")},
      {"both", R"({"language":"de","name":"legal and MEDICAL","streaming":true})",
       info("both", "legal and MEDICAL", ModelType::StreamingTransducer, "de-medical")},
      {"legal", R"({"language":"de","name":"Legal","streaming":true})",
       info("legal", "Legal", ModelType::StreamingTransducer, "de-legal")},
  };
  for (const Case& c : cases) {
    model(std::string(c.stem) + ".data", c.meta);
    const auto got = models::get_model_by_id(std::string("tolva-") + c.stem);
    ASSERT_TRUE(got) << c.stem;
    EXPECT_EQ(*got, c.want) << c.stem;
  }
}

TEST_F(RegistryTest, LanguageLookups) {
  model("a-off.data", R"({"language":"en","name":"a offline","streaming":false})");
  model("b-med.data", R"({"language":"en-medical","name":"b","streaming":true})");
  model("c.data", R"({"language":"en","name":"c","streaming":true})");
  model("d.data", R"({"language":"de","name":"d","streaming":true})");
  // The listing order decides which comes first; expect whatever the listing gives first.
  auto first_with = [](auto pred) {
    for (const auto& m : models::list_models())
      if (pred(m)) return m.id;
    return std::string();
  };
  // This lookup does not look at the kind of model, so the offline a-off and the streaming c are
  // both possible answers; the two lookups further down ask for one kind and have one answer each.
  auto en = models::find_model_for_language("EN");
  ASSERT_TRUE(en);
  EXPECT_EQ(en->id, first_with([](const ModelInfo& m) { return m.language == "en"; }));
  EXPECT_NE(en->id, "tolva-b-med") << "a tagged language matches only its tag";
  EXPECT_EQ(models::find_model_for_language("en-MEDICAL")->id, "tolva-b-med");
  EXPECT_EQ(models::find_streaming_model_for_language("EN")->id, "tolva-c");
  EXPECT_EQ(models::find_offline_model_for_language("En")->id, "tolva-a-off");
  // German is installed, but only as the streaming model d.
  EXPECT_FALSE(models::find_offline_model_for_language("de"));
  EXPECT_FALSE(models::find_model_for_language("fr"));

  EXPECT_EQ(models::model_language("tolva-d"), "DE");
  EXPECT_EQ(models::model_language("tolva-b-med"), "EN-MEDICAL");
  EXPECT_EQ(models::model_language("tolva-fr-32-x"), "FR") << "not installed: taken from the id";
}

TEST_F(RegistryTest, DownloadedChecksFilesAndFoldersAndLogs) {
  kelvra::testing::ScopedLogCapture log;
  fs::create_directories(asr / "dir.data");
  ModelInfo folder = info("dir", "d", ModelType::StreamingTransducer, "en");
  // The check asks only whether the path exists, so a folder passes here although the listing
  // leaves it out.
  EXPECT_TRUE(models::is_downloaded(folder));
  ModelInfo missing = info("none", "n", ModelType::StreamingTransducer, "en");
  EXPECT_FALSE(models::is_downloaded(missing));
  // The search text holds the id, so the line written for the folder above is not counted.
  const auto lines = log.matching("DEBUG [models]: is_downloaded check for 'tolva-none': path=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.ends_with("none.data, exists=false")) << lines[0].message;
  EXPECT_EQ(lines[0].target, "nuvrel_kelvra::models");
}

TEST_F(RegistryTest, EntriesAndMetadataHaveTheirJsonForms) {
  EXPECT_EQ(models::serialize_model_info(info("en-64", "E", ModelType::OfflineTransducer, "en")),
            R"({"id":"tolva-en-64","name":"E","model_type":"OfflineTransducer","language":"en","download_url":"",)"
            R"("directory_name":"en-64.data"})");
  // The values are given in the order language, model id, name, streaming, which is also the order
  // of the keys in the text.
  EXPECT_EQ(models::model_meta_text({"en", "en-64", "tolva-en-64-3", true}),
            R"({"language":"en","model_id":"en-64","name":"tolva-en-64-3","streaming":true})");
}

TEST_F(RegistryTest, InstalledMetasNeedIdNameAndTheirModel) {
  // Only this model has both an id and a name. The others fail one by one: an empty name, no model
  // id, and JSON that is a list instead of an object.
  model("good.data", R"({"model_id":"good","name":"tolva-en-64-2","language":7})");
  model("noname.data", R"({"model_id":"noname","name":""})");
  model("noid.data", R"({"name":"x"})");
  model("bad.data", "[1,2]");
  // A deleted model's metadata left behind is not an installed model: no update for it.
  write_file(asr / "orphan.meta.json", R"({"model_id":"orphan","name":"tolva-en-64-1","streaming":true})");
  const auto metas = models::read_installed_model_metas();
  ASSERT_EQ(metas.size(), 1u);
  // The number given as language reads as empty and the absent flag as false. The listing differs
  // here: it would fill in "en" and take a model without a flag or a telling name for a streaming
  // one.
  EXPECT_EQ(metas[0], (models::InstalledModelMeta{"good", "tolva-en-64-2", "", false}));
}

TEST_F(RegistryTest, TheBuiltInModelIsListedUnderItsName) {
  // The raw string needs a delimiter of its own: the name ends in a bracket followed by a quote,
  // which would close a plain raw string in the middle of the text.
  model("en-us-pocketsphinx.data",
        R"j({"language":"en","model_id":"en-us-pocketsphinx","name":"English (built in)","streaming":true})j");
  const auto list = models::list_models();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], info("en-us-pocketsphinx", "English (built in)", ModelType::StreamingTransducer, "en"));
}

}  // namespace
