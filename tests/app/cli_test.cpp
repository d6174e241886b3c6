// The command line: which argument lines parse into which command, which end with help,
// version or a usage error and their status, and the banners of the two modes.

#include "app/cli.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_log.hpp"
#include "support/temp_data_root.hpp"

namespace kelvra::app {
namespace {

// Feeds argument lines to the parser and checks what comes back: either a command to run or an
// exit carrying a status and the text for each output stream. The parse tests touch nothing but
// the returned value. The banner tests fill in a command struct by hand, run it and read its
// output from the log, because both modes write their banner as log records. The banner helper
// turns the captured records into plain lines, so a test compares either the whole list or chosen
// positions in it. A path that does not exist must give an error and leave the log empty.
std::variant<CliCommand, CliExit> parse(std::vector<std::string> args) { return parse_cli(args); }

TEST(Cli, ArgumentLinesThatEndTheProcess) {
  // Each row fills just one of the two text columns, since a line that ends the process writes to
  // one stream: status 0 to standard output, status 2 to standard error.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // in standard output
    std::string err_has;  // in standard error
  } cases[] = {
      {{"--help"}, 0, "Use 'nuvrel-kelvra <command> --help' to see all options for a command.", ""},
      {{"-h"}, 0, "AI-powered speech-to-text transcription\n", ""},
      {{"help"}, 0, "  nuvrel-kelvra watch ./folder --recursive --llm-shortcut core-summarize\n", ""},
      {{"--version"}, 0, "nuvrel-kelvra 0.6.2\n", ""},
      {{"-V"}, 0, "nuvrel-kelvra 0.6.2\n", ""},
      {{"transcribe", "--help"}, 0, "Usage: nuvrel-kelvra transcribe [OPTIONS] <FILE>", ""},
      {{"help", "watch"}, 0, "Stabilization delay in seconds before processing new files [default: 30]", ""},
      {{"watch", "-h"}, 0, "  -r, --recursive", ""},
      {{"transcribe"}, 2, "", "error: the following required arguments were not provided:\n  <FILE>\n"},
      {{"watch"}, 2, "", "<FOLDER>"},
      {{"transcribe", "a.mp3", "--bogus"}, 2, "", "error: unexpected argument '--bogus' found"},
      {{"transcribe", "a.mp3", "b.mp3"}, 2, "", "unexpected argument 'b.mp3' found"},
      {{"watch", "d", "--delay", "soon"}, 2, "", "error: invalid value 'soon' for '--delay <DELAY>'"},
      {{"watch", "d", "--delay=-1"}, 2, "", "invalid value '-1'"},
      {{"watch", "d", "--delay"}, 2, "", "a value is required for '--delay <DELAY>' but none was supplied"},
      {{"transcribe", "a", "--summary-topics", "yes"}, 2, "", "[possible values: true, false]"},
      {{"transcribe", "a", "--text", "--text"}, 2, "", "cannot be used multiple times"},
      {{"transcribe", "a", "--json=false"}, 2, "", "unexpected value 'false' for '--json'"},
      {{"frobnicate"}, 2, "", "error: unrecognized subcommand 'frobnicate'"},
      {{"--verbose"}, 2, "", "error: unexpected argument '--verbose' found"},
      {{"help", "nope"}, 2, "", "unrecognized subcommand 'nope'"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the report, as the checks below are the same for all rows.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse(c.args);
    // Fatal, because std::get on the wrong alternative would throw.
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
    const auto& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, c.status);
    // The status picks the stream: the other one must be empty, and a usage error must also end up
    // pointing to '--help'.
    if (c.status == 0) {
      EXPECT_TRUE(exit.err.empty());
      EXPECT_NE(exit.out.find(c.out_has), std::string::npos) << exit.out;
    } else {
      EXPECT_TRUE(exit.out.empty());
      EXPECT_NE(exit.err.find(c.err_has), std::string::npos) << exit.err;
      EXPECT_NE(exit.err.find("For more information, try '--help'."), std::string::npos);
    }
  }
}

TEST(Cli, LongHelpIsTheEightLineDescription) {
  const auto exit = std::get<CliExit>(parse({"--help"}));
  // rfind with position 0 can only match at the very start, so a result of 0 means the output
  // begins with this text. What follows the usage line is left open here.
  EXPECT_EQ(exit.out.rfind("AI-powered speech-to-text transcription.\n\nUse 'nuvrel-kelvra <command> --help' to see all "
                           "options for a command.\n\nExamples:\n  nuvrel-kelvra transcribe file.mp3 --json --text -o "
                           "./output\n  nuvrel-kelvra transcribe file.mp3 --llm-shortcut core-translate --target-lang "
                           "es\n  nuvrel-kelvra watch ./folder --recursive --llm-shortcut core-summarize\n\nUsage: "
                           "nuvrel-kelvra [COMMAND]\n",
                           0),
            0u)
      << exit.out;
  EXPECT_NE(exit.out.find("  help        Print this message or the help of the given subcommand(s)\n"), std::string::npos);
}

TEST(Cli, ArgumentLinesThatGiveACommand) {
  // An empty argument line is no usage error: it gives the default command.
  EXPECT_EQ(std::get<CliCommand>(parse({})), CliCommand{});

  // The expected value for one line that mixes the ways to pass a value: separate (-o ./out),
  // attached to the short option (-mm1 gives "m1") and after an equals sign (--language=de).
  // Options stand both before and after the file. --json needs no assignment here because it is on
  // by default.
  CliTranscribe t;
  t.file = "file.mp3";
  t.common.text = true;
  t.common.output_dir = "./out";
  t.common.model = "m1";
  t.common.language = "de";
  t.common.llm_shortcut = "core-translate";
  t.common.target_lang = "es";
  t.common.summary_topics = false;
  EXPECT_EQ(std::get<CliCommand>(parse({"transcribe", "--json", "file.mp3", "--text", "-o", "./out", "-mm1",
                                        "--language=de", "--llm-shortcut", "core-translate", "--target-lang", "es",
                                        "--summary-topics", "false"})),
            CliCommand{t});

  // In -ro the r is a flag and the o takes the next argument, "o", as its value. After -- nothing
  // is read as an option, so "-dir" becomes the folder despite its dash.
  CliWatch w;
  w.folder = "-dir";
  w.recursive = true;
  w.scan_existing = true;
  w.delay = 5;
  w.common.output_dir = "o";
  EXPECT_EQ(std::get<CliCommand>(parse({"watch", "-ro", "o", "--scan-existing", "--delay", "5", "--", "-dir"})),
            CliCommand{w});
  const auto defaults = std::get<CliWatch>(std::get<CliCommand>(parse({"watch", "x"})));
  // Must agree with the "[default: 30]" that the watch help prints.
  EXPECT_EQ(defaults.delay, 30u);
  EXPECT_TRUE(defaults.common.json);
  EXPECT_EQ(defaults.common.language, "en");
}

// Returns the messages in the order they were logged. A record with another target or level fails
// the test but is still collected, so the positions the callers index do not shift.
std::vector<std::string> banner(testing::ScopedLogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.target, kCliTarget);
    EXPECT_EQ(r.level, core::LogLevel::Info);
    lines.push_back(r.message);
  }
  return lines;
}

