#pragma once
// The marker words the streaming recogniser writes into its text ("<VAD>", "<ENDPOINT>", …)
// so that the live modes can react to pauses and end-of-turn verdicts; removed before a text
// is shown, typed, matched or stored.

#include <string>
#include <string_view>

namespace kelvra::text_processing {

// Removes the markers, then the doubled spaces and the spaces before punctuation that their
// removal leaves, and trims the white space of both ends (any Unicode white space: a no-break
// or ideographic space the recogniser writes at an end goes too).
std::string strip_dictation_markers(std::string_view text);

}  // namespace kelvra::text_processing
