#pragma once
// Pages embedded in the executable: each file is stored brotli-compressed with its path and
// content type, and decompressed when a web view asks for it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "window-shell/types.hpp"

namespace kelvra::shell {

struct EmbeddedAsset {
  std::string_view path;          // relative to the pages root: "index.html", "js/app.js"
  std::string_view content_type;  // "text/html", "application/javascript", ...
  const unsigned char* data;      // brotli stream
  std::size_t compressed_size;
  std::size_t size;               // decompressed size
};

using AssetTable = std::span<const EmbeddedAsset>;

// The asset with exactly this path, or null. A leading "/" is ignored and an empty path
// names "index.html".
const EmbeddedAsset* find_asset(AssetTable assets, std::string_view path);

// The decompressed bytes; fails when the stream is damaged or its size is not the recorded one.
ShellResult<std::string> decode_asset(const EmbeddedAsset& asset);

}  // namespace kelvra::shell
