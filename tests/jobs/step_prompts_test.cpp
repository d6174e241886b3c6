// The step prompts: the built-in texts byte for byte, the prompt files before them, the
// output languages, and the speaker statistics taken out of a transcript.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "automation/step_prompts.hpp"
#include "automation/summary_documents.hpp"
#include "paths/app_paths.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::automation {
namespace {

// Checks three groups of text functions by exact comparison: the system prompts for pipeline
// steps, the names and reply instructions for output languages, and the removal of speaker
// statistics from a transcript. The prompt tests work in a temporary data root, where write_file
// places the JSON files that load_step_prompts looks through before it falls back to
// builtin_step_prompt. The language and transcript functions are called with values alone and need
// no files. A change to a built-in text has to be made in the expected text here as well, down to
// spaces and line ends.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Opening truncates, so a second write to the same path replaces the first text. The stream is a
  // temporary and closes at the end of the statement, so the next load sees the whole file.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(StepPrompts, BuiltInTextsAreExact) {
  // The last two rows give the general prompt, for core-summarize and for an empty id alike. In
  // the chapter prompt, the two spaces after "minor tangents" belong to the text and must survive
  // any reformatting.
  const std::pair<std::string_view, std::string_view> golden[] = {
      {"core-key-points",
       "You are a meeting assistant. Extract the key points, decisions, and important takeaways from the given transcript. Focus on:\n"
       "- Decisions that were made\n"
       "- Important facts or data shared\n"
       "- Agreements reached\n"
       "- Open questions or unresolved items\n"
       "\n"
       "Format as a concise markdown bullet-point list grouped by topic. Keep each point to 1-2 sentences maximum."},
      {"core-action-items",
       "You are a meeting assistant. Extract all action items, tasks, and commitments from the given transcript. For each item include:\n"
       "- What needs to be done\n"
       "- Who is responsible (if mentioned)\n"
       "- Any deadline or timeframe (if mentioned)\n"
       "- Priority or urgency level (if discernible)\n"
       "\n"
       "Format as a markdown list. Group by responsible person when possible. If no clear action items exist, state that none were identified."},
      {"core-topic-chapters",
       "You are a transcript analysis assistant. Identify distinct topic segments and create chapter markers.\n"
       "\n"
       "The transcript uses [MM:SS] timestamps. Convert these to TOTAL SECONDS for the output:\n"
       "- [00:00] = 0 seconds\n"
       "- [00:45] = 45 seconds\n"
       "- [01:30] = 90 seconds\n"
       "- [02:15] = 135 seconds\n"
       "- [05:00] = 300 seconds\n"
       "Formula: total_seconds = (minutes × 60) + seconds\n"
       "\n"
       "For each chapter, determine:\n"
       "- The start time in TOTAL SECONDS based on the [MM:SS] timestamps in the transcript\n"
       "- A short, descriptive title (3-8 words)\n"
       "- A one-sentence description of what is discussed\n"
       "\n"
       "Output ONLY a valid JSON array wrapped in [ ]. Each element must have exactly these fields:\n"
       "- \"time\": number (start time in total seconds, converted from [MM:SS])\n"
       "- \"title\": string (short descriptive title)\n"
       "- \"description\": string (one sentence summary)\n"
       "\n"
       "Rules:\n"
       "- Create between 3 and 10 chapters depending on transcript length\n"
       "- Chapters should represent genuine topic shifts, not minor tangents  \n"
       "- First chapter should always start at time 0\n"
       "- Times must be in TOTAL SECONDS (not minutes). For example [02:30] = 150, not 2\n"
       "- Output MUST be a JSON array starting with [ and ending with ]\n"
       "- Do not add any text, explanation, or markdown before or after the JSON array\n"
       "\n"
       "Example — if the transcript has [00:00], [01:20], [03:45]:\n"
       "[{\"time\": 0, \"title\": \"Introduction and Welcome\", \"description\": \"The host welcomes participants and outlines the agenda.\"}, {\"time\": 80, \"title\": \"Project Status Update\", \"description\": \"Team reviews current project milestones and blockers.\"}, {\"time\": 225, \"title\": \"Q&A and Next Steps\", \"description\": \"Open discussion and planning for the upcoming sprint.\"}]"},
      {"core-speaker-correction",
       "You are a speaker analysis assistant. You will receive a diarized transcript that includes:\n"
       "- A SPEAKER SIMILARITY MATRIX with voice embedding similarity scores (0.0–1.0)\n"
       "- SPEAKER TRANSITIONS showing how often speakers follow each other (high counts = they are in conversation = different people)\n"
       "- A timestamped TRANSCRIPT with speaker labels\n"
       "\n"
       "Based on voice similarity, turn-taking patterns, and conversation context (what speakers say, their perspective, and speaking style), determine which speakers could be the same person and suggest a role for each speaker.\n"
       "\n"
       "Keep in mind that a meeting is typically between two parties, each with one or more participants. Speakers on the same side may discuss similar topics but from the same perspective.\n"
       "\n"
       "Also extract all person names and company/organization names mentioned anywhere in the conversation. These help identify who the participants might be.\n"
       "\n"
       "IMPORTANT:\n"
       "- Speakers who frequently take turns talking to each other are DIFFERENT people\n"
       "- High voice similarity alone is not enough — cross-reference with transitions\n"
       "- Only suggest a name if explicitly stated in the transcript, otherwise set name to null\n"
       "- Infer a short role description from what each speaker discusses\n"
       "\n"
       "Output ONLY raw JSON, no markdown fences, no explanation:\n"
       "{\n"
       "  \"merges\": [{\"from\": \"SPEAKER_X\", \"to\": \"SPEAKER_Y\", \"reason\": \"brief explanation\"}],\n"
       "  \"speaker_map\": {\n"
       "    \"SPEAKER_0\": {\"name\": null, \"role\": \"Host\"},\n"
       "    \"SPEAKER_1\": {\"name\": null, \"role\": \"Engineer\"}\n"
       "  },\n"
       "  \"mentioned_names\": [\"John\", \"Sarah\", \"Dr. Smith\"],\n"
       "  \"companies\": [\"Acme Corp\", \"TechStartup Inc\"]\n"
       "}"},
      {"core-summarize", "You are a helpful assistant. Process the following text as requested."},
      {"", "You are a helpful assistant. Process the following text as requested."},
  };
  // Must exist before the first load_step_prompts call: the root holds no prompt files, so each id
  // has to come back with its built-in text.
  testing::TempDataRoot root;
  for (const auto& [id, text] : golden) {
    EXPECT_EQ(builtin_step_prompt(id), text) << id;
    EXPECT_EQ(load_step_prompts(id), text) << id;
  }
  // Sizes are in bytes, not characters: in UTF-8 the × of the chapter prompt takes two and each
  // long dash three. They catch an edit made alike to the built-in text and to the table above,
  // which the comparison alone would let pass.
  EXPECT_EQ(builtin_step_prompt("core-key-points").size(), 350u);
  EXPECT_EQ(builtin_step_prompt("core-action-items").size(), 411u);
  EXPECT_EQ(builtin_step_prompt("core-topic-chapters").size(), 1656u);
  EXPECT_EQ(builtin_step_prompt("core-speaker-correction").size(), 1608u);
}

