/*
 * Cleans text in a fixed order: markers go first because removing them creates doubled spaces,
 * which shrink to one before the single space in front of punctuation is dropped.
 */
#include "text_processing/markers.hpp"

#include <array>

#include "core/utf8.hpp"

namespace kelvra::text_processing {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Steps past the inserted text, so one pass turns four spaces into two; the caller repeats it
    // until no pair is left.
    pos += to.size();
  }
}

}  // namespace

std::string strip_dictation_markers(std::string_view text) {
  std::string out(text);
  for (std::string_view marker : {"<VAD>", "<VAD_RESET>", "<ENDPOINT>", "<TURN_END>", "<TURN_CONTINUE>"}) {
    replace_all(out, marker, "");
  }
  while (out.find("  ") != std::string::npos) replace_all(out, "  ", " ");
  constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTight{
      {{" .", "."}, {" ,", ","}, {" !", "!"}, {" ?", "?"}, {" ;", ";"}, {" :", ":"}}};
  for (const auto& [from, to] : kTight) replace_all(out, from, to);
  return std::string(core::utf8_trim(out));
}

}  // namespace kelvra::text_processing
