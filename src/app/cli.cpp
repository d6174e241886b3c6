/*
 * Turns command-line arguments into either a parsed command or a finished exit with a status,
 * output text and error text. Each subcommand is described by a list of ArgSpec records, which
 * drives both the parser and the generated help. parse_cli picks the subcommand and hands the
 * remaining arguments to parse_subcommand, which fills a fresh target through the records'
 * setters. parse_cli_matches wraps this for argc and argv, and is where an exit is printed and the
 * process ended. The run functions take a parsed record, check its path and log its settings.
 */
#include "app/cli.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "platform/path_text.hpp"

namespace kelvra::app {

namespace {

constexpr std::string_view kShortAbout = "AI-powered speech-to-text transcription";
// Shown by a top-level --help and by the help command; a top-level -h gets kShortAbout instead.
constexpr std::string_view kLongAbout =
    "AI-powered speech-to-text transcription.\n"
    "\n"
    "Use 'nuvrel-kelvra <command> --help' to see all options for a command.\n"
    "\n"
    "Examples:\n"
    "  nuvrel-kelvra transcribe file.mp3 --json --text -o ./output\n"
    "  nuvrel-kelvra transcribe file.mp3 --llm-shortcut core-translate --target-lang es\n"
    "  nuvrel-kelvra watch ./folder --recursive --llm-shortcut core-summarize";
// Serves twice: as the row in the list of commands and as the heading of the command's own help.
constexpr std::string_view kTranscribeAbout =
    "Transcribe file (supports --json, --text, -o, --llm-shortcut, --source/target-lang)";
constexpr std::string_view kWatchAbout = "Watch folder (-r, --json, --text, -o, --llm-shortcut, --scan-existing, --delay)";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kTryHelp = "For more information, try '--help'.\n";

// A Positional is matched by its place and is required, a Switch refuses a value, and a Value
// needs one, either attached or as the next argument.
enum class Kind { Positional, Switch, Value };

// One argument of a subcommand; `set` converts and stores a given value (a switch gets no
// value) and answers the conversion's error.
template <class Target>
struct ArgSpec {
  Kind kind;
  // 0 means there is no short form; the help then prints spaces in its place.
  char short_name;
  // Written without dashes. For a positional it is never matched, because both lookups skip
  // positionals.
  std::string_view long_name;
  std::string_view value_name;
  // The text fields are views, so they must point at storage that outlives the record; the spec
  // builders below pass string literals.
  std::string_view help;
  std::string_view shown_default;  // "[default: …]" in the help; empty: none shown
  // Affects only the help and the error text. The check itself is in the setter, so a boolean
  // option needs both this flag and a setter built on parse_bool.
  bool boolean_value;              // "[possible values: true, false]"
  std::function<core::TextResult<>(Target&, std::string_view)> set;
};

// Matching is exact, so "True" and "1" fail. The error text is empty because the message built
// from it lists the possible values instead of a reason.
core::TextResult<bool> parse_bool(std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return std::unexpected(std::string());
}

// Accepts decimal digits with at most one leading plus: "+45" gives 45, while "+", "-5" and "1.5"
// are errors, and so is an empty text, with a message of its own.
core::TextResult<std::uint64_t> parse_u64(std::string_view v) {
  if (v.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = v.front() == '+' ? v.substr(1) : v;
  // from_chars stops at the first non-digit and still reports success, so without this check of
  // the whole text "30s" would be read as 30.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // With only digits left, overflow is the one remaining failure: 18446744073709551615 is accepted
  // and one more is refused.
  if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large to fit in target type"));
  return out;
}

// Builds a setter for a string member that sits directly in the target. The member pointer is
// captured by value, and the setter cannot fail.
template <class Target, class Field>
auto text_into(Field Target::* field) {
  return [field](Target& t, std::string_view v) -> core::TextResult<> {
    t.*field = std::string(v);
    return {};
  };
}

// The arguments both subcommands share, given where their record sits in the target.
template <class Target>
void add_common(std::vector<ArgSpec<Target>>& specs, std::string_view output_help, std::string_view model_help,
                std::string_view language_help, std::string_view shortcut_help, bool after_text) {
  // Reaches the shared record, so Target must have a member named common; the setters below work
  // for both subcommands through it.
  auto common = [](Target& t) -> CliCommonArgs& { return t.common; };
  // An empty value still fills the optional, so "--model=" stores an empty string rather than
  // leaving the field unset.
  auto text_field = [common](std::optional<std::string> CliCommonArgs::* f) {
    return [common, f](Target& t, std::string_view v) -> core::TextResult<> {
      common(t).*f = std::string(v);
      return {};
    };
  };
  // The field is written only after the conversion succeeds; a failed one leaves it as it was and
  // passes the error on.
  auto bool_field = [common](std::optional<bool> CliCommonArgs::* f) {
    return [common, f](Target& t, std::string_view v) -> core::TextResult<> {
      auto b = parse_bool(v);
      if (!b) return std::unexpected(b.error());
      common(t).*f = *b;
      return {};
    };
  };
  // The spec builders call this function twice: with false it adds just these two switches and
  // returns, with true it adds the rest. The order of the records is the order of the help lines,
  // so moving a call moves its options in the help.
  if (!after_text) {
    specs.push_back({Kind::Switch, 0, "json", "JSON", "Save output as JSON (default: true)", "", false,
                     [common](Target& t, std::string_view) -> core::TextResult<> {
                       common(t).json = true;
                       return {};
                     }});
    specs.push_back({Kind::Switch, 0, "text", "TEXT", "Save output as plain text", "", false,
                     [common](Target& t, std::string_view) -> core::TextResult<> {
                       common(t).text = true;
                       return {};
                     }});
    return;
  }
  specs.push_back({Kind::Value, 'o', "output-dir", "OUTPUT_DIR", output_help, "", false, text_field(&CliCommonArgs::output_dir)});
  specs.push_back({Kind::Value, 'm', "model", "MODEL", model_help, "", false, text_field(&CliCommonArgs::model)});
  // The "en" here is only printed in the help. The language used when the option is absent is the
  // one CliCommonArgs starts with, so a change of default has to touch both.
  specs.push_back({Kind::Value, 'l', "language", "LANGUAGE", language_help, "en", false,
                   [common](Target& t, std::string_view v) -> core::TextResult<> {
                     common(t).language = std::string(v);
                     return {};
                   }});
  specs.push_back({Kind::Value, 0, "llm-shortcut", "LLM_SHORTCUT", shortcut_help, "", false,
                   text_field(&CliCommonArgs::llm_shortcut)});
  specs.push_back({Kind::Value, 0, "source-lang", "SOURCE_LANG",
                   "Source language for translation (when using translate shortcut)", "", false,
                   text_field(&CliCommonArgs::source_lang)});
  specs.push_back({Kind::Value, 0, "target-lang", "TARGET_LANG",
                   "Target language for translation (when using translate shortcut)", "", false,
                   text_field(&CliCommonArgs::target_lang)});
  specs.push_back({Kind::Value, 0, "summary-topics", "SUMMARY_TOPICS",
                   "Include topics in summary (when using summarize shortcut)", "", true,
                   bool_field(&CliCommonArgs::summary_topics)});
  specs.push_back({Kind::Value, 0, "summary-executive", "SUMMARY_EXECUTIVE",
                   "Include executive summary (when using summarize shortcut)", "", true,
                   bool_field(&CliCommonArgs::summary_executive)});
  specs.push_back({Kind::Value, 0, "summary-actions", "SUMMARY_ACTIONS",
                   "Include action items in summary (when using summarize shortcut)", "", true,
                   bool_field(&CliCommonArgs::summary_actions)});
}

std::vector<ArgSpec<CliTranscribe>> transcribe_specs() {
  std::vector<ArgSpec<CliTranscribe>> specs;
  specs.push_back({Kind::Positional, 0, "file", "FILE", "Path to the audio/video file to transcribe", "", false,
                   text_into(&CliTranscribe::file)});
  // The help texts are empty because a call with false returns before reading them.
  add_common(specs, "", "", "", "", false);
  add_common(specs, "Output directory (default: same as input file)", "Model ID to use (e.g., tolva-en-auto)",
             "Language code (e.g., en, de, es)",
             "LLM shortcut ID to run after transcription (e.g., summary, translate)", true);
  return specs;
}

std::vector<ArgSpec<CliWatch>> watch_specs() {
  std::vector<ArgSpec<CliWatch>> specs;
  specs.push_back({Kind::Positional, 0, "folder", "FOLDER", "Path to the folder to watch", "", false,
                   text_into(&CliWatch::folder)});
  // Options of watch alone stand on both sides of the shared ones, which fixes their place in the
  // help.
  specs.push_back({Kind::Switch, 'r', "recursive", "RECURSIVE", "Watch subfolders recursively", "", false,
                   [](CliWatch& t, std::string_view) -> core::TextResult<> {
                     t.recursive = true;
                     return {};
                   }});
  add_common(specs, "", "", "", "", false);
  add_common(specs, "Output directory (default: same as source file)", "Model ID to use", "Language code",
             "LLM shortcut ID to run after transcription", true);
  specs.push_back({Kind::Switch, 0, "scan-existing", "SCAN_EXISTING", "Also process existing files in folder", "",
                   false, [](CliWatch& t, std::string_view) -> core::TextResult<> {
                     t.scan_existing = true;
                     return {};
                   }});
  specs.push_back({Kind::Value, 0, "delay", "DELAY", "Stabilization delay in seconds before processing new files",
                   "30", false, [](CliWatch& t, std::string_view v) -> core::TextResult<> {
                     // A failed conversion leaves delay untouched: "--delay 1.5" ends as "invalid
                     // value '1.5' for '--delay <DELAY>': invalid digit found in string".
                     auto n = parse_u64(v);
                     if (!n) return std::unexpected(n.error());
                     t.delay = *n;
                     return {};
                   }});
  return specs;
}

// The name used in help and error messages, such as "--delay <DELAY>" or "--json". Positionals do
// not get here: the help writes them as "<FILE>", and their setters cannot fail.
template <class Target>
std::string option_label(const ArgSpec<Target>& a) {
  std::string label = fmt::format("--{}", a.long_name);
  if (a.kind == Kind::Value) label += fmt::format(" <{}>", a.value_name);
  return label;
}

template <class Target>
std::string usage_of(std::string_view name, const std::vector<ArgSpec<Target>>& specs) {
  std::string usage = fmt::format("{} {} [OPTIONS]", kProgramName, name);
  for (const auto& a : specs)
    if (a.kind == Kind::Positional) usage += fmt::format(" <{}>", a.value_name);
  return usage;
}

// Two columns: the labels padded to the widest one plus two spaces.
std::string two_columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Counted in bytes, which matches the columns on screen as long as the labels are ASCII.
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) out += fmt::format("  {:<{}}  {}\n", left, width, right);
  return out;
}

template <class Target>
std::string subcommand_help(std::string_view name, std::string_view about, const std::vector<ArgSpec<Target>>& specs) {
  std::vector<std::pair<std::string, std::string>> positionals, options;
  for (const auto& a : specs) {
    std::string help(a.help);
    if (!a.shown_default.empty()) help += fmt::format(" [default: {}]", a.shown_default);
    if (a.boolean_value) help += " [possible values: true, false]";
    if (a.kind == Kind::Positional) {
      positionals.emplace_back(fmt::format("<{}>", a.value_name), help);
    } else {
      // Four spaces are as wide as "-o, ", so long names start in the same column with or without
      // a short form.
      const std::string shorts = a.short_name != 0 ? fmt::format("-{}, ", a.short_name) : std::string("    ");
      options.emplace_back(shorts + option_label(a), help);
    }
  }
  // Help has no record in specs, since the parser handles it before its lookups, so its row is
  // added by hand.
  options.emplace_back("-h, --help", "Print help");
  std::vector<std::pair<std::string, std::string>> all = positionals;
  all.insert(all.end(), options.begin(), options.end());
  // One width for both blocks, so that the help texts line up.
  const std::string table = two_columns(all);
  // Cuts the table back into rows, where row i belongs to entry i of all. This holds only while no
  // label or help text contains a line break; one would shift the split between arguments and
  // options.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < table.size();) {
    // Each row ends in a line break, so the search succeeds and end + 1 is the start of the next
    // row.
    const std::size_t end = table.find('\n', start);
    lines.push_back(table.substr(start, end + 1 - start));
    start = end + 1;
  }
  std::string out = fmt::format("{}\n\nUsage: {}\n\nArguments:\n", about, usage_of(name, specs));
  for (std::size_t i = 0; i < positionals.size(); ++i) out += lines[i];
  out += "\nOptions:\n";
  for (std::size_t i = positionals.size(); i < lines.size(); ++i) out += lines[i];
  return out;
}

