// Runs the number data files: one per language, named by its language code. A file has two
// sections of "input => expected" lines: [replace_spoken_numbers] for the converter itself,
// [post_process] for the whole post-processing with conversion on. "#" starts a comment line.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>

#include "support/capture_log.hpp"
#include "text_processing/text_processing.hpp"

namespace tp = kelvra::text_processing;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct FileResult {
  int converter_cases = 0;
  int post_process_cases = 0;
};

FileResult run_file(const std::string& code) {
  const std::string path = std::string(KELVRA_NUMBER_DATA) + "/" + code + ".txt";
  std::ifstream in(path);
  FileResult result;
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return result;
  }
  enum class Section { None, Converter, PostProcess } section = Section::None;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text == "[replace_spoken_numbers]") {
      section = Section::Converter;
      continue;
    }
    if (text == "[post_process]") {
      section = Section::PostProcess;
      continue;
    }
    const auto arrow = text.find("=>");
    if (section == Section::None || arrow == std::string_view::npos) {
      ADD_FAILURE() << path << ":" << number << ": not a case: " << text;
      continue;
    }
    const std::string input(trim(text.substr(0, arrow)));
    const std::string expected(trim(text.substr(arrow + 2)));
    if (section == Section::Converter) {
      ++result.converter_cases;
      EXPECT_EQ(tp::replace_spoken_numbers(input, tp::number_language_for(code)), expected)
          << path << ":" << number << ": " << input;
    } else {
      ++result.post_process_cases;
      EXPECT_EQ(tp::post_process(input, true, code), expected) << path << ":" << number << ": " << input;
    }
  }
  return result;
}

TEST(SpokenNumbers, DataFileOfEveryLanguage) {
  const kelvra::testing::ScopedLogCapture quiet;
  for (const char* code : {"en", "fr", "de", "it", "es", "nl", "pt"}) {
    SCOPED_TRACE(code);
    const FileResult r = run_file(code);
    // A file whose section header is misspelt would otherwise check nothing.
    EXPECT_GT(r.converter_cases, 0) << code;
    EXPECT_GT(r.post_process_cases, 0) << code;
  }
}

}  // namespace
