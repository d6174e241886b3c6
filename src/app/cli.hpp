#pragma once
// The command line: the two subcommands `transcribe` and `watch`, their options, help,
// version and usage errors, and the two modes, which only report their options for now.
//
// `parse_cli` is the pure form (tests call it); `parse_cli_matches` prints what the parser
// has to say and ends the process for help, version (status 0) and usage errors (status 2).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "core/error.hpp"

namespace kelvra::app {

inline constexpr std::string_view kCliTarget = "nuvrel_kelvra::cli";
inline constexpr std::string_view kProgramName = "nuvrel-kelvra";
inline constexpr std::string_view kProgramVersion = "0.6.2";

// What both subcommands share.
struct CliCommonArgs {
  bool json = true;
  bool text = false;
  std::optional<std::string> output_dir;
  std::optional<std::string> model;
  std::string language = "en";
  std::optional<std::string> llm_shortcut;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::optional<bool> summary_topics;
  std::optional<bool> summary_executive;
  std::optional<bool> summary_actions;

  bool operator==(const CliCommonArgs&) const = default;
};

struct CliTranscribe {
  std::string file;
  CliCommonArgs common;
  bool operator==(const CliTranscribe&) const = default;
};

struct CliWatch {
  std::string folder;
  bool recursive = false;
  CliCommonArgs common;
  bool scan_existing = false;
  std::uint64_t delay = 30;
  bool operator==(const CliWatch&) const = default;
};

// No subcommand (the graphical application), or one of the two.
using CliCommand = std::variant<std::monostate, CliTranscribe, CliWatch>;

// The parser's last word instead of a command: help or version (status 0, standard output)
// or a usage error (status 2, standard error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// args excludes the program name.
std::variant<CliCommand, CliExit> parse_cli(std::span<const std::string> args);

// Parses the process's arguments; help, version and usage errors are printed and end the
// process here.
CliCommand parse_cli_matches(int argc, char** argv);

// The modes: a missing file or folder is the error; otherwise the banner is logged at info
// (target nuvrel_kelvra::cli) and nothing else happens yet.
core::TextResult<> run_cli_transcribe(const CliTranscribe& args);
core::TextResult<> run_cli_watch(const CliWatch& args);

}  // namespace kelvra::app
