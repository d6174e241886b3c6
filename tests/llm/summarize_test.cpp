/*
 * Checks map-and-reduce summarising against a fake llama API that records the prompts it is given
 * and answers them through a function the test sets. The pure pieces come first: prompt texts,
 * placeholder filling, the token budget and the word splitter. The engine tests then follow a text
 * through splitting, one generation per part, joining the summaries and repeating until the result
 * fits. They judge a run by its result, by the recorded prompts and, for the final answer, by the
 * streamed events. The cancel flag is shared, so an answer can cancel the run that asked for it.
 */
#include "llm/summarize.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "answering_llama_api.hpp"
#include "core/slot.hpp"
#include "support/capture_log.hpp"
#include "support/recording_event_sink.hpp"

namespace kelvra::llm {
namespace {

using testing::AnsweringLlamaApi;

// The built-in texts exactly as the program must send them.
TEST(SummaryPromptTexts, AreTheBuiltInTextsByteForByte) {
  // Written out again here rather than taken from the constant, so that an edit to the constant
  // alone fails the test.
  const std::string system =
      "You are an expert at summarizing transcripts. Summarize the given excerpt faithfully and concisely, "
      "preserving the key points, decisions, names, numbers, dates, and topics. Do not invent anything that is not "
      "in the text.";
  EXPECT_EQ(kPartSystemPrompt, system);
  EXPECT_EQ(kPartSystemPrompt.size(), 220u);
  EXPECT_EQ(part_user_prompt(2, 7, "the words"),
            "This is part 2 of 7 of a single longer transcript, in order. Summarize this part:\n\nthe words");
  EXPECT_EQ(kPartSeparator, "\n\n");
  EXPECT_EQ(kNoSummaryOutput, "Summarization produced no output.");
  EXPECT_EQ(kTooLargeToSummarize, "Transcript is too large to summarize even after several reduction passes.");
}

TEST(SummaryPromptTexts, PlaceholdersAreReplacedOneAfterTheOther) {
  // The four spellings are all lower case or all upper case. They are replaced in separate passes,
  // so a {{text}} that arrives with the inserted text stays, its pass being over.
  EXPECT_EQ(fill_prompt_template("A {{text}} B {{TEXT}} C {{txt}} D {{TXT}}", "x"), "A x B x C x D x");
  // The text inserted for {{text}} is itself searched for the later placeholders.
  EXPECT_EQ(fill_prompt_template("Sum: {{text}}", "say {{TEXT}} and {{text}}"), "Sum: say say {{TEXT}} and {{text}} and {{text}}");
  // Filling alone drops the text when the template has no place for it; template_over_text is what
  // adds the place beforehand.
  EXPECT_EQ(fill_prompt_template("no placeholder", "ignored"), "no placeholder");
  EXPECT_EQ(fill_prompt_template("{{Text}}", "x"), "{{Text}}");
}

// A prompt of the user's that names no place for the text gets it after a blank line; one that
// does is left as it is, whichever of the placeholders it uses.
TEST(SummaryPromptTexts, APromptWithoutPlaceholderGetsTheTextAfterIt) {
  const struct {
    const char* written;
    const char* filled;
  } cases[] = {
      {"List the decisions.", "List the decisions.\n\nT"},
      {"", "\n\nT"},
      {"{{Text}} is no placeholder", "{{Text}} is no placeholder\n\nT"},
      {"Before {{text}} after", "Before T after"},
      {"Sum {{TEXT}}", "Sum T"},
      {"{{txt}}!", "T!"},
      {"x {{TXT}}", "x T"},
  };
  // The two functions are tested as a pair: the first makes sure of a placeholder, the second
  // fills it. An empty prompt still gets the blank line in front of the text.
  for (const auto& c : cases) EXPECT_EQ(fill_prompt_template(template_over_text(c.written), "T"), c.filled) << c.written;
}

TEST(SummaryBudget, FollowsTheContext) {
  // The budget is the context less 2560 tokens, and at least 512: 4096 gives 1536, while 3000
  // would leave 440 and is raised to 512. A context below 2560 must not wrap around in unsigned
  // arithmetic, which the row with 0 checks.
  EXPECT_EQ(part_budget(32768), 30208u);
  EXPECT_EQ(part_budget(4096), 1536u);
  EXPECT_EQ(part_budget(3000), 512u);
  EXPECT_EQ(part_budget(3072), 512u);
  EXPECT_EQ(part_budget(0), 512u);
  // 30208 × 0.85 × 4 = 102707.2, truncated.
  EXPECT_EQ(part_max_bytes(30208, 4000, 1000), 102707u);
  // The limit is budget × 0.85 × bytes per token, with a floor of 256: 10 × 0.85 × 1 is 8.5 and is
  // raised. With no tokens counted the ratio is taken as 1, giving 850, and a product too large
  // for size_t stops at SIZE_MAX.
  EXPECT_EQ(part_max_bytes(10, 100, 100), 256u);
  EXPECT_EQ(part_max_bytes(1000, 0, 0), 850u);
  EXPECT_EQ(part_max_bytes(SIZE_MAX, SIZE_MAX, 1), SIZE_MAX);
}

TEST(SummarySplit, GathersWordsIntoPartsUnderTheLimit) {
  // Longer than the limit of 256 it is tested with: a word is not cut, so its part may exceed the
  // limit.
  const std::string word300(300, 'w');
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::vector<std::string> parts;
  } cases[] = {
      {"ten words of five bytes", "aaaaa bbbbb\nccccc\r\n ddddd\teeeee fffff ggggg hhhhh iiiii jjjjj", 256,
       {"aaaaa bbbbb ccccc ddddd eeeee fffff ggggg hhhhh iiiii jjjjj"}},
      {"a long word stands alone", "ab " + word300 + " cd", 256, {"ab", word300, "cd"}},
      {"closed where the next word would pass the limit", "aaa bbb ccc ddd", 7, {"aaa bbb", "ccc ddd"}},
      {"exactly at the limit", "aaa bbbb", 8, {"aaa bbbb"}},
      {"Unicode white space separates", "one\u3000two\u00A0three\u2028four", 256, {"one two three four"}},
      {"white space only", " \n\t\u3000 ", 256, {}},
      {"empty", "", 256, {}},
      {"multi-byte words stay whole", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", 4, {"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}},
  };
  // The limit counts bytes and includes the blanks between words: "aaa bbb" is exactly 7, and
  // adding " ccc" would make 11. In the last row the first word has 5 bytes against a limit of 4
  // and still comes out whole. A run of white space becomes one blank, and no words give no parts
  // rather than one empty part.
  for (const auto& c : cases) EXPECT_EQ(split_words_into_parts(c.text, c.max_bytes), c.parts) << c.name;
}

