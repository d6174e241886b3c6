#pragma once
// The sign-in token set (the shared sign-in record). Placeholder: the real type replaces it.

namespace kelvra::oauth {

struct TokenSet {};

}  // namespace kelvra::oauth
