#pragma once
// The user-interface pages, compressed into the executable at build time.

#include "window-shell/page_assets.hpp"

namespace kelvra::dist {

shell::AssetTable embedded_pages();

}  // namespace kelvra::dist
