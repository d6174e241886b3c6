#pragma once
// Reads the pages and packets of an Ogg file byte by byte, without libogg, so that tests check
// the layout the writer produced rather than what a library makes of it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace kelvra::testing {

struct OggPage {
  std::uint8_t flags = 0;
  std::uint64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::vector<std::string> packets;  // packets completed on this page (none continue across pages here)
};

inline std::uint64_t read_le(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Empty when the file is not a sequence of whole pages.
inline std::vector<OggPage> read_ogg_pages(const std::filesystem::path& path) {
  const std::string b = read_file(path);
  std::vector<OggPage> pages;
  std::size_t at = 0;
  while (at < b.size()) {
    if (b.size() - at < 27 || b.compare(at, 4, "OggS") != 0) return {};
    OggPage p;
    p.flags = static_cast<std::uint8_t>(b[at + 5]);
    p.granule = read_le(b, at + 6, 8);
    p.serial = static_cast<std::uint32_t>(read_le(b, at + 14, 4));
    p.sequence = static_cast<std::uint32_t>(read_le(b, at + 18, 4));
    const std::size_t segments = static_cast<unsigned char>(b[at + 26]);
    std::size_t body = at + 27 + segments;
    std::string packet;
    for (std::size_t i = 0; i < segments; ++i) {
      const std::size_t len = static_cast<unsigned char>(b[at + 27 + i]);
      packet += b.substr(body, len);
      body += len;
      if (len < 255) {
        p.packets.push_back(packet);
        packet.clear();
      }
    }
    if (body > b.size()) return {};
    pages.push_back(std::move(p));
    at = body;
  }
  return pages;
}

}  // namespace kelvra::testing
