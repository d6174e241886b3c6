/*
 * Pins down the table of language models and the functions that take an entry from its id to a
 * usable file: finding it, building its address, installing a file the user picked, telling
 * whether it is present, and choosing the active one. Tests that touch the disk work under a
 * temporary root of their own, and a model's file lies at the path llm_model_path derives from
 * that root and the entry. The active model depends on a shared preferences slot as well as on the
 * disk.
 */
#include "llm/llm_catalogue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/slot.hpp"
#include "state/preferences.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::llm {
namespace {

namespace fs = std::filesystem;

// Makes an empty file, creating its folders first because opening a stream does not. A file
// already at the path is truncated.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "";
}

// What the other commands do not report of an entry: where it comes from, its file and its
// chat layout. The address's path is fixed; only the host (and one publisher) is ours.
TEST(LlmCatalogue, FilesAddressesAndLayouts) {
  struct Row {
    const char* id;
    const char* url_path;
    ChatFormat format;
  };
  // Rows stand in the catalogue's own order and are compared by index, so a model added, removed
  // or moved there needs the same change here.
  const Row rows[] = {
      {"qwen3-4b", "/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
       ChatFormat::ChatML},
      {"qwen3-0.6b", "/unsloth/Qwen3-0.6B-GGUF/resolve/main/Qwen3-0.6B-Q4_K_M.gguf", ChatFormat::ChatML},
      {"qwen3-8b", "/unsloth/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf", ChatFormat::ChatML},
      {"lfm2-2.6b-transcript", "/LiquidAI/LFM2-2.6B-Transcript-GGUF/resolve/main/LFM2-2.6B-Transcript-Q4_K_M.gguf",
       ChatFormat::ChatML},
      {"translategemma-4b-it-q4", nullptr, ChatFormat::Raw},
      {"gemma-4-e2b", "/unsloth/gemma-4-E2B-it-GGUF/resolve/main/gemma-4-E2B-it-Q4_K_M.gguf", ChatFormat::Gemma4},
      {"gemma-4-e4b", "/unsloth/gemma-4-E4B-it-GGUF/resolve/main/gemma-4-E4B-it-Q4_K_M.gguf", ChatFormat::Gemma4},
  };
  const auto catalogue = llm_catalogue();
  // An ASSERT, since the loop indexes rows with the catalogue's positions: a longer catalogue
  // would read past the end of the array.
  ASSERT_EQ(catalogue.size(), std::size(rows));
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const LlmModel& m = catalogue[i];
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(m.id, rows[i].id);
    EXPECT_EQ(m.chat_format, rows[i].format);
    if (!rows[i].url_path) {
      EXPECT_EQ(m.download_url, "") << "no address is known for it";
      continue;
    }
    EXPECT_EQ(m.download_url, std::string(kModelHostBase) + rows[i].url_path);
    EXPECT_TRUE(m.download_url.starts_with("https://"));
    // The file name is the address's last segment.
    EXPECT_TRUE(m.download_url.ends_with("/" + m.file_name));
    EXPECT_EQ(m.chat_format, rows[i].format);
  }
}

TEST(LlmCatalogue, LookupIsExact) {
  EXPECT_EQ(find_llm_model("qwen3-0.6b")->name, "Qwen3 0.6B Instruct (Low)");
  // No case folding and no trimming: one capital letter or a trailing blank is enough to miss.
  for (const char* id : {"Qwen3-4B", "qwen3-4b ", "", "gemma-4-12b"}) EXPECT_FALSE(find_llm_model(id)) << id;
}

// The translation model has no address of its own: its repository setting gives one.
TEST(LlmCatalogue, TheTranslationModelsAddressComesFromItsRepositorySetting) {
  const auto with = [](const char* repository) { return find_llm_model(kTranslationModelId, repository)->download_url; };
  EXPECT_EQ(with("https://models.example/someone/translategemma-4b-it-GGUF"),
            "https://models.example/someone/translategemma-4b-it-GGUF/resolve/main/translategemma-4b-it-q4_k_m.gguf");
  // A slash at the end of the setting is not doubled before resolve/main.
  EXPECT_EQ(with("https://models.example/someone/repo/"),
            "https://models.example/someone/repo/resolve/main/translategemma-4b-it-q4_k_m.gguf");
  EXPECT_EQ(with(""), "");
  // The others keep their own.
  EXPECT_EQ(find_llm_model("qwen3-0.6b", "https://models.example/x/y")->download_url,
            find_llm_model("qwen3-0.6b")->download_url);
  EXPECT_FALSE(find_llm_model("nothing", "https://models.example/x/y"));
}

