#pragma once
// Small value types shared by every part of the window shell: results with an error text,
// positions and sizes in logical and physical pixels, colours and monitors.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace kelvra::shell {

// Window-shell operations fail with a text; the core logs it or hands it to a page.
template <class T>
using ShellResult = std::expected<T, std::string>;

inline std::unexpected<std::string> shell_error(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// Logical (device-independent) pixels: physical pixels divided by the scale factor.
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba kTransparent{0, 0, 0, 0};

// One screen, in physical pixels of the virtual desktop.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;

  // Whether a physical point lies on this screen.
  bool contains(PhysicalPosition p) const {
    const auto px = static_cast<std::int64_t>(p.x), py = static_cast<std::int64_t>(p.y);
    return px >= position.x && py >= position.y && px < position.x + static_cast<std::int64_t>(size.width) &&
           py < position.y + static_cast<std::int64_t>(size.height);
  }
};

}  // namespace kelvra::shell
