#pragma once
// The sign-in token set as the application state keeps it: the shared sign-in record.

#include "records/sign_in.hpp"

namespace kelvra::oauth {

using TokenSet = records::TokenSet;

}  // namespace kelvra::oauth