// The upper border: a corner, 60 bars and a corner. Each of these characters takes three bytes in
// UTF-8, so the string is 186 bytes long, which the banner test relies on when it cuts the corners
// off.
const std::string kTop = "\u2554" + [] {
  std::string s;
  for (int i = 0; i < 60; ++i) s += "\u2550";
  return s;
}() + "\u2557";

TEST(Cli, TranscribeBanner) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "a.wav").string();
  { std::ofstream(dir.path() / "a.wav") << "x"; }
  {
    // Each run gets its own capture in its own block, so the lines of one banner never mix with
    // those of the next.
    testing::ScopedLogCapture log;
    CliTranscribe t;
    t.file = file;
    // A summarizing shortcut adds the three indented switches to the banner. Only the topics
    // switch is turned off, so the other two show their default, true.
    t.common.llm_shortcut = "summarize";
    t.common.summary_topics = false;
    ASSERT_TRUE(run_cli_transcribe(t));
    // The lower border reuses the bars of the upper one: dropping three bytes at each end of 186
    // leaves the 180 bytes of the 60 bars.
    const std::vector<std::string> expected = {
        kTop,
        "\u2551  Nuvrel Kelvra - CLI Transcription                         \u2551",
        "\u255a" + kTop.substr(3, kTop.size() - 6) + "\u255d",
        "",
        "  File:      " + file,
        "  Language:  en",
        "  Model:     auto",
        "  Output:    JSON",
        "  LLM Post:  summarize",
        "    Topics:    false",
        "    Executive: true",
        "    Actions:   true",
        "",
        "\u26a0 CLI transcription is not yet fully implemented.",
        "  Please use the GUI application for now.",
    };
    EXPECT_EQ(banner(log), expected);
  }
  {
    testing::ScopedLogCapture log;
    CliTranscribe t;
    t.file = file;
    t.common.text = true;
    t.common.output_dir = "out";
    t.common.llm_shortcut = "core-translate";
    ASSERT_TRUE(run_cli_transcribe(t));
    const auto lines = banner(log);
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[7], "  Output:    JSON + Text");
    // The directory line appears only when a directory is set, and pushes the lines after it down
    // by one, which is why the translation pair is expected at 10 and 11.
    EXPECT_EQ(lines[8], "  Output Dir: out");
    EXPECT_EQ(lines[10], "    From:    en");
    EXPECT_EQ(lines[11], "    To:      es");
  }
  testing::ScopedLogCapture log;
  CliTranscribe missing;
  missing.file = file + ".nope";
  EXPECT_EQ(run_cli_transcribe(missing).error(), "File not found: " + missing.file);
  // The file is checked before the first banner line is logged.
  EXPECT_TRUE(log.records().empty());
}

TEST(Cli, WatchBanner) {
  testing::TempDir dir;
  testing::ScopedLogCapture log;
  CliWatch w;
  w.folder = dir.path().string();
  ASSERT_TRUE(run_cli_watch(w));
  const auto lines = banner(log);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[1], "\u2551  Nuvrel Kelvra - Watch Mode                                \u2551");
  EXPECT_EQ(lines[4], "  Folder:    " + w.folder);
  EXPECT_EQ(lines[5], "  Recursive: false");
  EXPECT_EQ(lines[9], "  Scan Existing: false");
  EXPECT_EQ(lines[10], "  Stabilization: 30s");
  EXPECT_EQ(lines[12], "\u26a0 CLI watch mode is not yet fully implemented.");
  // The same capture serves the second run, so the first banner has to go before the log can be
  // expected to be empty.
  log.sink().clear();
  w.folder = "/no/such/folder";
  EXPECT_EQ(run_cli_watch(w).error(), "Folder not found: /no/such/folder");
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace kelvra::app
