// The AI prompt store over a temporary data root: the built-in prompts, the file laid over
// them, whole-file saves and resets at two spaces, and a damaged file kept aside.

#include "commands/ai_prompts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/capture_log.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::commands {
namespace {

namespace fs = std::filesystem;
using records::SavedPrompt;
using records::SavedPrompts;

// Exercises the prompt store on a real file under a temporary data root. Loading lays the file's
// entries over the built-in prompts, saving and resetting rewrite the whole file, and a file that
// cannot be used is moved aside by the next save. The tests compare exact file contents and log
// lines, so a change of layout or wording shows up here.
class AiPrompts : public ::testing::Test {
 protected:
  fs::path file() const { return ai_prompts_path(); }
  // The names beside ai_prompts.json that a quarantine made.
  std::vector<std::string> set_aside() const {
    // The part after the prefix is a time stamp, so files set aside are found by prefix, not by
    // full name.
    std::vector<std::string> out;
    for (const auto& name : testing::entry_names(file().parent_path()))
      if (name.starts_with("ai_prompts.json.corrupted.")) out.push_back(name);
    return out;
  }

  testing::TempDataRoot root;
  testing::ScopedLogCapture log;
};

TEST_F(AiPrompts, WithoutAFileTheThreeBuiltInPromptsAreReturned) {
  const SavedPrompts prompts = load_ai_prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts.at("core-summarize"),
            (SavedPrompt{"You are a helpful assistant that summarizes text concisely and accurately.",
                         "Please summarize the following transcript, highlighting key points:\n\n{{text}}"}));
  EXPECT_EQ(prompts.at("core-action-items").user_prompt_template,
            "Extract all action items, tasks, and to-dos from this transcript as a checklist:\n\n{{text}}");
  EXPECT_EQ(prompts.at("core-key-points").system_prompt,
            "You are a helpful assistant that identifies key points and decisions.");
  EXPECT_EQ(log.matching("[AI Prompts] Returning 3 total prompts").size(), 1u);
  // The built-in prompts come from the program and are not written out on first use.
  EXPECT_FALSE(fs::exists(file())) << "loading writes nothing";
}