std::string top_usage() { return fmt::format("Usage: {} [COMMAND]\n", kProgramName); }

std::string top_help(bool long_form) {
  // top_usage already ends in a line break, so the one after it in the format makes the blank line
  // before the commands.
  std::string out = fmt::format("{}\n\n{}\nCommands:\n", long_form ? kLongAbout : kShortAbout, top_usage());
  out += two_columns({{"transcribe", std::string(kTranscribeAbout)},
                      {"watch", std::string(kWatchAbout)},
                      {"help", std::string(kHelpAbout)}});
  out += "\nOptions:\n";
  out += two_columns({{"-h, --help", long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')"},
                      {"-V, --version", "Print version"}});
  return out;
}

// usage must end in a line break: the next one in the format then gives the blank line before the
// closing hint.
CliExit usage_error(std::string message, const std::string& usage) {
  return {2, "", fmt::format("error: {}\n\n{}\n{}", message, usage, kTryHelp)};
}

// For a known option whose value is bad, absent or unwanted; unlike usage_error it prints no usage
// line.
CliExit value_error(std::string message) { return {2, "", fmt::format("error: {}\n\n{}", message, kTryHelp)}; }

template <class Target>
std::variant<CliCommand, CliExit> parse_subcommand(std::string_view name, std::string_view about,
                                                   const std::vector<ArgSpec<Target>>& specs,
                                                   std::span<const std::string> args) {
  // Starts from the target's own defaults, which the setters overwrite one by one. The first error
  // or help request returns at once and drops the partly filled target.
  Target target;
  const std::string usage = fmt::format("Usage: {}\n", usage_of(name, specs));
  // Parallel to specs by index. It detects repeated options, selects the next free positional and,
  // after the loop, finds missing ones.
  std::vector<bool> seen(specs.size(), false);
  bool only_positionals = false;

  // The single way a value gets into the target. nullopt means success; a filled result is the
  // exit the caller must return straight away.
  auto give = [&](std::size_t i, std::string_view value) -> std::optional<CliExit> {
    const auto& a = specs[i];
    // Positionals need no test for repeats, because the search further down picks only those not
    // yet seen.
    if (seen[i] && a.kind != Kind::Positional) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", option_label(a)), usage);
    }
    seen[i] = true;
    if (auto set = a.set(target, value); !set) {
      std::string message = fmt::format("invalid value '{}' for '{}'", value, option_label(a));
      // A boolean's error is empty, so "--summary-topics yes" gets no colon and reason, only the
      // possible values.
      if (!set.error().empty()) message += ": " + set.error();
      if (a.boolean_value) message += "\n  [possible values: true, false]";
      return value_error(std::move(message));
    }
    return std::nullopt;
  };
  auto find_long = [&](std::string_view n) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].kind != Kind::Positional && specs[i].long_name == n) return i;
    return std::nullopt;
  };
  // Records without a short form hold 0, a character that cannot occur inside an argument taken
  // from argv.
  auto find_short = [&](char c) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < specs.size(); ++i)
      if (specs[i].kind != Kind::Positional && specs[i].short_name == c) return i;
    return std::nullopt;
  };
  auto missing_value = [&](std::size_t i) {
    return value_error(fmt::format("a value is required for '{}' but none was supplied", option_label(specs[i])));
  };

  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    // The first "--" is dropped and what follows is positional, which lets a file name begin with
    // a dash. A second "--" is then a positional itself.
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && arg.starts_with("--")) {
      const std::string_view body = std::string_view(arg).substr(2);
      // Splits at the first equals sign: "--output-dir=a=b" gives the name "output-dir" and the
      // value "a=b". Without a sign, eq is npos and substr keeps the whole body as the name.
      const std::size_t eq = body.find('=');
      const std::string_view long_name = body.substr(0, eq);
      // Tested before the lookup and before the check for required arguments, so help can be asked
      // for without a file or folder.
      if (long_name == "help") return CliExit{0, subcommand_help(name, about, specs), ""};
      const auto i = find_long(long_name);
      if (!i) return usage_error(fmt::format("unexpected argument '{}' found", arg), usage);
      if (specs[*i].kind == Kind::Switch) {
        if (eq != std::string_view::npos) {
          return value_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                         body.substr(eq + 1), option_label(specs[*i])));
        }
        if (auto e = give(*i, "")) return *e;
        continue;
      }
      std::string_view value;
      // An attached value may be empty: "--model=" stores an empty string and leaves the next
      // argument alone.
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (k + 1 < args.size()) {
        // The increment consumes the next argument, so the loop does not read it again as an
        // option or a positional.
        value = args[++k];
      } else {
        return missing_value(*i);
      }
      if (auto e = give(*i, value)) return *e;
      continue;
    }
    // A lone "-" has size 1, so it is not a cluster and is handled as a positional.
    if (!only_positionals && arg.size() > 1 && arg[0] == '-') {
      // A cluster of short switches, the last of which may take a value (-ro out, -oout, -o=out).
      for (std::size_t c = 1; c < arg.size(); ++c) {
        if (arg[c] == 'h') return CliExit{0, subcommand_help(name, about, specs), ""};
        const auto i = find_short(arg[c]);
        if (!i) {
          return usage_error(fmt::format("unexpected argument '-{}' found", arg[c]), usage);
        }
        if (specs[*i].kind == Kind::Switch) {
          if (auto e = give(*i, "")) return *e;
          continue;
        }
        std::string_view value = std::string_view(arg).substr(c + 1);
        if (value.starts_with('=')) value.remove_prefix(1);
        // Decided by position, not by whether value is empty: "-o=" has text after the letter and
        // means an empty value, while in "-ro" the o is at c = 2 of size 3, so the value is the
        // next argument.
        if (c + 1 >= arg.size()) {
          if (k + 1 >= args.size()) return missing_value(*i);
          value = args[++k];
        }
        if (auto e = give(*i, value)) return *e;
        // The value used up the rest of the cluster: in "-lo" the o is the language, not the
        // output option.
        break;
      }
      continue;
    }
    // A positional argument: the next one not yet given.
    auto next = std::find_if(specs.begin(), specs.end(), [&](const ArgSpec<Target>& a) {
      return a.kind == Kind::Positional && !seen[static_cast<std::size_t>(&a - specs.data())];
    });
    // Each positional is filled once, so in "a.mp3 b.mp3" the second name is refused.
    if (next == specs.end()) return usage_error(fmt::format("unexpected argument '{}' found", arg), usage);
    if (auto e = give(static_cast<std::size_t>(next - specs.begin()), arg)) return *e;
  }
  // Can only run after the loop, as a positional may stand before, between or after the options.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].kind == Kind::Positional && !seen[i]) {
      return usage_error(fmt::format("the following required arguments were not provided:\n  <{}>", specs[i].value_name),
                         usage);
    }
  }
  return CliCommand{std::move(target)};
}

