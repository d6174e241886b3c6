#pragma once
// Speech made for the tests and benchmarks: festival's HTS voice (cmu_us_slt_arctic_hts) saying
// sentences into 16-bit PCM WAV files at the voice's own rate, in one festival run.

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelvra::testing {

struct FestivalLine {
  std::string text;
  std::filesystem::path wav;
};

// Says each line into its file through a script written to `script`; false when festival or
// the voice is missing.
inline bool festival_say(const std::filesystem::path& script, const std::vector<FestivalLine>& lines) {
  {
    std::ofstream out(script);
    out << "(voice_cmu_us_slt_arctic_hts)\n";
    for (const auto& line : lines)
      out << "(utt.save.wave (SynthText \"" << line.text << "\") \"" << line.wav.string() << "\" 'riff)\n";
  }
  return std::system(("festival --batch '" + script.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

// Sentence i into folder/<stem><i>.wav, the script beside them.
template <class Sentences>
bool festival_say_each(const std::filesystem::path& folder, const Sentences& sentences, const std::string& stem = "s") {
  std::vector<FestivalLine> lines;
  std::size_t i = 0;
  for (const auto& s : sentences) lines.push_back({std::string(s), folder / (stem + std::to_string(i++) + ".wav")});
  return festival_say(folder / "speak.scm", lines);
}

}  // namespace kelvra::testing