// The engine over a tokenizer of one token per byte: its context is 4096 tokens, so the part
// budget is 1536 tokens and a part holds at most 1305 bytes.
class SummarizeTest : public ::testing::Test {
 protected:
  // The result is dereferenced unchecked, so the fake must let the engine be created; failures are
  // set on it afterwards, in the tests.
  void SetUp() override { engine = *LlmEngine::create("/m.gguf", 0, api); }
  // Runs before the fixture's members are destroyed, so the fixture lets go of the engine while
  // the fake API and a derived fixture's sink still exist.
  void TearDown() override { engine.reset(); }

  // `words` words of the form "wNNNNN" (seven bytes with the blank).
  static std::string words(std::size_t count, std::string_view prefix = "w") {
    // The text has 7 × count − 1 bytes for a one-letter prefix, so 3000 words make 20999 bytes and
    // as many tokens. The numbering makes a lost, repeated or moved word visible.
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ' ';
      out += fmt::format("{}{:05}", prefix, i);
    }
    return out;
  }
  // The part text of a part prompt.
  static std::string part_of(const std::string& prompt) {
    // Works for ChatML prompts, whose end mark closes the part. A prompt without the marker, such
    // as a final one, gives an empty string; without an end mark the rest of the prompt is
    // returned.
    const std::string marker = "Summarize this part:\n\n";
    const auto at = prompt.find(marker);
    if (at == std::string::npos) return {};
    const auto begin = at + marker.size();
    return prompt.substr(begin, prompt.find("<|im_end|>", begin) - begin);
  }
  static bool is_part_prompt(const std::string& prompt) { return prompt.find(kPartSystemPrompt) != std::string::npos; }

  std::shared_ptr<AnsweringLlamaApi> api = std::make_shared<AnsweringLlamaApi>();
  std::shared_ptr<LlmEngine> engine;
  // Shared with the calls under test, so that an answer function can set it in the middle of a
  // run.
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  ActivitySlot activity = core::make_shared_slot<std::optional<std::chrono::steady_clock::time_point>>("llm_last_activity");
};