TEST(StepPrompts, PromptFilesComeFirstInOrder) {
  testing::TempDataRoot root;
  const auto data = paths::app_data_dir();
  // Each entry tries another way through the first file. A text is taken at once, even an empty
  // one. A null system_prompt, or an entry that is a string and not an object, sends the search on
  // to ai_prompts.json for that id only; the other entries of the file still count.
  write_file(data / "prompts" / "prompts.json",
             R"({"core-key-points": {"system_prompt": "from prompts"}, "core-action-items": {"system_prompt": null},)"
             R"( "core-topic-chapters": {"system_prompt": ""}, "core-speaker-correction": "not an entry"})");
  // The key points entry here is hidden by the first file. The number 5 is not a usable prompt, so
  // core-speaker-correction fails in both files and ends at the built-in text. The other fields
  // beside "saved" have no effect on the result.
  write_file(data / "ai_prompts.json",
             R"({"core-key-points": {"system_prompt": "from ai"}, "core-action-items": {"id": "core-action-items",)"
             R"( "system_prompt": "saved", "user_prompt_template": "{{transcript}}"}, "core-speaker-correction":)"
             R"( {"system_prompt": 5}})");
  EXPECT_EQ(load_step_prompts("core-key-points"), "from prompts");
  EXPECT_EQ(load_step_prompts("core-action-items"), "saved") << "a null prompt falls through";
  EXPECT_EQ(load_step_prompts("core-topic-chapters"), "") << "an empty prompt is a prompt";
  EXPECT_EQ(load_step_prompts("core-speaker-correction"), builtin_step_prompt("core-speaker-correction"));
  // An id found in neither file also ends at the built-in lookup.
  EXPECT_EQ(load_step_prompts("my-own"), builtin_step_prompt("my-own"));

  // Files that do not read as JSON objects are passed over.
  write_file(data / "prompts" / "prompts.json", "{not json");
  // This one is valid JSON but an array, while the first file does not parse at all. Neither may
  // raise an error or stop the fallback. The new contents count at once, so the files are read
  // again on each load.
  write_file(data / "ai_prompts.json", "[1, 2]");
  EXPECT_EQ(load_step_prompts("core-key-points"), builtin_step_prompt("core-key-points"));
  // With the first file gone, the second must still be read: a missing file is no different from
  // one without the entry.
  std::filesystem::remove(data / "prompts" / "prompts.json");
  write_file(data / "ai_prompts.json", R"({"core-key-points": {"system_prompt": "second file only"}})");
  EXPECT_EQ(load_step_prompts("core-key-points"), "second file only");
}

