#pragma once
// The loaded recognizers and their named streams. Placeholder: the real type replaces it.

namespace kelvra::recognizers {

struct TranscriberPool {};

}  // namespace kelvra::recognizers
