#pragma once
// The offline recognizer for the speech-model vendor's offline models. Placeholder: the real type replaces it.

namespace kelvra::recognizers {

struct TolvaOfflineRecognizer {};

}  // namespace kelvra::recognizers