TEST(OutputLanguages, EveryCodeGivesItsNameAndSentence) {
  struct Language {
    const char* code;
    const char* name;
    const char* sentence;
  };
  const Language table[] = {
      {"de", "German", "Antworten Sie ausschließlich auf Deutsch."},
      {"fr", "French", "Répondez uniquement en français."},
      {"es", "Spanish", "Responde únicamente en español."},
      {"it", "Italian", "Rispondi solo in italiano."},
      {"pt", "Portuguese", "Responda apenas em português."},
      {"nl", "Dutch", "Antwoord alleen in het Nederlands."},
      {"pl", "Polish", "Odpowiadaj wyłącznie po polsku."},
      {"ru", "Russian", "Отвечайте только на русском языке."},
      {"uk", "Ukrainian", "Відповідайте лише українською мовою."},
      {"zh", "Chinese", "请只用中文回答。"},
      {"ja", "Japanese", "日本語のみで回答してください。"},
      {"ko", "Korean", "한국어로만 답해 주세요."},
      {"he", "Hebrew", "ענה רק בעברית."},
      {"ar", "Arabic", "أجب باللغة العربية فقط."},
      {"tr", "Turkish", "Yalnızca Türkçe yanıt verin."},
      {"sv", "Swedish", "Svara endast på svenska."},
      {"no", "Norwegian", "Svar kun på norsk."},
      {"da", "Danish", "Svar kun på dansk."},
      {"fi", "Finnish", "Vastaa vain suomeksi."},
      {"cs", "Czech", "Odpovídejte pouze česky."},
      {"hu", "Hungarian", "Csak magyarul válaszoljon."},
      {"ro", "Romanian", "Răspundeți doar în română."},
      {"bg", "Bulgarian", "Отговаряйте само на български."},
      {"el", "Greek", "Απαντήστε μόνο στα ελληνικά."},
      {"id", "Indonesian", "Jawab hanya dalam Bahasa Indonesia."},
      {"vi", "Vietnamese", "Chỉ trả lời bằng tiếng Việt."},
      {"th", "Thai", "ตอบเป็นภาษาไทยเท่านั้น"},
      {"hi", "Hindi", "केवल हिन्दी में उत्तर दीजिए।"},
  };
  // Guards the table itself, since a row lost by accident would otherwise just go untested.
  // English is left out because a plain "en" gives neither a name nor a sentence, as the next test
  // shows.
  EXPECT_EQ(std::size(table), 28u);
  for (const auto& l : table) {
    // Both functions return an optional, so an empty result fails here as surely as a wrong text
    // does.
    EXPECT_EQ(output_language_name(std::string(l.code)), l.name) << l.code;
    EXPECT_EQ(language_only_instruction(std::string(l.code)), l.sentence) << l.code;
  }
}