std::string yes_no(bool b) { return b ? "true" : "false"; }

void emit(std::string_view line) { core::log(core::LogLevel::Info, kCliTarget, line); }

void emit_frame(std::string_view title) {
  // The bar character takes several bytes in UTF-8, so it is appended as a string. The 60 repeats
  // must equal the title's field width below, or the right border no longer lines up.
  std::string bars;
  for (int i = 0; i < 60; ++i) bars += "\u2550";
  emit(fmt::format("\u2554{}\u2557", bars));
  // The title is ASCII, so its length in bytes is its width.
  emit(fmt::format("\u2551{:<60}\u2551", title));
  emit(fmt::format("\u255a{}\u255d", bars));
  emit("");
}

// The fallbacks here, such as "auto" for the model or "es" for the target language, are only for
// display; the record is not changed.
void emit_common(const CliCommonArgs& a) {
  emit(fmt::format("  Language:  {}", a.language));
  emit(fmt::format("  Model:     {}", a.model.value_or("auto")));
  emit(fmt::format("  Output:    {}", a.text ? "JSON + Text" : "JSON"));
  if (a.output_dir) emit(fmt::format("  Output Dir: {}", *a.output_dir));
  if (a.llm_shortcut) {
    const std::string& s = *a.llm_shortcut;
    emit(fmt::format("  LLM Post:  {}", s));
    // Both spellings of a shortcut's ID get the same details. An ID outside the two groups is
    // logged without further lines.
    if (s == "translate" || s == "core-translate") {
      emit(fmt::format("    From:    {}", a.source_lang.value_or("en")));
      emit(fmt::format("    To:      {}", a.target_lang.value_or("es")));
    } else if (s == "summarize" || s == "core-summarize") {
      emit(fmt::format("    Topics:    {}", yes_no(a.summary_topics.value_or(true))));
      emit(fmt::format("    Executive: {}", yes_no(a.summary_executive.value_or(true))));
      emit(fmt::format("    Actions:   {}", yes_no(a.summary_actions.value_or(true))));
    }
  }
}