// Ten words are 69 tokens, under the limit of 500, so the text is returned as it is and the model
// is not asked.
TEST_F(SummarizeTest, ShortTextComesBackWithoutAGeneration) {
  const std::string text = words(10);
  auto out = summarize_parts(*engine, text, 500, ChatFormat::ChatML, cancel, activity);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, text);
  EXPECT_TRUE(api->prompts().empty());
}

TEST_F(SummarizeTest, LongTextIsCutUnderTheBudgetAndReducedUntilItFits) {
  // 3000 words, 20999 bytes: 17 parts of at most 1305 bytes, then their joined summaries in one.
  const std::string text = words(3000);
  // Seventeen summaries of 60 bytes with blank lines between them make 1052 tokens, still over the
  // limit of 100, so a second level follows. Its single summary of 60 fits and ends the run after
  // 17 + 1 prompts.
  api->answer = [](const std::string&) { return std::string(60, 's'); };
  auto out = summarize_parts(*engine, text, 100, ChatFormat::ChatML, cancel, activity);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, std::string(60, 's'));

  const auto prompts = api->prompts();
  ASSERT_EQ(prompts.size(), 18u);
  std::string rejoined;
  for (std::size_t i = 0; i < 17; ++i) {
    const std::string part = part_of(prompts[i]);
    EXPECT_LE(part.size(), 1305u) << i;
    // Filled up to the last word that fits (all but the last part).
    if (i < 16) {
      // A word with its blank takes 7 bytes, so 186 words (1301 bytes) fit and a 187th would need
      // 1308. Sixteen full parts hold 2976 words and the last part the remaining 24.
      EXPECT_GT(part.size(), 1305u - 7) << i;
    }
    EXPECT_EQ(prompts[i], build_chat_prompt(kPartSystemPrompt, part_user_prompt(i + 1, 17, part), ChatFormat::ChatML));
    rejoined += (i > 0 ? " " : "") + part;
  }
  // No word is lost, doubled or moved. The comparison works because the source has single blanks,
  // which is also what the splitter puts between words.
  EXPECT_EQ(rejoined, text);
  // Level 1: the 17 summaries joined with blank lines, one part.
  std::string joined;
  // Single blanks here, although the summaries were joined with blank lines: the splitter turns
  // that white space into one blank when it forms the part.
  for (int i = 0; i < 17; ++i) joined += (i > 0 ? " " : "") + std::string(60, 's');
  EXPECT_EQ(part_of(prompts[17]), joined);
  EXPECT_TRUE(prompts[17].find("This is part 1 of 1 of") != std::string::npos);
  EXPECT_TRUE(core::lock_or_recover(activity)->has_value());
}

TEST_F(SummarizeTest, ReducesInAtMostFiveLevels) {
  // Every summary keeps the first half of its part's words: the text never gets below the
  // limit, each level shrinks it, and after level 4 the last reduction is returned.
  api->answer = [](const std::string& prompt) {
    const std::string part = part_of(prompt);
    // Cuts at the blank after the first half: a part of 186 words has 185 blanks, the 93rd is the
    // first above 92, and 93 words remain. A single word has no blank and is kept whole.
    std::size_t blanks = 0, cut = part.size();
    const std::size_t total = static_cast<std::size_t>(std::count(part.begin(), part.end(), ' '));
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] == ' ' && ++blanks > total / 2) {
        cut = i;
        break;
      }
    }
    // The white space around the answer is there to be trimmed; if it stayed, the search for two
    // blanks at the end of the test would find it.
    return "  " + part.substr(0, cut) + "\n";
  };
  const std::string text = words(3000);
  auto out = summarize_parts(*engine, text, 10, ChatFormat::ChatML, cancel, activity);
  ASSERT_TRUE(out) << out.error();
  std::size_t levels = 0;
  for (const std::string& p : api->prompts()) {
    // A level has one prompt for its first part, so these prompts count the levels. The blank
    // after the 1 keeps part 10 and later ones out.
    if (p.find("This is part 1 of ") != std::string::npos) ++levels;
  }
  EXPECT_EQ(levels, 5u);
  // Five halvings take 3000 words to 1500, 750, 375, 188 and 94, about 660 bytes: well below an
  // eighth of the source and still over the limit of 10.
  EXPECT_LT(out->size(), text.size() / 8);
  EXPECT_GT(out->size(), 10u);
  // Summaries are kept trimmed and joined by blank lines.
  EXPECT_EQ(out->find("  "), std::string::npos);
}