TEST_F(AiPrompts, SaveLoadAndResetRoundTripThroughTheWholeFile) {
  // The same task is saved twice; the second save replaces the first, so "old" must not appear in
  // the file below.
  ASSERT_TRUE(save_ai_prompt("core-summarize", "old", "old {{text}}"));
  ASSERT_TRUE(save_ai_prompt("core-summarize", "Be brief.", "Sum up:\n\n{{text}}"));
  ASSERT_TRUE(save_ai_prompt("my-task", "You translate.", "{{text}}"));
  // Only saved entries are in the file, not the built-in prompts that were left alone. The line
  // breaks of a template are stored as escapes, and the file ends without a newline.
  EXPECT_EQ(testing::read_file(file()),
            "{\n"
            "  \"core-summarize\": {\n"
            "    \"system_prompt\": \"Be brief.\",\n"
            "    \"user_prompt_template\": \"Sum up:\\n\\n{{text}}\"\n"
            "  },\n"
            "  \"my-task\": {\n"
            "    \"system_prompt\": \"You translate.\",\n"
            "    \"user_prompt_template\": \"{{text}}\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(log.matching("[AI Prompts] Saved prompt for task 'my-task' to " + file().string()).size(), 1u);

  SavedPrompts loaded = load_ai_prompts();
  // Four and not five: three built-in prompts plus my-task, since the saved core-summarize takes
  // the place of the built-in one. The log counts the file's entries alone, which are 2.
  EXPECT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded.at("core-summarize"), (SavedPrompt{"Be brief.", "Sum up:\n\n{{text}}"}));
  EXPECT_EQ(loaded.at("my-task").system_prompt, "You translate.");
  EXPECT_EQ(loaded.at("core-key-points"), builtin_ai_prompts().at("core-key-points"));
  EXPECT_EQ(log.matching("[AI Prompts] Loaded 2 user prompts from " + file().string()).size(), 1u);

  ASSERT_TRUE(reset_ai_prompt("core-summarize"));
  EXPECT_EQ(log.matching("[AI Prompts] Reset prompt for task 'core-summarize'").size(), 1u);
  // Reset removes the entry from the file instead of writing the built-in text into it, so the
  // built-in prompt shows through again.
  EXPECT_EQ(load_ai_prompts().at("core-summarize"), builtin_ai_prompts().at("core-summarize"));
  EXPECT_EQ(testing::read_file(file()),
            "{\n  \"my-task\": {\n    \"system_prompt\": \"You translate.\",\n"
            "    \"user_prompt_template\": \"{{text}}\"\n  }\n}");

  // A task without an entry, and no file at all: nothing is written.
  const auto before = fs::last_write_time(file());
  ASSERT_TRUE(reset_ai_prompt("core-summarize"));
  // An unchanged modification time shows that the file was not even rewritten with equal content.
  EXPECT_EQ(fs::last_write_time(file()), before);
  fs::remove(file());
  // With the file gone, a reset still succeeds and does not create an empty one.
  ASSERT_TRUE(reset_ai_prompt("my-task"));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AiPrompts, ADamagedFileIsNeverWrittenOverButMovedAsideByTheNextSave) {
  struct Case {
    const char* name;
    std::string content;
    const char* logged;
  };
  // Three kinds of damage: text that breaks off, valid JSON of the wrong shape, and bytes that are
  // not valid UTF-8. The last fails while reading, before any parsing, hence its other message.
  const Case cases[] = {
      {"not JSON", "{\"core-summarize\": {", "[AI Prompts] Failed to parse prompts: "},
      {"an entry without its template", R"({"mine": {"system_prompt": "kept"}})",
       "[AI Prompts] Failed to parse prompts: missing field `user_prompt_template`"},
      {"not UTF-8", "{\"mine\": \"\xff\xfe\"}", "[AI Prompts] Failed to read prompts file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files set aside in earlier rounds go first and the log is emptied, so that the counts of one
    // below belong to this round alone.
    for (const auto& name : set_aside()) fs::remove(file().parent_path() / name);
    log.sink().clear();
    testing::write_file(file(), c.content);

    EXPECT_EQ(load_ai_prompts(), builtin_ai_prompts());
    EXPECT_EQ(log.matching(c.logged).size(), 1u);
    EXPECT_EQ(testing::read_file(file()), c.content) << "loading leaves it alone";
    // A reset finds nothing to remove in it and leaves it alone too.
    ASSERT_TRUE(reset_ai_prompt("mine"));
    EXPECT_EQ(testing::read_file(file()), c.content);

    ASSERT_TRUE(save_ai_prompt("core-summarize", "new", "{{text}}"));
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    // The user's damaged text survives byte for byte under the new name.
    EXPECT_EQ(testing::read_file(file().parent_path() / aside[0]), c.content);
    auto now = load_ai_prompts();
    // The new file starts from nothing: no entry is rescued from the damaged one, so "mine" is
    // absent and only the three built-in tasks remain, one of them replaced.
    EXPECT_EQ(now.size(), 3u);
    EXPECT_EQ(now.at("core-summarize").system_prompt, "new");
  }
}

TEST_F(AiPrompts, ADamagedFileThatCannotBeMovedAsideRefusesTheSave) {
  // The quarantine's name is taken by a folder that is not empty, so the move fails.
  testing::ScopedFakeClock clock;
  // The name is built from the clock to the second: 03:00 UTC on 2 January 2025 gives
  // 20250102T030000Z. The clock has to be fixed for the test to occupy that name beforehand.
  clock->set_system_time(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours{3});
  testing::write_file(file().parent_path() / "ai_prompts.json.corrupted.20250102T030000Z" / "taken", "x");
  testing::write_file(file(), "{ damaged");
  auto saved = save_ai_prompt("core-summarize", "new", "{{text}}");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to move aside the unreadable prompts file: ")) << saved.error();
  // The save gives up before writing, so the damaged text is still in its place.
  EXPECT_EQ(testing::read_file(file()), "{ damaged");
}

}  // namespace
}  // namespace kelvra::commands