// A missing path sets the error code, and so does one whose status cannot be read, so both count
// as absent. The kind is not checked: a folder passes where a file is named, and the reverse.
bool path_exists(const std::string& text) {
  std::error_code ec;
  (void)std::filesystem::status(platform::path_from_bytes(text), ec);
  return !ec;
}

}  // namespace

// Each path through the loop body returns, so the first argument alone decides what happens: a
// help or version request, a subcommand with its remaining arguments, or an error.
std::variant<CliCommand, CliExit> parse_cli(std::span<const std::string> args) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (arg == "-h") return CliExit{0, top_help(false), ""};
    if (arg == "--help") return CliExit{0, top_help(true), ""};
    if (arg == "-V" || arg == "--version") return CliExit{0, fmt::format("{} {}\n", kProgramName, kProgramVersion), ""};
    // A lone "-" is let through here and ends as an unrecognized subcommand.
    if (arg.starts_with("-") && arg != "-") {
      return usage_error(fmt::format("unexpected argument '{}' found", arg), top_usage());
    }
    // Stays valid when the subcommand is the last argument: the span is then empty.
    const auto rest = args.subspan(k + 1);
    if (arg == "transcribe") return parse_subcommand("transcribe", kTranscribeAbout, transcribe_specs(), rest);
    if (arg == "watch") return parse_subcommand("watch", kWatchAbout, watch_specs(), rest);
    if (arg == "help") {
      if (rest.empty()) return CliExit{0, top_help(true), ""};
      if (rest[0] == "transcribe") return CliExit{0, subcommand_help("transcribe", kTranscribeAbout, transcribe_specs()), ""};
      if (rest[0] == "watch") return CliExit{0, subcommand_help("watch", kWatchAbout, watch_specs()), ""};
      if (rest[0] == "help") return CliExit{0, top_help(true), ""};
      return usage_error(fmt::format("unrecognized subcommand '{}'", rest[0]), top_usage());
    }
    return usage_error(fmt::format("unrecognized subcommand '{}'", arg), top_usage());
  }
  // Reached only without arguments: an empty command, which is a success and not an exit.
  return CliCommand{};
}