TEST_F(SummarizeTest, NoProgressReturnsTheJoinedSummaries) {
  // The summaries are longer than the parts.
  api->answer = [](const std::string& prompt) { return part_of(prompt) + " and more"; };
  const std::string text = words(400);
  auto out = summarize_parts(*engine, text, 10, ChatFormat::ChatML, cancel, activity);
  ASSERT_TRUE(out) << out.error();
  // 400 words are 2799 bytes and fill three parts of 186, 186 and 28 words. The joined answers are
  // longer than the source, so another level could not help.
  EXPECT_EQ(api->prompts().size(), 3u);  // one level only
  EXPECT_NE(out->find(" and more\n\n"), std::string::npos);
}

// The 5000 blanks are over the limit but hold no words, so there is nothing to ask the model.
// summarize_long_transcript treats the same situation as an error.
TEST_F(SummarizeTest, WhiteSpaceOnlyTextComesBackUnchanged) {
  const std::string text(5000, ' ');
  auto out = summarize_parts(*engine, text, 10, ChatFormat::ChatML, cancel, activity);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, text);
  EXPECT_TRUE(api->prompts().empty());
}

TEST_F(SummarizeTest, PartFailureNamesThePart) {
  api->context_failure = "out of memory";
  auto out = summarize_parts(*engine, words(3000), 10, ChatFormat::ChatML, cancel, activity);
  ASSERT_FALSE(out);
  // Parts are counted from one, and the first failure ends the run. The long-transcript call
  // passes the same text on without a prefix of its own.
  EXPECT_EQ(out.error(), "Summarizing part 1/17 failed: Failed to create context: out of memory");
  auto long_one = summarize_long_transcript(*engine, words(3000), "{{text}}", "sys", ChatFormat::ChatML, cancel,
                                            StreamingContext{}, activity);
  ASSERT_FALSE(long_one);
  EXPECT_EQ(long_one.error(), "Summarizing part 1/17 failed: Failed to create context: out of memory");
}

TEST_F(SummarizeTest, CancellationDuringTheMapKeepsWhatWasMade) {
  api->answer = [this](const std::string& prompt) {
    if (prompt.find("part 3 of") != std::string::npos) cancel->store(true);
    return std::string("sum");
  };
  auto out = summarize_parts(*engine, words(3000), 10, ChatFormat::ChatML, cancel, activity);
  ASSERT_TRUE(out) << out.error();
  // Part 3 was cut short by the flag (its answer ends before its first token); no part 4.
  EXPECT_EQ(api->prompts().size(), 3u);
  // Only the first eight bytes are compared, the two finished summaries and their separator, which
  // leaves open what the empty third one adds.
  EXPECT_EQ(out->substr(0, 8), "sum\n\nsum");
}

class LongTranscriptTest : public SummarizeTest {
 protected:
  std::string streamed() const {
    std::string out;
    // A payload is a JSON string, so parsing takes off the quotes and escapes before the pieces
    // are put together in the order sent.
    for (const auto& e : sink->named("llm-token")) out += nlohmann::json::parse(e.payload).get<std::string>();
    return out;
  }
  std::shared_ptr<testing::RecordingEventSink> sink = std::make_shared<testing::RecordingEventSink>();
  // Has to stand after sink: members are initialised in order of declaration, and this one is
  // built from the sink pointer.
  StreamingContext stream{sink, activity};
};

TEST_F(LongTranscriptTest, FittingPromptIsAnsweredInOneStreamedGeneration) {
  testing::ScopedLogCapture logs;
  api->answer = [](const std::string&) { return std::string("the answer"); };
  auto out = summarize_long_transcript(*engine, "short text", "Summarize: {{text}}", "Be brief.", ChatFormat::ChatML,
                                       cancel, stream, activity);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(api->prompts().size(), 1u);
  EXPECT_EQ(api->prompts()[0], build_chat_prompt("Be brief.", "Summarize: short text", ChatFormat::ChatML));
  EXPECT_EQ(streamed(), "the answer");
  // One event for each token: the answer has ten bytes, and the fake makes a token of each byte.
  EXPECT_EQ(sink->named("llm-token").size(), 10u);
  // The two negations cancel out: the check asks that no summarising line was logged, because a
  // prompt that fits skips the mapping.
  EXPECT_FALSE(!logs.matching("[LLM][summarize]").empty());
}

