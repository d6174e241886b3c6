/*
 * Picks the texts sent to a language model for a pipeline step: a system prompt by task id, and
 * the wanted answer language by code. A prompt request walks through two JSON files in the data
 * folder and ends at the constants below, so it always yields a text. Both language functions
 * share one path: the code is reduced to a lowercase base, which is then looked up in a fixed
 * table. Nothing here changes shared state, so the calls need no order.
 */
#include "automation/step_prompts.hpp"

#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/ascii_text.hpp"
#include "json/reader.hpp"
#include "paths/app_paths.hpp"
#include "state/text_file.hpp"

namespace kelvra::automation {

namespace {

// Asks for markdown meant to be read as it is, unlike the chapter and speaker prompts, which
// demand bare JSON. Adjacent literals are joined without a separator, so each line needs its own
// \n.
constexpr std::string_view kKeyPointsPrompt =
    "You are a meeting assistant. Extract the key points, decisions, and important takeaways from the given transcript. Focus on:\n"
    "- Decisions that were made\n"
    "- Important facts or data shared\n"
    "- Agreements reached\n"
    "- Open questions or unresolved items\n"
    "\n"
    "Format as a concise markdown bullet-point list grouped by topic. Keep each point to 1-2 sentences maximum.";

// Asks the model to say so when there are no action items, so that a transcript without tasks
// still gets an explicit answer.
constexpr std::string_view kActionItemsPrompt =
    "You are a meeting assistant. Extract all action items, tasks, and commitments from the given transcript. For each item include:\n"
    "- What needs to be done\n"
    "- Who is responsible (if mentioned)\n"
    "- Any deadline or timeframe (if mentioned)\n"
    "- Priority or urgency level (if discernible)\n"
    "\n"
    "Format as a markdown list. Group by responsible person when possible. If no clear action items exist, state that none were identified.";

// The answer is to be a bare JSON array with times as numbers of seconds. The sample at the end
// must agree with the formula, since a model tends to copy it: [01:20] is 1 × 60 + 20 = 80 and
// [03:45] is 3 × 60 + 45 = 225.
constexpr std::string_view kTopicChaptersPrompt =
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
    "[{\"time\": 0, \"title\": \"Introduction and Welcome\", \"description\": \"The host welcomes participants and outlines the agenda.\"}, {\"time\": 80, \"title\": \"Project Status Update\", \"description\": \"Team reviews current project milestones and blockers.\"}, {\"time\": 225, \"title\": \"Q&A and Next Steps\", \"description\": \"Open discussion and planning for the upcoming sprint.\"}]";

// Wants one JSON object, not an array as for chapters. The key names in the sample are the whole
// description of the format, so code that reads the answer has to change together with them. An
// unknown name is to be null, which keeps it apart from a name found in the transcript.
constexpr std::string_view kSpeakerCorrectionPrompt =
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
    "}";

// Fallback for task ids without a text of their own; it presumes no output format.
constexpr std::string_view kGeneralPrompt = "You are a helpful assistant. Process the following text as requested.";

// One table row. The views point at string literals, so copying a row or keeping its views is
// cheap and they stay valid until the program ends.
struct OutputLanguage {
  // Two lowercase ASCII letters: the lookup compares with a lowercased base and turns away any
  // other length, so a row written as "DE" or "deu" would not be found.
  std::string_view code;
  std::string_view name;
  std::string_view only_this_language;
};

// A new language needs the array size raised too: a row too many does not compile, while a size
// too large leaves empty rows at the end. Row order does not matter as long as codes are unique,
// because the first match wins.
constexpr std::array<OutputLanguage, 28> kOutputLanguages = {{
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
}};

// The base of a code ("de" of " DE-at "); none for no code, an empty one and "en".
std::optional<std::string> language_base(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  std::string lower(core::ascii_trim(*code));
  for (char& c : lower) {
    // Lowers A to Z by hand, so the result does not depend on the locale and bytes of non-ASCII
    // characters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.empty() || lower == "en") return std::nullopt;
  // Cuts at the first underscore or hyphen: "de-at" has it at position 2 and gives "de", "zh_hant"
  // gives "zh". Without a separator the search returns npos and substr keeps the whole text.
  return lower.substr(0, lower.find_first_of("_-"));
}

// Returns a row of the static table, which the caller must not free, or null when there is no code
// or no row for it.
const OutputLanguage* find_output_language(const std::optional<std::string>& code) {
  const auto base = language_base(code);
  // Three-letter bases such as "yue" end here; they are not shortened to a two-letter code.
  if (!base || base->size() != 2) return nullptr;
  // Iterates by reference because the address of the element is returned; a copy would be gone
  // after the loop.
  for (const auto& language : kOutputLanguages) {
    if (language.code == *base) return &language;
  }
  return nullptr;
}

// The "system_prompt" string of the task's entry in a prompt file.
std::optional<std::string> prompt_from_file(const std::filesystem::path& path, std::string_view task_id) {
  const auto text = state::read_text_file(path);
  if (!text) return std::nullopt;
  const auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto entry = parsed->find(task_id);
  if (entry == parsed->end() || !entry->is_object()) return std::nullopt;
  const auto prompt = entry->find("system_prompt");
  // The type is checked first because get<std::string>() throws on a number, null or other
  // non-string value.
  if (prompt == entry->end() || !prompt->is_string()) return std::nullopt;
  return prompt->get<std::string>();
}

}  // namespace

// Ids are compared exactly, including case. The returned view refers to a constant and stays valid
// for the whole run.
std::string_view builtin_step_prompt(std::string_view task_id) {
  if (task_id == kKeyPointsTask) return kKeyPointsPrompt;
  if (task_id == kActionItemsTask) return kActionItemsPrompt;
  if (task_id == kTopicChaptersTask) return kTopicChaptersPrompt;
  if (task_id == kSpeakerCorrectionTask) return kSpeakerCorrectionPrompt;
  return kGeneralPrompt;
}

// Reads the files anew on each call, so an edited prompt counts from the next step on.
std::string load_step_prompts(std::string_view task_id) {
  const std::filesystem::path root = paths::app_data_dir();
  // The order is the precedence, applied per task: if prompts.json holds only "core-key-points",
  // "core-action-items" can still come from ai_prompts.json.
  for (const auto& file : {root / "prompts" / "prompts.json", root / "ai_prompts.json"}) {
    if (auto prompt = prompt_from_file(file, task_id)) return std::move(*prompt);
  }
  return std::string(builtin_step_prompt(task_id));
}

std::optional<std::string> output_language_name(const std::optional<std::string>& code) {
  // Separates "no language asked for" from "language not in the table", which a null row alone
  // cannot tell apart: a missing code gives none, while "xx" passes here and gets the general
  // phrase below.
  if (!language_base(code)) return std::nullopt;
  if (const auto* language = find_output_language(code)) return std::string(language->name);
  return std::string("the same language as the transcript");
}

// Differs from output_language_name for an unlisted code: "xx" gives none here, as there is no
// ready sentence in that language, so a caller using both may get a name without an instruction.
std::optional<std::string> language_only_instruction(const std::optional<std::string>& code) {
  if (const auto* language = find_output_language(code)) return std::string(language->only_this_language);
  return std::nullopt;
}

}  // namespace kelvra::automation