// Returns only when there is a command to carry on with. Help, version and errors are printed here
// and end the process with their status, so callers need not handle them.
CliCommand parse_cli_matches(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's own name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_cli(args);
  if (auto* command = std::get_if<CliCommand>(&parsed)) return std::move(*command);
  const auto& exit = std::get<CliExit>(parsed);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // Objects local to this function and its callers are not destroyed by std::exit.
  std::exit(exit.status);
}

core::TextResult<> run_cli_transcribe(const CliTranscribe& args) {
  // Checked before the first line is logged, so a wrong path yields the error alone, without a
  // frame or settings.
  if (!path_exists(args.file)) return std::unexpected("File not found: " + args.file);
  emit_frame("  Nuvrel Kelvra - CLI Transcription");
  emit(fmt::format("  File:      {}", args.file));
  emit_common(args.common);
  emit("");
  emit("\u26a0 CLI transcription is not yet fully implemented.");
  emit("  Please use the GUI application for now.");
  return {};
}

core::TextResult<> run_cli_watch(const CliWatch& args) {
  if (!path_exists(args.folder)) return std::unexpected("Folder not found: " + args.folder);
  emit_frame("  Nuvrel Kelvra - Watch Mode");
  emit(fmt::format("  Folder:    {}", args.folder));
  emit(fmt::format("  Recursive: {}", yes_no(args.recursive)));
  emit_common(args.common);
  emit(fmt::format("  Scan Existing: {}", yes_no(args.scan_existing)));
  // The delay is in whole seconds, as parsed by parse_u64 or left at the record's default.
  emit(fmt::format("  Stabilization: {}s", args.delay));
  emit("");
  emit("\u26a0 CLI watch mode is not yet fully implemented.");
  emit("  Please use the GUI application for now.");
  return {};
}

}  // namespace kelvra::app