TEST(LlmCatalogue, AFileTheUserHasIsInstalledOnlyWhenItIsAGgufModel) {
  testing::TempDir root;
  const LlmModel model = *find_llm_model(kTranslationModelId);
  const fs::path chosen = root.path() / "Downloads" / "mine.gguf";
  fs::create_directories(chosen.parent_path());
  struct Case {
    const char* name;
    std::string bytes;
    const char* refusal;  // nullptr: installed
  };
  // The one case that installs comes last: the refused ones expect no downloaded model, and all
  // share one root. The header is the four letters and a version in four bytes, lowest first, so
  // 03 00 00 00 reads as 3. Those strings are built with an explicit length of 8, as the plain
  // constructor would stop at the first zero byte and keep only 5.
  const Case cases[] = {
      {"too short", "GGUF", "it is too short"},
      {"no magic", std::string("GGML\x03\0\0\0", 8) + "rest", "it does not begin with GGUF"},
      {"old version", std::string("GGUF\x01\0\0\0", 8) + "rest", "format version 1 is not read"},
      {"version 3", std::string("GGUF\x03\0\0\0", 8) + "tensors", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the install reads them.
    std::ofstream(chosen, std::ios::binary | std::ios::trunc) << c.bytes;
    // The load is the real check's (tests/models); here every header that passes loads.
    auto got = install_llm_model_file(model, chosen, root.path(), [](const fs::path&) { return core::TextResult<>{}; });
    if (c.refusal) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "The file " + chosen.string() + " is not a GGUF model file (" + c.refusal + ")");
      EXPECT_FALSE(is_llm_downloaded(model, root.path()));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, llm_model_path(model, root.path()));
    std::ifstream in(*got, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);
    EXPECT_TRUE(fs::exists(chosen)) << "the chosen file stays";
  }
  // Nothing is left beside the model.
  std::size_t files = 0;
  // Each entry adds 0 or 1. The refused cases ran in the same root, so a temporary file that one
  // of them left in this folder would raise the count too.
  for (const auto& e : fs::directory_iterator(llm_models_dir(root.path()))) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(LlmCatalogue, WhatCountsAsDownloaded) {
  testing::TempDir root;
  const LlmModel model = *find_llm_model("qwen3-0.6b");
  const fs::path path = llm_model_path(model, root.path());
  EXPECT_EQ(path, root.path() / "models" / "llm" / "Qwen3-0.6B-Q4_K_M.gguf");

  EXPECT_FALSE(is_llm_downloaded(model, root.path()));
  touch(root.path() / "models" / "llm" / "Qwen3-0.6B-Q4_K_M.downloading");
  EXPECT_FALSE(is_llm_downloaded(model, root.path())) << "a partial download is no model";
  touch(path);  // empty: the size is not looked at
  EXPECT_TRUE(is_llm_downloaded(model, root.path()));
  // Each kind of entry takes the same path in turn, so the one before has to go first; fs::remove
  // deletes the empty folder below as well.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_TRUE(is_llm_downloaded(model, root.path())) << "a folder at the path counts";
  fs::remove(path);
  // The target is never created: a check that follows links finds nothing, while one on the link
  // itself would find an entry.
  fs::create_symlink(root.path() / "nowhere", path);
  EXPECT_FALSE(is_llm_downloaded(model, root.path())) << "a dangling link does not";
}

TEST(LlmCatalogue, ActiveModel) {
  testing::TempDir root;
  auto models = core::make_shared_slot<state::ModelPrefs>("prefs.models");
  // The result of lock_or_recover lives only to the end of the statement, so the slot is free
  // again when active_llm_model reads it.
  auto set_id = [&](const char* id) { core::lock_or_recover(models)->active_llm_model_id = id; };

  // Empty: the default, whose file is looked for.
  EXPECT_EQ(active_llm_model(models, root.path()).error(), "Model file not found for Qwen3 4B Instruct");
  touch(root.path() / "models" / "llm" / "Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
  auto active = active_llm_model(models, root.path());
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ(active->model.id, "qwen3-4b");
  EXPECT_EQ(active->path, root.path() / "models" / "llm" / "Qwen3-4B-Instruct-2507-Q4_K_M.gguf");

  set_id("gemma-4-12b");
  EXPECT_EQ(active_llm_model(models, root.path()).error(), "Configured model ID 'gemma-4-12b' not found in registry.");
  set_id("gemma-4-e2b");
  EXPECT_EQ(active_llm_model(models, root.path()).error(), "Model file not found for Gemma 4 E2B Instruct (Light)");

  // The exception unwinds through the held guard, which poisons the slot. The id set last still
  // lacks its file, so the message expected below also shows that the slot is checked before the
  // disk.
  try {
    auto guard = models->acquire();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(active_llm_model(models, root.path()).error(), "Internal state lock poisoned: prefs.models");
}

}  // namespace
}  // namespace kelvra::llm
