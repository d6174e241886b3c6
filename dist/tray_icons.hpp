#pragma once
// The tray's icons: 32 × 32 PNG images with an alpha channel. Idle: light, with an orange
// mark; active (a recording mode runs): red.

#include <cstdint>
#include <vector>

namespace kelvra::dist {

const std::vector<std::uint8_t>& tray_icon_idle();
const std::vector<std::uint8_t>& tray_icon_active();

}  // namespace kelvra::dist
