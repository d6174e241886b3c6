#pragma once
// Random (version 4) UUIDs from the operating system's random source.

#include <string>

#include "core/error.hpp"

namespace kelvra::core {

// The 36-character hyphenated lower-case form, such as 1b4e28ba-2fa1-4d2e-9f3c-0a1b2c3d4e5f.
// Fails only when the system gives no random bytes.
std::expected<std::string, IoError> new_uuid_v4();

}  // namespace kelvra::core