TEST_F(LongTranscriptTest, LongTranscriptIsMappedThenAnsweredOverTheSummaries) {
  testing::ScopedLogCapture logs;
  api->answer = [](const std::string& prompt) {
    return std::string(is_part_prompt(prompt) ? "part summary" : "final");
  };
  auto out = summarize_long_transcript(*engine, words(3000), "Summarize: {{text}}", "Be brief.", ChatFormat::ChatML,
                                       cancel, stream, activity);
  ASSERT_TRUE(out) << out.error();
  const auto prompts = api->prompts();
  ASSERT_EQ(prompts.size(), 18u);
  std::string joined;
  // Blank lines this time, because the joined summaries go straight into the final prompt without
  // passing through the splitter. At 236 bytes they fit after one level.
  for (int i = 0; i < 17; ++i) joined += (i > 0 ? "\n\n" : "") + std::string("part summary");
  EXPECT_EQ(prompts.back(), build_chat_prompt("Be brief.", "Summarize: " + joined, ChatFormat::ChatML));
  // Only the final answer streams.
  EXPECT_EQ(streamed(), "final");
  EXPECT_TRUE(!logs.matching("[LLM][summarize] level 0 — text 20999 tokens exceeds ctx 4096, mapping").empty());
}

TEST_F(LongTranscriptTest, TooLargeAfterFiveLevelsFails) {
  // Summaries as long as their parts: nothing shrinks.
  api->answer = [](const std::string& prompt) { return part_of(prompt); };
  auto out = summarize_long_transcript(*engine, words(3000), "{{text}}", "s", ChatFormat::ChatML, cancel, stream,
                                       activity);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kTooLargeToSummarize);
  // Unlike summarize_parts, this path does not stop when a level brings no progress: it makes all
  // five passes over 17 parts, then fails without asking for a final answer.
  EXPECT_EQ(api->prompts().size(), 5u * 17u);
  EXPECT_TRUE(sink->named("llm-token").empty());
}

TEST_F(LongTranscriptTest, NoWordsOrNoSummariesGiveNoOutput) {
  auto blank = summarize_long_transcript(*engine, std::string(5000, '\n'), "{{text}}", "s", ChatFormat::ChatML, cancel,
                                         stream, activity);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), kNoSummaryOutput);
  EXPECT_TRUE(api->prompts().empty());

  // A template too long for the context over a transcript of one part, whose summary is white
  // space only.
  api->answer = [](const std::string&) { return std::string(" \n "); };
  // With 20 words the filled template has 3140 bytes, less than the context of 4096, yet it is
  // mapped: fitting also means leaving room for the answer. The one blank summary trims to
  // nothing, so no final prompt is sent.
  const std::string long_template = std::string(3000, 'x') + " {{text}}";
  auto empty = summarize_long_transcript(*engine, words(20), long_template, "s", ChatFormat::ChatML, cancel, stream,
                                         activity);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), kNoSummaryOutput);
  EXPECT_EQ(api->prompts().size(), 1u);
}

TEST_F(LongTranscriptTest, CancelledBeforeTheMapEndsQuietly) {
  cancel->store(true);
  auto out = summarize_long_transcript(*engine, words(3000), "{{text}}", "s", ChatFormat::ChatML, cancel, stream,
                                       activity);
  // A cancelled run is a success with no work done, so a caller that must tell the two apart has
  // to look at the flag.
  EXPECT_TRUE(out);
  EXPECT_TRUE(api->prompts().empty());
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(LongTranscriptTest, FinalFailureIsNamed) {
  // The short prompt needs no mapping, so the failing decode belongs to the final generation and
  // the error names that step instead of a part.
  api->decode_status[0] = 1;
  auto out = summarize_long_transcript(*engine, "short", "{{text}}", "s", ChatFormat::ChatML, cancel, stream, activity);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Final summary failed: Prompt decoding failed: Decode Error 1: NoKvCacheSlot");
}

}  // namespace
}  // namespace kelvra::llm