TEST(OutputLanguages, CodesAreNormalised) {
  using Opt = std::optional<std::string>;
  const std::string same = "the same language as the transcript";
  // Three outcomes are possible. A known code, after trimming, lowercasing and cutting at "-" or
  // "_", gives a name and a sentence: "pt_BR" becomes "pt", so Portuguese. An unset or blank code,
  // or a plain "en" in either case, gives neither. Whatever remains gives the same-language name
  // but no sentence, including "en-GB" and "-de", which has nothing before its separator.
  // Three-letter codes are not shortened: "deu" is not "de", and "fil" must not turn into Finnish.
  const std::tuple<Opt, Opt, Opt> cases[] = {
      {"De", "German", "Antworten Sie ausschlie\xC3\x9F" "lich auf Deutsch."},
      {"  de \t", "German", "Antworten Sie ausschlie\xC3\x9F" "lich auf Deutsch."},
      {"de-AT", "German", "Antworten Sie ausschlie\xC3\x9F" "lich auf Deutsch."},
      {"pt_BR", "Portuguese", "Responda apenas em portugu\xC3\xAAs."},
      {"deu", same, std::nullopt},
      {"fil", same, std::nullopt},
      {"xx", same, std::nullopt},
      {"en-GB", same, std::nullopt},
      {"en_us", same, std::nullopt},
      {"-de", same, std::nullopt},
      {"en", std::nullopt, std::nullopt},
      {"EN", std::nullopt, std::nullopt},
      {" en ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& [code, name, sentence] : cases) {
    // The fallback text in the message tells an unset code from an empty one.
    EXPECT_EQ(output_language_name(code), name) << code.value_or("(none)");
    EXPECT_EQ(language_only_instruction(code), sentence) << code.value_or("(none)");
  }
}

TEST(StripSpeakerStats, RemovesTheStatisticsBlocks) {
  // Three statistics blocks with different ends. The first runs through its blank line up to the
  // next heading, which is recognised despite the spaces around it and opens the second block.
  // That one ends at an indented [00:00] line, the third at a heading of another kind. The line
  // that ends a block is kept unless it opens a new block itself.
  const std::string turns =
      "\nIntro\n=== SPEAKER SIMILARITY MATRIX ===\r\n"
      "        SPEAKER_0  SPEAKER_1\n"
      "SPEAKER_0  1.00  0.41\n"
      "\n"
      "  === SPEAKER TRANSITIONS ===  \n"
      "SPEAKER_0 -> SPEAKER_1: 3\n"
      "   [00:00] SPEAKER_0: Hello.\r\n"
      "[00:04] SPEAKER_1: Hi.\n"
      "=== SPEAKER SIMILARITY MATRIX ===\n"
      "x\n"
      "=== TRANSCRIPT BY SPEAKER ===\n"
      "SPEAKER_0: Hello.\n\n";
  // The outer line breaks are trimmed and "\r\n" becomes "\n", but the three spaces before [00:00]
  // stay, because trimming applies to the text as a whole and not to each line.
  EXPECT_EQ(strip_speaker_stats(turns),
            "Intro\n   [00:00] SPEAKER_0: Hello.\n[00:04] SPEAKER_1: Hi.\n=== TRANSCRIPT BY SPEAKER ===\nSPEAKER_0: Hello.");
  // Only trimmed without headings; a heading-like line outside a block stays.
  EXPECT_EQ(strip_speaker_stats("  \n[00:01] a\r\n\nb\n=== X ===\n "), "[00:01] a\n\nb\n=== X ===");
  // A block that reaches neither a timestamped line nor a heading takes the rest of the text.
  EXPECT_EQ(strip_speaker_stats("a\n=== SPEAKER TRANSITIONS ===\n====\n=== \nb"), "a");
  EXPECT_EQ(strip_speaker_stats(""), "");
}

}  // namespace
}  // namespace kelvra::automation
